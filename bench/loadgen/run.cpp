// The load generator's run: every thread owns an io_context and the pairs given to it, so a
// sender and its receiver share one thread and their counters need no lock.
// One file of about 520 lines, as it is one role: the pairs' clients, their waits and the tally
// of one run, whose steps share the run's state.

#include "run.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/net.hpp"

namespace velto::loadgen {

namespace {

namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using WsStream = websocket::stream<tcp::socket>;
// wss:// targets: OpenSSL as the client, the server's certificate not checked (a test pair).
using WssStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

net::ssl::context& client_tls() {
  static net::ssl::context ctx = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    c.set_verify_mode(net::ssl::verify_none);
    return c;
  }();
  return ctx;
}

std::int64_t now_ns() {
  return Clock::now().time_since_epoch() / 1ns;
}

// Resident memory of a process in kB, 0 when it cannot be read.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Raises the open-file limit to the hard limit: 10 000 connections need as many descriptors.
long raise_nofile_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

// The text after `key` up to the next quotation mark, or empty.
std::string_view text_after(std::string_view frame, std::string_view key) {
  std::size_t at = frame.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = frame.substr(at + key.size());
  std::size_t end = rest.find('"');
  return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

// "seq:timestamp:padding" as the sender wrote it.
bool parse_content(std::string_view content, std::uint64_t& seq, std::int64_t& ts) {
  const char* p = content.data();
  const char* end = p + content.size();
  auto r1 = std::from_chars(p, end, seq);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ':') return false;
  auto r2 = std::from_chars(r1.ptr + 1, end, ts);
  return r2.ec == std::errc() && r2.ptr != end && *r2.ptr == ':';
}

struct Flow;

struct Conn {
  explicit Conn(net::io_context& io) : ws(std::in_place_type<WsStream>, io), guard(io) {}
  std::variant<WsStream, WssStream> ws;
  tcp::socket& socket() {
    return std::visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); }, ws);
  }
  // `f` with the stream, whichever it is.
  template <class F>
  auto with(F f) {
    return std::visit(f, ws);
  }
  net::steady_timer guard;      // bounds the opening of the connection
  beast::flat_buffer read_buf;  // what the pending read fills
  std::string id;               // from the welcome frame
  Flow* inbound = nullptr;      // the flow whose messages this connection receives
  bool open = false;
};

// Messages from one connection to another.
struct Flow {
  Flow(net::io_context& io, Conn& f, Conn& t, std::size_t n)
      : from(&f), to(&t), planned(n), seen(n, false), wake(io) {}
  Conn* from;
  Conn* to;
  std::size_t planned;
  std::size_t sent = 0;
  std::size_t received = 0;  // distinct
  std::uint64_t duplicated = 0;
  std::uint64_t out_of_order = 0;
  std::size_t next_expected = 0;
  std::vector<bool> seen;
  net::steady_timer wake;  // the sender waits on it; a delivery or a failure cancels it
  bool waiting = false;
  bool stalled = false;
  Clock::time_point last_progress;
};

struct Pair {
  Pair(net::io_context& io, std::size_t i) : a(io), b(io), index(i) {}
  Conn a, b;
  std::size_t index;  // among every worker's pairs
  std::optional<Flow> ab, ba;
  bool connected = false;
};

struct Shared {
  std::atomic<std::size_t> pairs_ready{0};
  std::atomic<std::size_t> pairs_failed{0};
  std::atomic<std::size_t> workers_started{0};
  std::atomic<std::size_t> flows_started{0};
  std::atomic<std::size_t> flows_done{0};
  std::atomic<std::size_t> workers_finished{0};
  std::atomic<std::size_t> opened{0};  // picks each connection's token
};

struct Worker {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::int64_t> latencies_ns;
  std::int64_t last_delivery_ns = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t closed_early = 0;
  // Why connections failed to open, by step and error ("connect:EADDRNOTAVAIL"): what stopped
  // a run at scale.
  std::map<std::string, std::size_t> open_errors;
  bool stopping = false;
  std::thread thread;
};

void wake(Flow& f) {
  if (f.waiting) f.wake.cancel();
}

class Runner {
 public:
  explicit Runner(const Options& o) : o_(o) {}

  Summary run();

 private:
  const Target& sender_node(const Pair& p) const {
    return o_.spread ? o_.nodes[p.index % o_.nodes.size()] : o_.nodes.front();
  }
  const Target& receiver_node(const Pair& p) const {
    return o_.spread ? o_.nodes[(p.index + 1) % o_.nodes.size()] : o_.nodes.back();
  }

