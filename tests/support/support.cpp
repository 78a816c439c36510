/*
 * Gives the tests temporary folders, loopback ports, files, shell commands and child processes.
 * Process forks a program with its output going to files in its working folder, and out() and
 * err() read these back at any time, also while it runs. RedisServer puts a folder, a port and a
 * Process together; stop() followed by start() brings the server back on the same port. Waits on a
 * Process have a limit, after which the caller decides what to do.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velto::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velto-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the folder away, and then nothing in it could be
  // deleted. The error_code forms keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname() tells which port it was. The socket is closed
  // again, so the port is not held for the caller.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool listening(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap: "aa" is in "aaaa" twice. The needle must not be empty, as
// the position would then never advance.
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::map<std::string, std::optional<std::string>>& env)
    : cwd_(cwd) {
  // In `env` a value sets or replaces a variable and an empty optional removes it; the rest is
  // inherited.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (env.count(key)) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // envs must be complete before this: a later push_back could move its strings and leave these
  // pointers dangling.
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::string out_path = cwd + "/stdout.txt", err_path = cwd + "/stderr.txt";
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    // Reached when both calls failed: execve() takes the name as a path, execvpe() looks it up in
    // PATH. _exit() leaves out the exit handlers and buffers copied from the parent.
    _exit(127);
  }
}

Process::~Process() {
  if (running()) {
    kill(SIGKILL);
    wait(5s);
  }
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid() gives the status just once, so it is kept. Death by signal counts as 128 plus its
    // number: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  return status_;
}

void Process::kill(int sig) {
  // After a failed fork pid_ is -1, which ::kill() would take as every process it may signal; once
  // the child is reaped, its number may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Process::out() const {
  return read_file(cwd_ + "/stdout.txt");
}
std::string Process::err() const {
  return read_file(cwd_ + "/stderr.txt");
}

RedisServer::RedisServer(std::vector<std::string> extra_args)
    : port_(free_port()), extra_(std::move(extra_args)) {
  start();
}

RedisServer::~RedisServer() {
  stop();
}

void RedisServer::start() {
  std::vector<std::string> argv = {
      "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
      "--save",       "",       "--appendonly",        "no",     "--dir",
      dir_.path()};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  proc_.emplace(argv, dir_.path());
  bool up = eventually([&] { return listening(port_); }, 10s);
  if (!up) throw std::runtime_error("redis-server did not start: " + proc_->err());
}

void RedisServer::stop() {
  if (proc_) {
    proc_->kill(SIGKILL);
    proc_->wait(5s);
    proc_.reset();
  }
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_);
  for (auto& a : args) {
    // Quoting keeps an empty argument, such as the empty key of MIGRATE, as an argument of its
    // own.
    std::string q = "'";
    for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  return shell(cmd + " 2>&1");
}

std::string shared_redis_addr() {
  const char* a = std::getenv("VELTO_TEST_REDIS_ADDR");
  return a && *a ? a : "127.0.0.1:6379";
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string mint_token(const std::string& alg, const std::string& key, const std::string& claims,
                       const std::string& header) {
  // The arguments hold no single quotes in the tests.
  std::string cmd = std::string("python3 ") + source_dir() + "/tests/support/mint_token.py " + alg +
                    " '" + key + "' '" + claims + "'";
  if (!header.empty()) cmd += " '" + header + "'";
  return shell(cmd);
}

const char* node_binary() {
  // The build must define this and VELTO_SOURCE_DIR as string literals.
  return VELTO_BINARY;
}
const char* source_dir() {
  return VELTO_SOURCE_DIR;
}

}  // namespace velto::test
