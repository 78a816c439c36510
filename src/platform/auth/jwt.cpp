/*
 * Decides whether a signed token is acceptable and finds the token in an upgrade request.
 * Verifier::make turns the options into one key, whose family and size then limit which algorithms
 * a token may name. Verifier::verify splits the token at its dots, decodes the three parts, picks
 * the algorithm from the header and checks the signature with HMAC or an OpenSSL public key; the
 * claims are read after that. The key is filled in before make hands out a pointer to const, so
 * verification only reads shared state. request_token works on its own and does no checking.
 */
#include "platform/auth/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include "platform/json/json.hpp"

namespace velto::auth {
namespace {

// Starting value of `exp` and `nbf`, left in place when the payload lacks the claim. Zero would
// not do, because an `exp` of 0 is a real time that must be refused as expired, not as missing.
constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();

enum class Family { hmac, rsa, ec };

// One accepted `alg`: its family, its digest, and for ES the width of r and s in bytes.
struct Algorithm {
  std::string_view name;
  Family family;
  // Held as a function pointer and called when a signature is checked, so the static table needs
  // no OpenSSL call to be built.
  const EVP_MD* (*digest)();
  bool pss = false;
  // Not derivable from the digest: ES512 uses a 521-bit curve, and 521 bits round up to 66 bytes,
  // not 64.
  std::size_t ec_bytes = 0;
  int ec_bits = 0;
};

// "none" is not among them, so an unsigned token is refused like any unknown algorithm.
const std::array<Algorithm, 12> kAlgorithms{{
    {"HS256", Family::hmac, EVP_sha256},
    {"HS384", Family::hmac, EVP_sha384},
    {"HS512", Family::hmac, EVP_sha512},
    {"RS256", Family::rsa, EVP_sha256},
    {"RS384", Family::rsa, EVP_sha384},
    {"RS512", Family::rsa, EVP_sha512},
    {"PS256", Family::rsa, EVP_sha256, true},
    {"PS384", Family::rsa, EVP_sha384, true},
    {"PS512", Family::rsa, EVP_sha512, true},
    {"ES256", Family::ec, EVP_sha256, false, 32, 256},
    {"ES384", Family::ec, EVP_sha384, false, 48, 384},
    {"ES512", Family::ec, EVP_sha512, false, 66, 521},
}};

// The name must match exactly, including case. The result points into the static table, so it
// stays valid and nobody frees it.
const Algorithm* findAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

// Value 0 to 63 of one digit, or -1 for any other character, which includes the '+', '/' and '='
// of ordinary base64.
int base64urlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url without padding (RFC 7515 §2): any other character, a length that no byte
// count gives, or non-zero bits left over make the text invalid, so each value has one spelling.
std::optional<std::string> decodeBase64url(std::string_view text) {
  // One digit left after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = base64urlDigit(c);
    if (d < 0) return std::nullopt;
    // Old bits fall off the top of `acc`, which does no harm: at most 12 low bits are still
    // pending at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits must be zero. "QQ" gives 16 and 16, so `acc` is 1040: the byte is 1040 >> 4
  // = 65 and the low four bits are 0. "QR" gives 1041, the same byte with a leftover 1, and is
  // refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// This deleter and the three after it let unique_ptr release OpenSSL objects on every return path,
// early refusals included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

bool hmacMatches(const Algorithm& alg, std::string_view secret, std::string_view input,
                 std::string_view signature) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(alg.digest(), secret.data(), static_cast<int>(secret.size()), bytes(input),
            input.size(), mac, &size))
    return false;
  // The length is compared first, so the comparison never reads past a short signature.
  // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not show
  // how much of a guess was right.
  return signature.size() == size && CRYPTO_memcmp(mac, signature.data(), size) == 0;
}

// JWS carries an ECDSA signature as r and s side by side, each the curve's width; OpenSSL
// verifies the DER form.
std::optional<std::string> ecdsaDer(std::string_view raw, std::size_t width) {
  // Both halves must be full width: an ES256 signature is exactly 64 bytes, 32 for r and 32 for s.
  if (raw.size() != 2 * width) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  if (!sig) return std::nullopt;
  BIGNUM* r = BN_bin2bn(bytes(raw), static_cast<int>(width), nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw) + width, static_cast<int>(width), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours and
  // must be freed here; BN_free accepts null, so it does not matter which step failed.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // The first call, with no buffer, only measures the encoding. The second one writes it and moves
  // the pointer it is given, hence the separate `p`.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

bool publicKeyMatches(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
                      std::string_view signature) {
  // Declared outside the block because `signature` is made to view it and is used until the end of
  // the function.
  std::string der;
  if (alg.family == Family::ec) {
    auto converted = ecdsaDer(signature, alg.ec_bytes);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Belongs to `ctx` once EVP_DigestVerifyInit has set it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.digest(), nullptr, key) != 1) return false;
  // Without these settings OpenSSL checks an RSA key with PKCS #1 v1.5 padding, which is right for
  // RS tokens but not for PS ones. The salt must be as long as the digest.
  if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  // Only 1 means a match; a mismatch gives 0 and an error may be negative, so the result must not
  // be used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(input),
                          input.size()) == 1;
}