  net::awaitable<bool> open(Worker& w, Conn& c, const Target& t, std::size_t k);
  bool open_failed(Worker& w, const char* step, boost::system::error_code ec);
  // Binds connection k's socket to its source address, when sources are given.
  boost::system::error_code bind_source(Conn& c, std::size_t k);
  void write_ready_file(const Summary& s) const;
  net::awaitable<void> connect_lane(Worker& w, std::size_t first);
  // Reads frames until the connection fails. Completion handlers rather than a coroutine: an
  // idle connection then waits with one small operation pending, no coroutine frames.
  void read_next(Worker& w, Conn& c);
  void on_read(Worker& w, Conn& c, boost::system::error_code ec);
  net::awaitable<void> send_loop(Worker& w, Flow& f);
  net::awaitable<bool> await_progress(Flow& f);
  void on_frame(Worker& w, Conn& c, std::string_view frame, std::int64_t now);
  void start_sending(Worker& w);
  void stop(Worker& w);

  // The steps of run(), in its order. Each wait ends by `hard_end` at the latest.
  void start_workers(std::size_t pairs);
  void await_connections(Summary& s, Clock::time_point begin, Clock::time_point hard_end);
  void idle_and_measure(Summary& s, Clock::time_point hard_end);
  void send_everything(Clock::time_point hard_end);
  void stop_workers();
  // Once every thread has ended: adds up the workers' counters and the latencies.
  void tally(Summary& s, std::int64_t t0);

