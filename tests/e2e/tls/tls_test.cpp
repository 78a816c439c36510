// HTTPS and WSS through real nodes, with Python's ssl module (tests/support/tls_client.py) and
// openssl s_client as the clients; the certificates are made here with the openssl command line.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "support/node.hpp"
#include "support/node_suite.hpp"

namespace velto::test {
namespace {

struct Pair {
  std::string cert, key;
};

// A self-signed P-256 pair for localhost with `serial` (hex), as NAME.crt and NAME.key in `dir`.
Pair make_pair(const TempDir& dir, const std::string& name, const std::string& serial) {
  Pair p{dir.file(name + ".crt"), dir.file(name + ".key")};
  shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -set_serial 0x" +
      serial + " -keyout " + p.key + " -out " + p.cert + " 2>/dev/null");
  return p;
}

std::string s_client(unsigned short port, const std::string& flags) {
  return shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
               flags + " </dev/null 2>&1");
}

std::string serial(unsigned short port) {
  std::string out = tls_client("serial " + std::to_string(port));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A node with TLS on PORT and API_ADDR, and one whose files the reload test replaces.
class Tls : public NodeSuite<Tls> {
 public:
  static std::vector<NodeOptions> node_options() {
    certs_ = std::make_unique<TempDir>();
    const Pair first = make_pair(*certs_, "first", "1001");
    next_ = make_pair(*certs_, "next", "2002");
    live_ = {certs_->file("live.crt"), certs_->file("live.key")};
    shell("cp " + first.cert + " " + live_.cert + " && cp " + first.key + " " + live_.key);
    api_port_ = free_port();
    return {{.node_id = "n-tls",
             .env = {{"TLS_CERT_FILE", first.cert},
                     {"TLS_KEY_FILE", first.key},
                     {"API_ADDR", "127.0.0.1:" + std::to_string(api_port_)}},
             .tls = true},
            {.node_id = "n-tls-reload",
             .env = {{"TLS_CERT_FILE", live_.cert}, {"TLS_KEY_FILE", live_.key}},
             .tls = true}};
  }
  static void TearDownTestSuite() {
    NodeSuite<Tls>::TearDownTestSuite();
    certs_.reset();
  }

 protected:
  static inline std::unique_ptr<TempDir> certs_;
  static inline Pair next_, live_;
  static inline unsigned short api_port_ = 0;
};

TEST_F(Tls, HttpsHealthAndNoPlainHttp) {
  const std::string answer = tls_client("https " + std::to_string(node().port()) + " GET /health");
  EXPECT_TRUE(answer.rfind("HTTP/1.1 200 OK\n", 0) == 0) << answer;
  EXPECT_TRUE(has(answer, R"("status":"ok")")) << answer;
  // A plain request on the TLS port gets no answer, and its failed handshake no request line.
  const std::size_t lines = count_of(node().process().out(), "GET     /health");
  EXPECT_EQ(http_call(node().port(), "GET", "/health").status, 0);
  EXPECT_EQ(count_of(node().process().out(), "GET     /health"), lines);
}

// Two WSS clients: a message from one to the other, then a user bound and pushed to through
// HTTPS on API_ADDR.
TEST_F(Tls, WssMessagesAndHttpsApi) {
  const std::string out =
      tls_client("chat " + std::to_string(node().port()) + " " + std::to_string(api_port_));
  EXPECT_TRUE(has(out, "welcome n-tls-")) << out;
  EXPECT_TRUE(has(out, R"("content":"over-wss")")) << out;
  EXPECT_TRUE(has(out, "bind HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(has(out, "push HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(has(out, R"("content":"pushed-over-https")")) << out;
  // The API's address serves the push endpoints only, over TLS as well.
  EXPECT_EQ(http_call(api_port_, "POST", "/bind", "{}").status, 0);
}

// A client that connects and says nothing holds no I/O thread: others are served meanwhile, and
// it is dropped once the request time limit (30 s) has passed.
TEST_F(Tls, SilentClientIsDroppedAfterTheRequestTimeLimit) {
  HttpClient silent(node().port());
  const std::string answer = tls_client("https " + std::to_string(node().port()) + " GET /health");
  EXPECT_TRUE(answer.rfind("HTTP/1.1 200 OK\n", 0) == 0) << answer;
  EXPECT_TRUE(silent.closed_within(45s));
}

// TLS 1.2 and 1.3 only; ALPN, when offered, must include http/1.1. The old protocols are
// allowed on the client's side (SECLEVEL=0), so the refusal is the server's.
TEST_F(Tls, ProtocolsAndAlpn) {
  struct Case {
    const char* flags;
    const char* expected;
  };
  const Case cases[] = {
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version"},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version"},
      {"-tls1_2", "New, TLSv1.2, Cipher is"},
      {"-tls1_3", "New, TLSv1.3, Cipher is"},
      {"-alpn h2", "alert no application protocol"},
      {"-alpn h2,http/1.1", "ALPN protocol: http/1.1"},
      {"", "No ALPN negotiated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string out = s_client(node().port(), c.flags);
    EXPECT_TRUE(has(out, c.expected)) << out;
  }
  EXPECT_TRUE(node().process().running());
}

// SIGHUP: a connection made before keeps working, the next one sees the new certificate; a
// pair that cannot be used is a warning, and the last good pair stays.
TEST_F(Tls, ReloadOnHangup) {
  Node& n = node(1);
  const std::string port = std::to_string(n.port());
  EXPECT_EQ(serial(n.port()), "1001");
  const std::string flag = certs_->file("go");
  Process hold(
      {"python3", std::string(source_dir()) + "/tests/support/tls_client.py", "hold", port, flag},
      certs_->path());
  ASSERT_TRUE(eventually([&] { return has(hold.out(), "open "); })) << hold.out() << hold.err();

  shell("cp " + next_.cert + " " + live_.cert + " && cp " + next_.key + " " + live_.key);
  ::kill(n.process().pid(), SIGHUP);
  ASSERT_TRUE(n.wait_log("🔐 TLS 证书已重新加载")) << n.log();
  EXPECT_EQ(serial(n.port()), "2002");
  write_file(flag, "");
  EXPECT_EQ(hold.wait(10s), 0);
  EXPECT_TRUE(has(hold.out(), R"("content":"after-reload")")) << hold.out() << hold.err();

  write_file(live_.key, "not a key\n");
  ::kill(n.process().pid(), SIGHUP);
  ASSERT_TRUE(n.wait_log(
      "⚠️ TLS 证书重新加载失败，继续使用原证书: TLS_KEY_FILE=" + live_.key +
      ": holds no usable PEM private key"))
      << n.log();
  EXPECT_EQ(serial(n.port()), "2002");
  EXPECT_TRUE(n.process().running());
}

// Files that cannot be used end the start with a line that names the setting and the file,
// and never shows the key.
TEST(TlsStart, BadFilesAreFatal) {
  TempDir certs;
  const Pair good = make_pair(certs, "good", "3003");
  const Pair other = make_pair(certs, "other", "4004");
  const std::string text = certs.file("text.txt");
  write_file(text, "hello\n");
  struct Case {
    std::string cert, key, line;
  };
  const Case cases[] = {
      {certs.file("none.crt"), good.key,
       "TLS_CERT_FILE=\"" + certs.file("none.crt") +
           "\": cannot be read: No such file or directory"},
      {good.cert, certs.file("none.key"),
       "TLS_KEY_FILE=\"" + certs.file("none.key") +
           "\": cannot be read: No such file or directory"},
      {text, good.key, "TLS_CERT_FILE=\"" + text + "\": holds no usable PEM certificate"},
      {good.cert, text, "TLS_KEY_FILE=\"" + text + "\": holds no usable PEM private key"},
      {good.cert, other.key,
       "TLS_KEY_FILE=\"" + other.key + "\": the key does not belong to the certificate"},
  };
  const std::string key_text = read_file(other.key);
  const std::string key_line = key_text.substr(key_text.find('\n') + 1, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Node n({.node_id = "n-tls-bad",
            .env = {{"TLS_CERT_FILE", c.cert}, {"TLS_KEY_FILE", c.key}},
            .wait_ready = false});
    ASSERT_EQ(n.process().wait(20s), 1);
    const std::string log = n.first_log();
    EXPECT_TRUE(has(log, "❌❌❌❌ 无效的设置 " + c.line + "\n")) << log;
    EXPECT_FALSE(has(log + n.process().out() + n.process().err(), key_line)) << log;
  }
}

}  // namespace
}  // namespace velto::test