// The end of the JSON value that starts at `p` (the input is already known to be valid JSON).
std::size_t skipValue(std::string_view s, std::size_t p) {
  int depth = 0;
  for (; p < s.size(); ++p) {
    const char c = s[p];
    if (c == '"') {
      // Runs to the closing quote, stepping over escaped characters, so that brackets and commas
      // inside a string do not count. For `"a,b",1` the value ends at 5, after the quote.
      for (++p; p < s.size() && s[p] != '"'; ++p)
        if (s[p] == '\\') ++p;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing container and ends a bare number or
      // word. It is not consumed, so the caller still sees it.
      if (depth == 0) return p;
      if (--depth == 0) return p + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return p;
    }
    // `c` is still the opening quote while `p` now stands on the closing one, so this ends a
    // string that is a value by itself. Inside a container the scan goes on.
    if (depth == 0 && c == '"') return p + 1;
  }
  return s.size();
}

std::size_t skipSpace(std::string_view s, std::size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  return p;
}

// The strings of an `aud` array (RFC 7519 §4.1.3 allows one string or an array of them). The
// project's reader fills text members only, so the array is cut out here and each item read as a
// text member of its own. Null when the payload's top-level `aud` is not an array of strings.
std::optional<std::vector<std::string>> audienceArray(std::string_view payload) {
  std::optional<std::vector<std::string>> found;
  std::size_t p = skipSpace(payload, 0);
  if (p >= payload.size() || payload[p] != '{') return std::nullopt;
  // Walks the top-level members only: skipValue jumps over nested objects whole, so an `aud`
  // inside one of them is not seen.
  for (p = skipSpace(payload, p + 1); p < payload.size() && payload[p] == '"';) {
    const std::size_t key_end = skipValue(payload, p);
    const std::string_view key = payload.substr(p, key_end - p);
    p = skipSpace(payload, skipSpace(payload, key_end) + 1);  // past the colon
    const std::size_t value_end = skipValue(payload, p);
    if (key == "\"aud\"") {
      if (payload[p] != '[') return std::nullopt;
      std::vector<std::string> items;
      for (std::size_t q = skipSpace(payload, p + 1); q < value_end && payload[q] != ']';) {
        const std::size_t item_end = skipValue(payload, q);
        std::string item;
        // Wrapping the raw item in a small object lets the reader resolve its escapes. An item
        // that it refuses as text makes the whole array count as unusable.
        const std::string wrapped = "{\"a\":" + std::string(payload.substr(q, item_end - q)) + "}";
        const json::Member member[] = {json::TextMember{"a", &item}};
        if (json::read_object(wrapped, json::Mode::frame, member)) return std::nullopt;
        items.push_back(std::move(item));
        q = skipSpace(payload, item_end);
        if (q < value_end && payload[q] == ',') q = skipSpace(payload, q + 1);
      }
      found = std::move(items);
    }
    p = skipSpace(payload, value_end);
    if (p < payload.size() && payload[p] == ',') p = skipSpace(payload, p + 1);
  }
  return found;
}

// Callers pass fixed texts only, which keeps the token's content out of the error; keep it so when
// adding a reason.
ErrorPtr refused(std::string_view why) {
  return make_error("token refused: " + std::string(why));
}

}  // namespace

// Holds either the secrets or `pkey`, as `family` says. The header only declares this type, which
// keeps OpenSSL out of it.
struct Verifier::Key {
  Family family = Family::hmac;
  std::string secret;
  std::string previous_secret;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  bool pss_only = false;  // an RSA-PSS key signs PS tokens only
  int ec_bits = 0;
};