  // Waits (on the main thread, never an I/O thread) until `done` holds or `deadline` passes.
  template <class F>
  bool wait_until(F&& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  const Options& o_;
  Shared shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The errno's name (EMFILE) for a system error, else the error's message; a socket closed by
// the guard's time-out reports itself as aborted.
std::string error_name(boost::system::error_code ec) {
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return "timeout";
  if (ec.category() == boost::system::system_category())
    if (const char* name = ::strerrorname_np(ec.value())) return name;
  return ec.message();
}

bool Runner::open_failed(Worker& w, const char* step, boost::system::error_code ec) {
  ++w.open_errors[std::string(step) + ":" + error_name(ec)];
  return false;
}

boost::system::error_code Runner::bind_source(Conn& c, std::size_t k) {
  boost::system::error_code ec;
  if (o_.source_addrs.empty()) return ec;
  tcp::socket& s = c.socket();
  s.open(tcp::v4(), ec);
  if (ec) return ec;
  // The port is then picked at connect time for the whole 4-tuple, not at bind time for the
  // source address alone: every source offers the full ephemeral range to each target.
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  net::ip::address_v4 source(o_.source_addrs[k % o_.source_addrs.size()]);
  s.bind(tcp::endpoint(source, 0), ec);
  return ec;
}

net::awaitable<bool> Runner::open(Worker& w, Conn& c, const Target& t, std::size_t k) {
  // One bound for connect, handshake and welcome frame: when it passes, the socket is closed
  // and whichever step is waiting fails.
  if (t.tls) c.ws.emplace<WssStream>(c.guard.get_executor(), client_tls());
  c.guard.expires_after(o_.connect_timeout);
  c.guard.async_wait([&c](boost::system::error_code ec) {
    if (!ec) c.socket().close(ec);
  });
  if (auto bec = bind_source(c, k)) {
    c.guard.cancel();
    co_return open_failed(w, "bind", bec);
  }
  tcp::endpoint ep(net::ip::make_address(t.host), t.port);
  auto [cec] = co_await c.socket().async_connect(ep, use_tuple);
  if (cec) co_return open_failed(w, "connect", cec);
  boost::system::error_code ignored;
  c.socket().set_option(tcp::no_delay(true), ignored);
  if (auto* wss = std::get_if<WssStream>(&c.ws)) {
    auto [tec] =
        co_await wss->next_layer().async_handshake(net::ssl::stream_base::client, use_tuple);
    if (tec) co_return open_failed(w, "tls", tec);
  }
  c.with([this](auto& ws) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.auto_fragment(false);
    ws.text(true);
    ws.secure_prng(false);  // masking keys need no cryptographic quality here
    ws.read_message_max(64 * 1024 * 1024);
    // The masked copy of an outgoing frame is made in this buffer, allocated for the life of
    // the connection (4 KB by default): one frame of this run's size is enough, and an idle
    // connection at scale costs that much less.
    ws.write_buffer_bytes(std::max<std::size_t>(256, o_.payload + 512));
  });
  std::string path = t.path;
  if (!o_.tokens.empty()) {
    path += path.find('?') == std::string::npos ? "?token=" : "&token=";
    path += o_.tokens[shared_.opened.fetch_add(1) % o_.tokens.size()];
  }
  auto [hec] = co_await c.with(
      [&](auto& ws) { return ws.async_handshake(t.host_header(), path, use_tuple); });
  if (hec) co_return open_failed(w, "upgrade", hec);
  beast::flat_buffer buf;
  auto [rec, n] = co_await c.with([&](auto& ws) { return ws.async_read(buf, use_tuple); });
  c.guard.cancel();
  if (rec) co_return open_failed(w, "welcome", rec);
  std::string_view welcome(static_cast<const char*>(buf.data().data()), buf.size());
  c.id = std::string(text_after(welcome, "\"clientId\":\""));
  c.open = !c.id.empty();
  co_return c.open;
}

net::awaitable<void> Runner::connect_lane(Worker& w, std::size_t first) {
  for (std::size_t i = first; i < w.pairs.size(); i += o_.connect_parallel) {
    Pair& p = *w.pairs[i];
    bool ok = co_await open(w, p.a, sender_node(p), 2 * p.index);
    if (ok) ok = co_await open(w, p.b, receiver_node(p), 2 * p.index + 1);
    if (!ok) {
      boost::system::error_code ignored;
      p.a.socket().close(ignored);
      p.b.socket().close(ignored);
      shared_.pairs_failed.fetch_add(1);
      continue;
    }
    p.connected = true;
    if (o_.messages > 0) {
      p.ab.emplace(w.io, p.a, p.b, o_.messages);
      p.b.inbound = &*p.ab;
      if (o_.duplex) {
        p.ba.emplace(w.io, p.b, p.a, o_.messages);
        p.a.inbound = &*p.ba;
      }
    }
    read_next(w, p.a);
    read_next(w, p.b);
    shared_.pairs_ready.fetch_add(1);
  }
}

void Runner::on_frame(Worker& w, Conn& c, std::string_view frame, std::int64_t now) {
  Flow* f = c.inbound;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  // The node delivers "content"; the bare forwarder passes the request on with its
  // "message_content": the same key suffix finds both.
  if (!f || !parse_content(text_after(frame, "content\":\""), seq, ts) || seq >= f->planned) {
    ++w.unexpected;
    return;
  }
  if (f->seen[seq]) {
    ++f->duplicated;
    return;
  }
  f->seen[seq] = true;
  ++f->received;
  if (seq < f->next_expected)
    ++f->out_of_order;
  else
    f->next_expected = seq + 1;
  w.latencies_ns.push_back(now - ts);
  w.last_delivery_ns = std::max(w.last_delivery_ns, now);
  f->last_progress = Clock::now();
  wake(*f);
}

void Runner::read_next(Worker& w, Conn& c) {
  c.with([&](auto& ws) {
    ws.async_read(c.read_buf,
                  [this, &w, &c](boost::system::error_code ec, std::size_t) { on_read(w, c, ec); });
  });
}

void Runner::on_read(Worker& w, Conn& c, boost::system::error_code ec) {
  if (ec) {
    c.open = false;
    if (!w.stopping) ++w.closed_early;
    if (c.inbound) wake(*c.inbound);
    return;
  }
  beast::flat_buffer& buf = c.read_buf;
  std::string_view frame(static_cast<const char*>(buf.data().data()), buf.size());
  on_frame(w, c, frame, now_ns());
  buf.consume(buf.size());
  // An idle connection keeps no read buffer while it waits: the read allocates it again.
  if (!c.inbound) buf.shrink_to_fit();
  read_next(w, c);
}

net::awaitable<void> Runner::send_loop(Worker& w, Flow& f) {
  const std::string head = R"({"request_type":"send_message","target_client_id":")" + f.to->id +
                           R"(","sender_user_id":"u","receiver_user_id":"v","message_type":0,)"
                           R"("message_content":")";
  std::string frame;
  frame.reserve(head.size() + o_.payload + 2);
  f.last_progress = Clock::now();
  auto give_up = [&] { return w.stopping || !f.from->open || !f.to->open; };

  while (f.sent < f.planned && !give_up()) {
    // The window: at most `window` messages sent and not yet received.
    while (f.sent - f.received >= o_.window && !give_up()) {
      if (!co_await await_progress(f)) break;
    }
    if (f.sent - f.received >= o_.window) {
      if (!give_up()) f.stalled = true;
      break;
    }
    if (give_up()) break;
    frame.assign(head);
    fmt::format_to(std::back_inserter(frame), "{}:{}:", f.sent, now_ns());
    std::size_t content = frame.size() - head.size();
    if (content < o_.payload) frame.append(o_.payload - content, 'x');
    frame.append("\"}");
    auto [ec, n] = co_await f.from->with(
        [&](auto& ws) { return ws.async_write(net::buffer(frame), use_tuple); });
    if (ec) break;
    ++f.sent;
    f.last_progress = Clock::now();
  }
  // The tail: what is still in flight gets the loss timeout from the last progress.
  while (f.received < f.sent && !w.stopping && f.to->open) {
    if (!co_await await_progress(f)) break;
  }
  shared_.flows_done.fetch_add(1);
}

