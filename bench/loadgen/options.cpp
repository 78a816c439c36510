// Command line of velto-loadgen.

#include "options.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace velto::loadgen {

namespace {

// Turns the argument vector into an Options record whose values the run can use without checking
// them again. A single pass reads the options left to right, passing their values to small parsers
// for numbers, line files, node addresses and source ranges. Rules that span several options are
// checked once the pass is over, so the order of options on the command line does not matter to
// them. A parser that meets bad input does not return an error: it ends the process through one
// shared exit function, so callers use the results directly.
constexpr const char* kUsage =
    R"(usage: velto-loadgen --node ws://127.0.0.1:PORT/ws [--node ...] [options]
  --node URL              node to connect to (loopback only; wss:// speaks TLS); twice:
                          senders on the first, receivers on the second
  --spread                pair k: sender on node k, receiver on node k+1 (modulo the nodes;
                          any number of --node)
  --connections N         connections, in pairs (default 200)
  --messages N            messages per sender (default 2000; 0: connect only)
  --window N              messages in flight per sender (default 16)
  --payload N             bytes of message_content (default 64, at least 40)
  --threads N             client threads (default: a quarter of the logical processors)
  --duplex                both members of a pair send to each other
  --loss-timeout-ms N     a message missing this long after the last progress is lost (5000)
  --max-seconds N         hard bound of the whole run (300)
  --idle-seconds N        keep every connection idle this long before sending (0)
  --connect-parallel N    handshakes at once per thread (32)
  --server-pid PID        read this process's VmRSS before and after opening the connections
  --label TEXT            copied into the summary line
  --tokens FILE           connection tokens, one a line, sent in the token query parameter
  --envelope-sample ID    print an envelope of this node for the payload size, and exit
  --source-addrs SPEC     bind each connection to one of these loopback sources in turn:
                          a range 127.0.0.2-127.0.0.50, or a count N (127.0.0.2 on)
  --ready-file PATH       write a JSON line there once every connection is open or failed
  --release-file PATH     end the idle time early once this file exists
)";

// An empty problem prints the help text alone, which is how --help arrives here; that too goes to
// standard error with status 2. Being noreturn, it lets the parsers go on after a failed check
// without an else branch.
[[noreturn]] void usage(std::string_view problem) {
  if (!problem.empty())
    std::fprintf(stderr, "velto-loadgen: %.*s\n", int(problem.size()), problem.data());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Takes plain decimal digits only: from_chars on an unsigned type refuses a sign, leading blanks,
// an empty text and a value too large for size_t.
std::size_t number(std::string_view name, const char* text) {
  std::size_t value = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end must be reached as well, or "12x" would pass as 12.
  if (ec != std::errc() || end != s.data() + s.size())
    usage(std::string(name) + ": not a number: " + std::string(s));
  return value;
}

// Never returns an empty list, and blank lines do not count as entries.
std::vector<std::string> read_lines(std::string_view name, const char* path) {
  std::ifstream in(path);
  if (!in) usage(std::string(name) + ": cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) usage(std::string(name) + ": no line in " + path);
  return lines;
}

// Accepts ws://HOST:PORT[/path], wss://HOST:PORT[/path] or HOST:PORT with HOST 127.0.0.1,
// localhost, ::1 or [::1].
Target parse_target(std::string_view url) {
  Target t;
  std::string_view rest = url;
  if (rest.starts_with("ws://")) rest.remove_prefix(5);
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    t.tls = true;
  }
  // The path is cut off before the port is looked for, so a colon inside the path cannot be taken
  // for the port's. Without a slash the default path of Target stays.
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    t.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  // The last colon is the port's, as an IPv6 host has colons of its own: "::1:8080" gives host
  // "::1" and port 8080.
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) usage("node without port: " + std::string(url));
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The run parses the host as a literal address and resolves no names, so the name is replaced
  // here.
  if (host == "localhost") host = "127.0.0.1";
  if (host != "127.0.0.1" && host != "::1")
    usage("only 127.0.0.1 and ::1 may be targets: " + std::string(url));
  t.host = std::string(host);
  std::size_t port = number("port", std::string(rest.substr(colon + 1)).c_str());
  if (port == 0 || port > 65535) usage("bad port: " + std::string(url));
  t.port = static_cast<unsigned short>(port);
  return t;
}

// An IPv4 address of 127.0.0.0/8 in host order.
std::uint32_t loopback_v4(std::string_view text) {
  std::uint32_t addr = 0;
  std::string_view rest = text;
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all that is left, so a fifth one, as in "127.0.0.1.5", reaches
    // number() as "1.5" and is refused.
    std::size_t dot = part < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) usage("not an IPv4 address: " + std::string(text));
    std::size_t octet = number("--source-addrs", std::string(rest.substr(0, dot)).c_str());
    if (octet > 255) usage("not an IPv4 address: " + std::string(text));
    // Each octet moves the earlier ones up by eight bits: 127, 0, 0, 2 ends as 0x7f000002.
    addr = addr << 8 | std::uint32_t(octet);
    rest = part < 3 ? rest.substr(dot + 1) : std::string_view{};
  }
  if (addr >> 24 != 127) usage("only loopback sources (127.0.0.0/8): " + std::string(text));
  return addr;
}