Verifier::Verifier(const VerifierOptions& options)
    : key_(std::make_unique<Key>()),
      audience_(options.audience),
      issuer_(options.issuer),
      leeway_(options.leeway.count()) {}

// Defined here because destroying `key_` needs the complete Key, which the header does not have.
Verifier::~Verifier() = default;

ErrorPtr Verifier::make(const VerifierOptions& options, VerifierPtr& out) {
  const bool hmac = !options.secret.empty();
  const bool pem = !options.public_key_pem.empty();
  // Equal flags mean that both kinds of key were given or neither was.
  if (hmac == pem) return make_error("exactly one of a secret and a public key is needed");
  if (!hmac && !options.previous_secret.empty())
    return make_error("a previous secret needs a secret");
  if (options.leeway.count() < 0) return make_error("the leeway is negative");
  // The constructor is private, so make_shared could not call it. The pointer is to a non-const
  // Verifier until the key is filled in; `out` is set only at the end, so a failure leaves it as
  // it was.
  std::shared_ptr<Verifier> v(new Verifier(options));
  Key& key = *v->key_;
  if (hmac) {
    key.secret = options.secret;
    key.previous_secret = options.previous_secret;
  } else {
    // The BIO reads the option's text in place without copying it, which works because `options`
    // outlives it. If the BIO cannot be made, `pkey` stays null and the check below reports it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(
        options.public_key_pem.data(), static_cast<int>(options.public_key_pem.size())));
    if (bio) key.pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key.pkey) return make_error("not a PEM public key");
    switch (EVP_PKEY_get_base_id(key.pkey.get())) {
      case EVP_PKEY_RSA:
        key.family = Family::rsa;
        break;
      case EVP_PKEY_RSA_PSS:
        key.family = Family::rsa;
        key.pss_only = true;
        break;
      case EVP_PKEY_EC:
        key.family = Family::ec;
        key.ec_bits = EVP_PKEY_get_bits(key.pkey.get());
        if (key.ec_bits != 256 && key.ec_bits != 384 && key.ec_bits != 521)
          return make_error("the EC key is not on P-256, P-384 or P-521");
        break;
      default:
        return make_error("the public key is neither RSA nor EC");
    }
  }
  out = std::move(v);
  return nullptr;
}

ErrorPtr Verifier::verify(std::string_view token, Claims& out) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return verify(token, now.count(), out);
}