// Waits until a delivery to the flow wakes it or the loss timeout since its last progress
// passes; false, at once, when that has passed already.
net::awaitable<bool> Runner::await_progress(Flow& f) {
  auto deadline = f.last_progress + o_.loss_timeout;
  if (Clock::now() >= deadline) co_return false;
  f.wake.expires_at(deadline);
  f.waiting = true;
  co_await f.wake.async_wait(use_tuple);
  f.waiting = false;
  co_return true;
}

void Runner::start_sending(Worker& w) {
  std::size_t started = 0;
  for (auto& p : w.pairs) {
    if (!p->connected) continue;
    for (auto* f : {p->ab ? &*p->ab : nullptr, p->ba ? &*p->ba : nullptr}) {
      if (!f) continue;
      ++started;
      net::co_spawn(w.io, send_loop(w, *f), net::detached);
    }
  }
  shared_.flows_started.fetch_add(started);
  shared_.workers_started.fetch_add(1);
}

void Runner::stop(Worker& w) {
  w.stopping = true;
  boost::system::error_code ignored;
  for (auto& p : w.pairs) {
    p->a.guard.cancel();
    p->b.guard.cancel();
    p->a.socket().close(ignored);
    p->b.socket().close(ignored);
    if (p->ab) p->ab->wake.cancel();
    if (p->ba) p->ba->wake.cancel();
  }
  w.work.reset();
}

Summary Runner::run() {
  Summary s;
  s.nofile_limit = raise_nofile_limit();
  s.pairs = o_.connections / 2;
  const auto begin = Clock::now();
  const auto hard_end = begin + o_.max_seconds;
  if (o_.server_pid) s.rss_before_kb = rss_kb(*o_.server_pid);
  s.self_rss_before_kb = rss_kb(::getpid());
  s.connect_begin_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

  start_workers(s.pairs);
  await_connections(s, begin, hard_end);
  s.connect_end_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  s.self_rss_open_kb = rss_kb(::getpid());
  s.self_rss_per_conn_bytes = double(s.self_rss_open_kb - s.self_rss_before_kb) * 1024.0 /
                              double(std::max<std::size_t>(1, 2 * s.connected_pairs));
  if (!o_.ready_file.empty()) write_ready_file(s);
  idle_and_measure(s, hard_end);
  std::int64_t t0 = now_ns();
  if (o_.messages > 0 && Clock::now() < hard_end) send_everything(hard_end);
  if (o_.server_pid) s.rss_end_kb = rss_kb(*o_.server_pid);
  stop_workers();
  tally(s, t0);
  return s;
}

// Written to a neighbour and renamed, so that a reader never sees half a line.
void Runner::write_ready_file(const Summary& s) const {
  std::string tmp = o_.ready_file + ".tmp";
  {
    std::ofstream out(tmp);
    out << fmt::format(
        R"({{"label":"{}","connected":{},"failed":{},"connect_begin_ms":{},"connect_end_ms":{},)"
        R"("self_rss_per_conn_bytes":{:.0f}}})"
        "\n",
        o_.label, 2 * s.connected_pairs, 2 * s.connect_failures, s.connect_begin_ms,
        s.connect_end_ms, s.self_rss_per_conn_bytes);
  }
  std::rename(tmp.c_str(), o_.ready_file.c_str());
}

