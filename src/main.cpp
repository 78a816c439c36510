// Entry point of a velto-websocket node: logging, settings, Redis, heartbeat, banner, routes,
// subscriber, then the HTTP server until SIGTERM or SIGINT drains the node (controller/drain).

#include <pthread.h>
#include <sys/stat.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "controller/websocket_controller.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "platform/systemd/notify.hpp"
#include "route/route.hpp"
#include "utils/dirs.hpp"
#include "utils/logger.hpp"
#include "utils/settings.hpp"
#include "velto_version.hpp"

using namespace velto;
using log::infof;

// Makes sure the first log directory exists; only a missing one is created.
static void ensureLogDir(const std::string& logDir) {
  struct stat st;
  if (::stat(logDir.c_str(), &st) == 0 || errno != ENOENT) return;
  infof("📂 日志目录不存在，正在创建: {}", logDir);
  // 0777 less the umask, as the folder was always made here.
  if (auto err = utils::makeDirs(logDir, 0777))
    log::fatalf("❌ 无法创建日志目录: mkdir {}: {}", logDir, err->code().message());
  infof("✅ 日志目录创建成功: {}", logDir);
}

// First logging stage: from here on the standard logger writes into the first log file.
static void setupLogger(const utils::BootSettings& boot) {
  ensureLogDir(boot.logDir);
  auto* writer = utils::NewDailyFileWriter(boot.logDir, boot.logRotateFreq, &log::standard(),
                                           "velto-websocket");
  log::standard().set_output(writer);
}

// The I/O threads: one io_context, `n` threads (THREADS), named velto-io-0, velto-io-1, … so
// that top -H tells them apart from the log writer. A thread one of them starts (Asio's resolver)
// inherits its name.
static std::vector<std::thread> startIoThreads(net::io_context& io, std::size_t n) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&io, i] {
      ::pthread_setname_np(::pthread_self(), ("velto-io-" + std::to_string(i)).c_str());
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          // A failure that escapes a task must not stop the thread serving everyone else.
          std::fprintf(stderr, "I/O thread: task failed: %s\n", e.what());
        }
      }
    });
  }
  return threads;
}

// SIGHUP reads the TLS files again: new handshakes use the new pair, connections keep theirs.
// A pair that cannot be used is a warning, and the old one stays.
static void reloadOnHangup(net::signal_set& signals, std::shared_ptr<tls::ServerContext> tls) {
  signals.async_wait([&signals, tls](const beast::error_code& ec, int) {
    if (ec) return;
    if (auto err = tls->reload()) {
      const bool cert = err->culprit == tls::ServerContext::Culprit::kCertificate;
      log::warnf("⚠️ TLS 证书重新加载失败，继续使用原证书: {}={}: {}",
                 cert ? "TLS_CERT_FILE" : "TLS_KEY_FILE", cert ? tls->cert_file() : tls->key_file(),
                 err->error->message());
    } else {
      log::infof("🔐 TLS 证书已重新加载");
    }
    reloadOnHangup(signals, tls);
  });
}

// The command line: see utils::CommandLine. An argument not understood ends the process with
// status 2, as usage errors do, before anything is logged.
int main(int argc, char** argv) {
  const utils::CommandLine cli = utils::parseCommandLine(argc, argv);
  if (!cli.error.empty()) {
    std::fprintf(stderr, "velto-websocket: %s (see --help)\n", cli.error.c_str());
    return 2;
  }
  if (cli.help) {
    std::fputs(utils::usageText().c_str(), stdout);
    return 0;
  }
  if (cli.version) {
    std::printf("velto-websocket %s\n", kVeltoVersion);
    return 0;
  }
  const utils::TestHooks& hooks = cli.hooks;
  setupLogger(utils::readBootSettings());
  // Outside the crash handler's scope: joinable threads must not be destroyed while it runs.
  net::io_context io;
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  try {
    log::standard().print(log::Level::info, "🚀 启动 WebSocket 服务...");

    utils::Settings settings = utils::Settings::load(hooks, cli.envFile);
    threads = startIoThreads(io, settings.threads);
    auto ctrl = controller::NewWebSocketController(io.get_executor(), std::move(settings));
    ctrl->metrics().registry().gauge("velto_build_info",
                                     "The build of this node: its git description.",
                                     [] { return 1.0; }, {{"version", kVeltoVersion}});
    ctrl->ConfigureSystem();
    ctrl->InitRedisClient();
    net::co_spawn(io, ctrl->registerNode(), net::detached);
    ctrl->PrintStartupInfo();

    ctrl->configureUpgrader();
    http::set_verbose(ctrl->settings().httpVerbose);
    http::Engine router;
    // The push endpoints' own listener, when API_ADDR asks for one.
    std::optional<http::Engine> apiRouter;
    if (!ctrl->settings().apiAddr.empty()) apiRouter.emplace();
    // Test hook: an unexpected failure while the routes are built exercises the crash handler.
    if (hooks.crashInRoutes) throw std::runtime_error("crash requested");
    route::SetupRoutes(router, ctrl, apiRouter ? &*apiRouter : nullptr);
    net::co_spawn(io, ctrl->SubscribeToRedis(), net::detached);

    std::string address = "0.0.0.0:" + ctrl->settings().port;
    const auto& tls = ctrl->settings().tls;
    infof("🌐 监听地址: {}", address);
    infof("🔌 WebSocket连接地址: {}://{}/ws", tls ? "wss" : "ws", address);
    // Without TLS, SIGHUP keeps its default action.
    std::optional<net::signal_set> hangup;
    if (tls) {
      // OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a peer gone mid-write must
      // fail that write, not end the process.
      std::signal(SIGPIPE, SIG_IGN);
      hangup.emplace(io, SIGHUP);
      reloadOnHangup(*hangup, tls);
    }
    http::Limits limits;
    limits.trusted_proxies = ctrl->settings().trustedProxies;
    // The API listener opens first: once PORT answers /health, every listener does.
    if (apiRouter)
      if (ErrorPtr err = apiRouter->start(io.get_executor(), ctrl->settings().apiAddr, {}, tls))
        log::fatalf("❌ 服务启动失败: {}", err->message());
    if (ErrorPtr err = router.start(io.get_executor(), address, limits, tls))
      log::fatalf("❌ 服务启动失败: {}", err->message());
    net::co_spawn(io, ctrl->removePreviousRuns(), net::detached);
    // The API listener stays open while the node drains: the back end's calls still succeed
    // (forwarded through Redis) until the node exits, and its /ready tells the back end to go.
    ctrl->DrainOnSignals([&router] {
      router.stop();
      if (ErrorPtr err = systemd::notify_stopping())
        log::warnf("⚠️ 停机通知失败: {}", err->message());
    });
    // A unit of Type=notify counts the node as started once it listens; a no-op elsewhere.
    if (ErrorPtr err = systemd::notify_ready())
      log::warnf("⚠️ 就绪通知失败: {}", err->message());
    for (auto& t : threads) t.join();
  } catch (const std::exception& e) {
    log::errorf("❌ 程序崩溃: {}", e.what());
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::cerr << trace.str() << std::flush;
    log::standard().print(log::Level::error, "程序将在10秒后退出...");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // A crashed node must not report success to its supervisor.
    std::_Exit(1);
  }
  return 0;
}