std::vector<std::uint32_t> parse_sources(std::string_view spec) {
  std::uint32_t first = 0, last = 0;
  if (std::size_t dash = spec.find('-'); dash != std::string_view::npos) {
    first = loopback_v4(spec.substr(0, dash));
    last = loopback_v4(spec.substr(dash + 1));
  } else {
    std::size_t count = number("--source-addrs", std::string(spec).c_str());
    first = 0x7f000002;  // 127.0.0.2: 127.0.0.1 stays the targets' own
    if (count == 0 || count > 0xfffffd) usage("--source-addrs: bad count");
    last = first + std::uint32_t(count) - 1;
  }
  if (last < first) usage("--source-addrs: empty range " + std::string(spec));
  std::vector<std::uint32_t> addrs;
  for (std::uint32_t a = first; a <= last; ++a) addrs.push_back(a);
  return addrs;
}

}  // namespace

// An IPv6 host gets its brackets back, since parsing removed them: "::1" and 8080 give
// "[::1]:8080".
std::string Target::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves the loop's own index, so the value is not read as an option next. Call it once per
    // option; a second call would take the following argument.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--node")
      o.nodes.push_back(parse_target(value()));
    else if (a == "--connections")
      o.connections = number(a, value());
    else if (a == "--messages")
      o.messages = number(a, value());
    else if (a == "--window")
      o.window = number(a, value());
    else if (a == "--payload")
      o.payload = number(a, value());
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(number(a, value()));
    else if (a == "--spread")
      o.spread = true;
    else if (a == "--duplex")
      o.duplex = true;
    else if (a == "--loss-timeout-ms")
      o.loss_timeout = std::chrono::milliseconds(number(a, value()));
    else if (a == "--max-seconds")
      o.max_seconds = std::chrono::seconds(number(a, value()));
    else if (a == "--idle-seconds")
      o.idle = std::chrono::seconds(number(a, value()));
    else if (a == "--connect-parallel")
      o.connect_parallel = number(a, value());
    else if (a == "--server-pid")
      o.server_pid = static_cast<pid_t>(number(a, value()));
    else if (a == "--label")
      o.label = value();
    else if (a == "--tokens")
      o.tokens = read_lines(a, value());
    else if (a == "--envelope-sample")
      o.envelope_sample = value();
    else if (a == "--source-addrs")
      o.source_addrs = parse_sources(value());
    else if (a == "--ready-file")
      o.ready_file = value();
    else if (a == "--release-file")
      o.release_file = value();
    else if (a == "--help" || a == "-h")
      usage("");
    else
      usage("unknown option: " + std::string(a));
  }
  // Printing a sample opens no connection, so it needs no --node and skips the checks and defaults
  // below.
  if (o.envelope_sample) return o;
  if (o.nodes.empty() || (o.nodes.size() > 2 && !o.spread))
    usage("give one or two --node (more with --spread)");
  // The run makes connections / 2 pairs, so an odd one would be left without a partner.
  if (o.connections < 2 || o.connections % 2 != 0) usage("--connections must be even and >= 2");
  // With a window of 0 the sender would find it full before its first message and stall.
  if (o.window == 0) usage("--window must be at least 1");
  // Room for "seq:timestamp:" of any run.
  if (o.payload < 40) usage("--payload must be at least 40");
  // This is also the number of connecting coroutines per thread; with 0 none would start and the
  // run would wait for its pairs until the hard bound.
  if (o.connect_parallel == 0) o.connect_parallel = 1;
  if (o.max_seconds.count() == 0) usage("--max-seconds must be at least 1");
  // Sources are bound on IPv4 sockets, which cannot connect to ::1.
  for (const Target& t : o.nodes)
    if (!o.source_addrs.empty() && t.host != "127.0.0.1")
      usage("--source-addrs needs IPv4 targets (127.0.0.1)");
  // The division comes before the lower bound, so 16 processors give 4 threads, while 2, or an
  // unknown count reported as 0, give 1. Pairs are dealt out modulo the number of threads, so it
  // must not be 0.
  if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency() / 4);
  return o;
}

}  // namespace velto::loadgen