void Runner::start_workers(std::size_t pairs) {
  for (unsigned t = 0; t < o_.threads; ++t) workers_.push_back(std::make_unique<Worker>());
  for (std::size_t i = 0; i < pairs; ++i) {
    Worker& w = *workers_[i % workers_.size()];
    w.pairs.push_back(std::make_unique<Pair>(w.io, i));
  }
  for (auto& wp : workers_) {
    Worker& w = *wp;
    for (std::size_t lane = 0; lane < std::min(o_.connect_parallel, w.pairs.size()); ++lane)
      net::co_spawn(w.io, connect_lane(w, lane), net::detached);
    w.thread = std::thread([this, &w] {
      w.io.run();
      shared_.workers_finished.fetch_add(1);
    });
  }
}

void Runner::await_connections(Summary& s, Clock::time_point begin, Clock::time_point hard_end) {
  wait_until([&] { return shared_.pairs_ready + shared_.pairs_failed >= s.pairs; }, hard_end);
  s.connect_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  s.connected_pairs = shared_.pairs_ready;
  s.connect_failures = s.pairs - s.connected_pairs;
  if (o_.server_pid) s.rss_open_kb = rss_kb(*o_.server_pid);
}

void Runner::idle_and_measure(Summary& s, Clock::time_point hard_end) {
  if (o_.idle.count() > 0) {
    auto idle_end = std::min(Clock::now() + o_.idle, hard_end);
    // A script holding several generators ends their idle time together by creating the file.
    wait_until([&] { return !o_.release_file.empty() && std::filesystem::exists(o_.release_file); },
               idle_end);
  }
  auto per_conn = [&](long kb) {
    return double(kb - s.rss_before_kb) * 1024.0 / double(std::max<std::size_t>(1, o_.connections));
  };
  if (o_.server_pid) {
    s.rss_idle_kb = rss_kb(*o_.server_pid);
    s.rss_open_per_conn_bytes = per_conn(s.rss_open_kb);
    s.rss_per_conn_bytes = per_conn(s.rss_idle_kb);
  }
}

void Runner::send_everything(Clock::time_point hard_end) {
  for (auto& wp : workers_) net::post(wp->io, [this, w = wp.get()] { start_sending(*w); });
  wait_until(
      [&] {
        return shared_.workers_started == workers_.size() &&
               shared_.flows_done >= shared_.flows_started;
      },
      hard_end);
}

void Runner::stop_workers() {
  for (auto& wp : workers_) net::post(wp->io, [this, w = wp.get()] { stop(*w); });
  if (!wait_until([&] { return shared_.workers_finished == workers_.size(); }, Clock::now() + 5s)) {
    for (auto& wp : workers_) wp->io.stop();
  }
  for (auto& wp : workers_) wp->thread.join();
}

void Runner::tally(Summary& s, std::int64_t t0) {
  std::vector<std::int64_t> lat;
  std::int64_t last = t0;
  for (auto& wp : workers_) {
    Worker& w = *wp;
    lat.insert(lat.end(), w.latencies_ns.begin(), w.latencies_ns.end());
    last = std::max(last, w.last_delivery_ns);
    s.unexpected += w.unexpected;
    s.closed_early += w.closed_early;
    for (auto& [what, n] : w.open_errors) s.open_errors[what] += n;
    for (auto& p : w.pairs) {
      for (auto* f : {p->ab ? &*p->ab : nullptr, p->ba ? &*p->ba : nullptr}) {
        if (!f) continue;
        s.sent += f->sent;
        s.delivered += f->received;
        s.lost += f->sent - std::min(f->sent, f->received);
        s.duplicated += f->duplicated;
        s.out_of_order += f->out_of_order;
        s.stalled += f->stalled ? 1 : 0;
      }
    }
  }
  s.seconds = double(last - t0) / 1e9;
  s.throughput = s.seconds > 0 ? double(s.delivered) / s.seconds : 0;
  if (!lat.empty()) {
    auto at = [&](double q) {
      std::size_t k = std::min(lat.size() - 1, std::size_t(q * double(lat.size())));
      std::nth_element(lat.begin(), lat.begin() + long(k), lat.end());
      return double(lat[k]) / 1e6;
    };
    s.p50_ms = at(0.50);
    s.p99_ms = at(0.99);
    s.max_ms = double(*std::max_element(lat.begin(), lat.end())) / 1e6;
  }
}

}  // namespace

Summary run(const Options& options) {
  return Runner(options).run();
}

std::string open_errors_text(const Summary& s) {
  std::string text;
  for (auto& [what, n] : s.open_errors)
    text += fmt::format("{}{}={}", text.empty() ? "" : ",", what, n);
  return text;
}