// One function of about 70 lines: the checks in the order a token is refused (shape, encoding,
// header, algorithm, signature, then the claims), so that what is refused first reads at a
// glance; each check is a line or two, and the claims are read only once the signature holds.
ErrorPtr Verifier::verify(std::string_view token, std::int64_t now, Claims& out) const {
  if (token.empty()) return refused("no token");
  if (token.size() > kMaxTokenBytes) return refused("the token is too long");
  // Exactly two dots are required. With no first dot, `dot2` takes over npos, so one test covers
  // both missing dots.
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return refused("not a compact JWS");
  // The signature covers the encoded text, not the decoded bytes: for "aa.bb.cc" the dots are at 2
  // and 5 and the signed part is "aa.bb".
  const std::string_view signed_part = token.substr(0, dot2);
  auto header = decodeBase64url(token.substr(0, dot1));
  auto payload = decodeBase64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = decodeBase64url(token.substr(dot2 + 1));
  if (!header || !payload || !signature) return refused("malformed base64url");

  // Stays empty when the header has no `alg`, and an empty name matches no entry in the table.
  std::string alg_name;
  {
    const json::Member members[] = {json::TextMember{"alg", &alg_name}};
    if (header->empty() || header->front() != '{' ||
        json::read_object(*header, json::Mode::frame, members))
      return refused("malformed header");
  }
  // No extension is understood, so a token that makes one critical cannot be accepted. Read as
  // a member, so that an escaped name is found too: any value but null (an array, as it should
  // be, fails the text member) counts.
  {
    std::string crit;
    const json::Member members[] = {json::TextMember{"crit", &crit}};
    if (json::read_object(*header, json::Mode::frame, members) || !crit.empty())
      return refused("critical header");
  }
  const Algorithm* alg = findAlgorithm(alg_name);
  if (!alg) return refused("algorithm not accepted");
  // Only the configured key's family: an HS token checked against a public key's text would be
  // signed with what everyone can read.
  if (alg->family != key_->family || (key_->pss_only && !alg->pss) ||
      (alg->family == Family::ec && alg->ec_bits != key_->ec_bits))
    return refused("algorithm not accepted");
  // The previous secret is tried only when one is set. Otherwise a token signed with an empty key,
  // which anyone can produce, would pass.
  bool good = false;
  if (alg->family == Family::hmac)
    good = hmacMatches(*alg, key_->secret, signed_part, *signature) ||
           (!key_->previous_secret.empty() &&
            hmacMatches(*alg, key_->previous_secret, signed_part, *signature));
  else
    good = publicKeyMatches(*alg, key_->pkey.get(), signed_part, *signature);
  if (!good) return refused("bad signature");

  // Filled locally and moved to `out` at the very end, so a refused token leaves the caller's
  // claims unchanged.
  Claims claims;
  std::string iss;
  std::string aud;
  std::int64_t exp = kAbsent;
  std::int64_t nbf = kAbsent;
  {
    const json::Member members[] = {json::TextMember{"sub", &claims.subject},
                                    json::TextMember{"iss", &iss}, json::IntMember{"exp", &exp},
                                    json::IntMember{"nbf", &nbf}};
    if (payload->empty() || payload->front() != '{' ||
        json::read_object(*payload, json::Mode::frame, members))
      return refused("malformed claims");
  }
  if (claims.subject.empty()) return refused("no subject");
  if (exp == kAbsent) return refused("no expiry");
  // The leeway extends the life of the token: with `exp` 1000 and a leeway of 30 it is accepted at
  // 1029 and refused from 1030, the moment deadline() gives.
  if (now >= exp + leeway_) return refused("expired");
  // Here the leeway works the other way: with `nbf` 1000 and a leeway of 30 the token is accepted
  // from 970. A token without `nbf` skips the check.
  if (nbf != kAbsent && now + leeway_ < nbf) return refused("not yet valid");
  // A token without `iss` leaves the text empty, which cannot equal a configured issuer, so it is
  // refused too.
  if (!issuer_.empty() && iss != issuer_) return refused("wrong issuer");
  if (!audience_.empty()) {
    const json::Member members[] = {json::TextMember{"aud", &aud}};
    bool match = false;
    // Tries `aud` as a single string first. An array fails that reading and goes to audienceArray,
    // where one equal item is enough. A missing `aud` reads as empty and does not match.
    if (!json::read_object(*payload, json::Mode::frame, members)) {
      match = aud == audience_;
    } else if (auto list = audienceArray(*payload)) {
      for (const std::string& a : *list) match = match || a == audience_;
    }
    if (!match) return refused("wrong audience");
  }
  claims.expires = exp;
  out = std::move(claims);
  return nullptr;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex sequence such as "%4"
// or "%zz" is kept as it stands, and '+' is not turned into a space.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 &&
        (lo = hexDigit(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string request_token(std::string_view target, std::string_view authorization) {
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    // Drops a fragment; without a '#', find gives npos and the whole query is kept.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      // The name is compared before any decoding and the first match ends the search, so the query
      // takes precedence over the header. Splitting at '&' before decoding keeps a "%26" inside
      // the token.
      if (pair.substr(0, 6) == "token=") return percentDecoded(pair.substr(6));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!authorization.empty() && space(authorization.front())) authorization.remove_prefix(1);
  while (!authorization.empty() && space(authorization.back())) authorization.remove_suffix(1);
  // Six letters, one blank and at least one more character. The blanks at the end are already
  // gone, so the token found below cannot be empty.
  if (authorization.size() > 7) {
    bool bearer = true;
    // The scheme name is matched in any case. The cast is needed because tolower is undefined for
    // negative char values.
    for (std::size_t i = 0; i < 6; ++i)
      bearer = bearer && std::tolower(static_cast<unsigned char>(authorization[i])) == "bearer"[i];
    if (bearer && space(authorization[6])) {
      authorization.remove_prefix(7);
      while (!authorization.empty() && space(authorization.front())) authorization.remove_prefix(1);
      return std::string(authorization);
    }
  }
  return {};
}

}  // namespace velto::auth
