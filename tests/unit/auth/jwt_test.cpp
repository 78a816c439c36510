// Connection tokens, minted by a second implementation (tests/support/mint_token.py: Python's
// hmac and the openssl command line) and checked by the verifier.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/auth/jwt.hpp"
#include "support/support.hpp"

namespace velto::auth {
namespace {

// Passed to verify() as the current time, so the expiry cases are fixed offsets from it and never
// depend on the clock of the machine.
constexpr std::int64_t kNow = 1'700'000'000;

// The keys of the whole suite, made once: generating RSA keys takes a while.
class Jwt : public testing::Test {
 protected:
  // googletest calls this once, before the first test of the suite. The folder has to exist before
  // gen runs, because the lambda builds its paths from dir_.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    // Writes NAME.pem, the private key that mint() signs with, and NAME.pub, the public half that
    // verifier() reads. The shell's && derives the public half only from a key that was generated.
    auto gen = [](const std::string& name, const std::string& algorithm) {
      const std::string key = dir_->file(name + ".pem");
      test::shell("openssl genpkey " + algorithm + " -out " + key +
                  " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " +
                  dir_->file(name + ".pub") + " 2>/dev/null");
    };
    gen("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    // A second key of the same type and size. A token signed with it must fail on the signature,
    // since its algorithm is one that the "rsa" verifier accepts.
    gen("rsa2", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    gen("ec256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    gen("ec384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    // The curve is P-521 but the algorithm that goes with it is ES512: the first number is the
    // curve's size in bits, the second the hash's.
    gen("ec521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
  }
  // Deleting the TempDir also removes the generated private keys from disk.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // KEY: an HMAC secret, "@name" for the bytes of a generated public key, or "name" for a
  // generated private key.
  static std::string mint(const std::string& alg, const std::string& key, const std::string& claims,
                          const std::string& header = "") {
    // Example: ("RS256", "rsa") becomes DIR/rsa.pem, while ("HS256", "@rsa") skips the first step
    // and becomes "@DIR/rsa.pub", so that the PEM text itself serves as the HMAC secret. A plain
    // HMAC secret passes through unchanged, and so does the empty key of "none".
    std::string k = key;
    if (alg.rfind("HS", 0) != 0 && alg != "none") k = dir_->file(key + ".pem");
    if (key.rfind('@', 0) == 0) k = "@" + dir_->file(key.substr(1) + ".pub");
    return test::mint_token(alg, k, claims, header);
  }

  // The verifier of a key kind: "hs" (secret "s3cret", previous "old-secret"), "hs-aud" (the
  // same, with audience and issuer required), or the name of a generated public key.
  static VerifierPtr verifier(const std::string& kind) {
    VerifierOptions o;
    // A prefix test, so "hs-aud" gets both secrets too and adds its audience and issuer below. The
    // two branches keep to one kind of key, because make() refuses options that hold both a secret
    // and a public key.
    if (kind.rfind("hs", 0) == 0) {
      o.secret = "s3cret";
      o.previous_secret = "old-secret";
    } else {
      o.public_key_pem = test::read_file(dir_->file(kind + ".pub"));
    }
    if (kind == "hs-aud") {
      o.audience = "velto";
      o.issuer = "auth.example";
    }
    VerifierPtr v;
    ErrorPtr err = Verifier::make(o, v);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    // Callers therefore test the returned pointer before they use it.
    EXPECT_EQ(err, nullptr) << kind << ": " << (err ? err->message() : "");
    return v;
  }

  // Static because googletest builds a new fixture object for each test, while the keys are shared
  // by the whole suite.
  static test::TempDir* dir_;
};
test::TempDir* Jwt::dir_ = nullptr;

// Claims that hold for ten minutes after kNow. `extra` goes in just before the closing brace, so
// it must bring its own leading comma: ",\"admin\":1" gives
// {"sub":"user-1","exp":1700000600,"admin":1}.
std::string claims(const std::string& extra = "") {
  return "{\"sub\":\"user-1\",\"exp\":" + std::to_string(kNow + 600) + extra + "}";
}

struct Case {
  const char* name;
  const char* verifier;  // see Jwt::verifier
  const char* alg;
  std::string key;  // see Jwt::mint
  std::string claims;
  std::string reason;  // empty: accepted with sub "user-1"
  // Rows that leave this out get the default header for their algorithm. Those that set it replace
  // the whole header text, which is how the broken and critical ones are made.
  std::string header = "";
};

// Each row mints a token, verifies it at kNow and compares the exact refusal text, so a token
// refused for the wrong reason fails the test as well.
TEST_F(Jwt, TokensAcceptedAndRefused) {
  // 31 seconds past expiry is refused, while the row with kNow - 29 is accepted. The nbf rows do
  // the same on the other side with +31 and +29, so the leeway ends between those offsets in both
  // directions.
  const std::string late = std::to_string(kNow - 31);
  const std::string t = std::to_string(kNow);
  // The accepted algorithms follow from the configured key, not from the token's header. In the
  // row signed with the RSA public key's PEM the HMAC is correct for those bytes, and anyone can
  // hold them, so the token must fall on its algorithm. The EC row shows that the curve counts
  // too: a P-256 key refuses ES384. In the last row the padding alone has kMaxTokenBytes
  // characters, so the token exceeds the limit whatever the rest adds.
  const Case cases[] = {
      {"HS256", "hs", "HS256", "s3cret", claims(), ""},
      {"HS384", "hs", "HS384", "s3cret", claims(), ""},
      {"HS512", "hs", "HS512", "s3cret", claims(), ""},
      {"previous secret during rotation", "hs", "HS256", "old-secret", claims(), ""},
      {"RS256", "rsa", "RS256", "rsa", claims(), ""},
      {"RS384", "rsa", "RS384", "rsa", claims(), ""},
      {"RS512", "rsa", "RS512", "rsa", claims(), ""},
      {"PS256", "rsa", "PS256", "rsa", claims(), ""},
      {"PS384", "rsa", "PS384", "rsa", claims(), ""},
      {"PS512", "rsa", "PS512", "rsa", claims(), ""},
      {"ES256", "ec256", "ES256", "ec256", claims(), ""},
      {"ES384", "ec384", "ES384", "ec384", claims(), ""},
      {"ES512", "ec521", "ES512", "ec521", claims(), ""},
      {"expired within the leeway", "hs", "HS256", "s3cret",
       "{\"sub\":\"user-1\",\"exp\":" + std::to_string(kNow - 29) + "}", ""},
      {"expired", "hs", "HS256", "s3cret", "{\"sub\":\"user-1\",\"exp\":" + late + "}",
       "token refused: expired"},
      {"not yet valid", "hs", "HS256", "s3cret", claims(",\"nbf\":" + std::to_string(kNow + 31)),
       "token refused: not yet valid"},
      {"not yet valid within the leeway", "hs", "HS256", "s3cret",
       claims(",\"nbf\":" + std::to_string(kNow + 29)), ""},
      {"wrong secret", "hs", "HS256", "not-the-secret", claims(), "token refused: bad signature"},
      {"signed with another RSA key", "rsa", "RS256", "rsa2", claims(),
       "token refused: bad signature"},
      {"ES256 signed with another curve's key", "ec256", "ES384", "ec384", claims(),
       "token refused: algorithm not accepted"},
      {"alg none, secret configured", "hs", "none", "", claims(),
       "token refused: algorithm not accepted"},
      {"alg none, public key configured", "rsa", "none", "", claims(),
       "token refused: algorithm not accepted"},
      {"HS256 signed with the RSA public key's PEM", "rsa", "HS256", "@rsa", claims(),
       "token refused: algorithm not accepted"},
      {"RS256 where a secret is configured", "hs", "RS256", "rsa", claims(),
       "token refused: algorithm not accepted"},
      {"missing sub", "hs", "HS256", "s3cret", "{\"exp\":" + std::to_string(kNow + 600) + "}",
       "token refused: no subject"},
      {"empty sub", "hs", "HS256", "s3cret",
       "{\"sub\":\"\",\"exp\":" + std::to_string(kNow + 600) + "}", "token refused: no subject"},
      {"sub not a string", "hs", "HS256", "s3cret",
       "{\"sub\":7,\"exp\":" + std::to_string(kNow + 600) + "}", "token refused: malformed claims"},
      {"missing exp", "hs", "HS256", "s3cret", "{\"sub\":\"user-1\"}", "token refused: no expiry"},
      {"claims not JSON", "hs", "HS256", "s3cret", "{\"sub\":", "token refused: malformed claims"},
      {"header not JSON", "hs", "HS256", "s3cret", claims(), "token refused: malformed header",
       "{\"alg\":\"HS256\""},
      {"critical header", "hs", "HS256", "s3cret", claims(), "token refused: critical header",
       "{\"alg\":\"HS256\",\"crit\":[\"x\"],\"x\":1}"},
      {"critical header, escaped name", "hs", "HS256", "s3cret", claims(),
       "token refused: critical header", "{\"alg\":\"HS256\",\"cr\\u0069t\":[\"x\"],\"x\":1}"},
      {"audience and issuer", "hs-aud", "HS256", "s3cret",
       claims(",\"aud\":\"velto\",\"iss\":\"auth.example\""), ""},
      {"audience in an array", "hs-aud", "HS256", "s3cret",
       claims(",\"aud\":[\"other\", \"velto\"],\"iss\":\"auth.example\""), ""},
      {"wrong audience", "hs-aud", "HS256", "s3cret",
       claims(",\"aud\":\"other\",\"iss\":\"auth.example\""), "token refused: wrong audience"},
      {"wrong audience array", "hs-aud", "HS256", "s3cret",
       claims(",\"aud\":[\"other\",{\"velto\":1}],\"iss\":\"auth.example\""),
       "token refused: wrong audience"},
      {"no audience", "hs-aud", "HS256", "s3cret", claims(",\"iss\":\"auth.example\""),
       "token refused: wrong audience"},
      {"wrong issuer", "hs-aud", "HS256", "s3cret",
       claims(",\"aud\":\"velto\",\"iss\":\"evil.example\""), "token refused: wrong issuer"},
      {"no issuer", "hs-aud", "HS256", "s3cret", claims(",\"aud\":\"velto\""),
       "token refused: wrong issuer"},
      {"8 KiB and more", "hs", "HS256", "s3cret",
       claims(",\"pad\":\"" + std::string(kMaxTokenBytes, 'x') + "\""),
       "token refused: the token is too long"},
  };
  std::map<std::string, VerifierPtr> verifiers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // operator[] inserts a null pointer for a kind not seen before, and the reference lets the
    // next line fill that slot. Later rows of the same kind reuse the verifier.
    VerifierPtr& v = verifiers[c.verifier];
    if (!v) v = verifier(c.verifier);
    ASSERT_NE(v, nullptr);
    const std::string token = mint(c.alg, c.key, c.claims, c.header);
    // Without this check an empty token from the minting script would show up as a puzzling "no
    // token" refusal further down.
    ASSERT_FALSE(token.empty());
    Claims got;
    ErrorPtr err = v->verify(token, kNow, got);
    if (c.reason.empty()) {
      // The streamed message is evaluated only when the assertion fails, that is when err is not
      // null, so the dereference is never reached on success.
      ASSERT_EQ(err, nullptr) << err->message();
      EXPECT_EQ(got.subject, "user-1");
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->message(), c.reason);
      // A token is a credential, so the refusal text must not repeat it.
      EXPECT_EQ(err->message().find(token), std::string::npos);
    }
  }
}

// Tokens that are not the compact form at all, or whose parts were changed after signing.
TEST_F(Jwt, MalformedAndTamperedTokens) {
  // One valid token is cut at its two dots and reassembled with one part damaged, so each refusal
  // comes from that change alone.
  const VerifierPtr v = verifier("hs");
  const std::string good = mint("HS256", "s3cret", claims());
  const std::string other = mint("HS256", "s3cret", claims(",\"admin\":1"));
  const std::size_t dot1 = good.find('.');
  const std::size_t dot2 = good.rfind('.');
  // The payload between the dots of a second token, signed with the same secret. Put into the
  // first token it is well-formed base64url and JSON, but the signature belongs to other bytes, so
  // the signature check has to catch it.
  const std::string other_payload =
      other.substr(other.find('.') + 1, other.rfind('.') - other.find('.') - 1);
  // The claims are 33 bytes, which make 44 base64url characters. An extra "A" makes 45 and leaves
  // one character over, whose 6 bits cannot fill a byte. In "AB" the two characters carry 12 bits,
  // 000000 000001: the first eight form a byte and the last four are 0001, not zero.
  const std::pair<std::string, std::string> cases[] = {
      {"", "token refused: no token"},
      {"abc", "token refused: not a compact JWS"},
      {"a.b", "token refused: not a compact JWS"},
      {good + ".x", "token refused: not a compact JWS"},
      {"ab!c" + good.substr(dot1), "token refused: malformed base64url"},
      {good + "=", "token refused: malformed base64url"},
      {good.substr(0, dot1 + 1) + "A" + good.substr(dot1 + 1),
       "token refused: malformed base64url"},
      // Bits left over after the last byte must be zero, so that each value has one spelling.
      {good.substr(0, dot2 + 1) + "AB", "token refused: malformed base64url"},
      {good.substr(0, dot1 + 1) + other_payload + good.substr(dot2),
       "token refused: bad signature"},
  };
  for (const auto& [token, reason] : cases) {
    SCOPED_TRACE(token);
    Claims got;
    ErrorPtr err = v->verify(token, kNow, got);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message(), reason);
  }
}

TEST_F(Jwt, KeysThatCannotMakeAVerifier) {
  // The options are refused when the verifier is made, before any token is seen. A private key
  // file is no substitute for the public one, and a previous secret beside a public key gets its
  // own message instead of the "exactly one" text.
  const std::pair<VerifierOptions, std::string> cases[] = {
      {{}, "exactly one of a secret and a public key is needed"},
      {{.secret = "a", .public_key_pem = test::read_file(dir_->file("rsa.pub"))},
       "exactly one of a secret and a public key is needed"},
      {{.public_key_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
       "not a PEM public key"},
      {{.public_key_pem = test::read_file(dir_->file("rsa.pem"))}, "not a PEM public key"},
      {{.previous_secret = "b", .public_key_pem = test::read_file(dir_->file("rsa.pub"))},
       "a previous secret needs a secret"},
  };
  for (const auto& [options, reason] : cases) {
    VerifierPtr v;
    ErrorPtr err = Verifier::make(options, v);
    ASSERT_NE(err, nullptr) << reason;
    EXPECT_EQ(err->message(), reason);
    // A failed make() must leave the output pointer null, so a caller cannot go on with a
    // half-built verifier.
    EXPECT_EQ(v, nullptr);
  }
}

TEST(RequestToken, QueryParameterOrBearerHeader) {
  struct Row {
    const char* target;
    const char* authorization;
    const char* token;
  };
  // The query parameter wins when both places hold a token. Its name must match in full ("xtoken"
  // does not count) and its value is percent-decoded, so a%2Eb.c gives a.b.c. The Bearer scheme
  // matches in either case and the blanks around the token are dropped. Another scheme, or a
  // scheme with nothing after it, gives an empty string.
  const Row rows[] = {
      {"/ws?token=a.b.c", "", "a.b.c"},
      {"/ws?x=1&token=a%2Eb.c&y=2", "", "a.b.c"},
      {"/ws?xtoken=a", "", ""},
      {"/ws", "Bearer a.b.c", "a.b.c"},
      {"/ws", "bearer   a.b.c ", "a.b.c"},
      {"/ws", "Basic a.b.c", ""},
      {"/ws", "Bearer", ""},
      {"/ws?token=q", "Bearer h", "q"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(request_token(r.target, r.authorization), r.token) << r.target;
}

}  // namespace
}  // namespace velto::auth