std::string summary_json(const Options& o, const Summary& s) {
  return fmt::format(
      R"({{"label":"{}","nodes":{},"connections":{},"pairs":{},"connected_pairs":{},)"
      R"("connect_failures":{},"connect_seconds":{:.3f},"connect_rate":{:.0f},"messages_per_sender":{},"window":{},)"
      R"("payload":{},"duplex":{},"threads":{},"idle_seconds":{},"sent":{},"delivered":{},)"
      R"("lost":{},"duplicated":{},"out_of_order":{},"unexpected":{},"closed_early":{},)"
      R"("stalled":{},"seconds":{:.3f},"throughput":{:.0f},"p50_ms":{:.3f},"p99_ms":{:.3f},)"
      R"("max_ms":{:.3f},"rss_before_kb":{},"rss_open_kb":{},"rss_idle_kb":{},"rss_end_kb":{},)"
      R"("rss_open_per_conn_bytes":{:.0f},"rss_per_conn_bytes":{:.0f},"nofile_limit":{},)"
      R"("sources":{},"self_rss_per_conn_bytes":{:.0f},"connect_begin_ms":{},"connect_end_ms":{},)"
      R"("open_errors":"{}"}})",
      o.label, o.nodes.size(), o.connections, s.pairs, s.connected_pairs, s.connect_failures,
      s.connect_seconds,
      s.connect_seconds > 0 ? double(2 * s.connected_pairs) / s.connect_seconds : 0.0, o.messages,
      o.window, o.payload, o.duplex, o.threads, o.idle.count(), s.sent, s.delivered, s.lost,
      s.duplicated, s.out_of_order, s.unexpected, s.closed_early, s.stalled, s.seconds,
      s.throughput, s.p50_ms, s.p99_ms, s.max_ms, s.rss_before_kb, s.rss_open_kb, s.rss_idle_kb,
      s.rss_end_kb, s.rss_open_per_conn_bytes, s.rss_per_conn_bytes, s.nofile_limit,
      o.source_addrs.size(), s.self_rss_per_conn_bytes, s.connect_begin_ms, s.connect_end_ms,
      open_errors_text(s));
}

std::string summary_text(const Options& o, const Summary& s) {
  std::string text = fmt::format(
      "{}: {} pairs on {} node(s) ({} failed, opened in {:.1f} s); sent {} delivered {} lost {} "
      "duplicated {} out-of-order {}; {:.0f} msg/s over {:.2f} s; latency p50 {:.2f} ms p99 "
      "{:.2f} ms max {:.2f} ms",
      o.label.empty() ? "loadgen" : o.label, s.pairs, o.nodes.size(), s.connect_failures,
      s.connect_seconds, s.sent, s.delivered, s.lost, s.duplicated, s.out_of_order, s.throughput,
      s.seconds, s.p50_ms, s.p99_ms, s.max_ms);
  if (s.rss_before_kb > 0)
    text += fmt::format(
        "; server RSS {} kB -> {} kB open ({:.0f} B/conn), {} kB after idle ({:.0f} B/conn)",
        s.rss_before_kb, s.rss_open_kb, s.rss_open_per_conn_bytes, s.rss_idle_kb,
        s.rss_per_conn_bytes);
  text += fmt::format("; own RSS {:.0f} B/conn", s.self_rss_per_conn_bytes);
  if (!s.open_errors.empty()) text += "; failed to open: " + open_errors_text(s);
  return text;
}

std::string envelope_sample(const std::string& node_id, std::size_t payload) {
  std::string id = node_id + "-00000000-0000-4000-8000-000000000000";
  std::string content = fmt::format("{}:{}:", 1999, now_ns());
  if (content.size() < payload) content.append(payload - content.size(), 'x');
  std::string frame = R"({"sender_id":")" + id + R"(","receiver_id":")" + id +
                      R"(","sender_user_id":"u","receiver_user_id":"v","message_type":0,)"
                      R"("content":")" +
                      content + R"(","send_time":"2025-01-01T00:00:00+00:00"})";
  std::string escaped;
  for (char ch : frame) {
    if (ch == '"' || ch == '\\') escaped.push_back('\\');
    escaped.push_back(ch);
  }
  return R"({"sender_node_id":")" + node_id + R"(","client_id":")" + id + R"(","message":")" +
         escaped + R"("})";
}

}  // namespace velto::loadgen
