#pragma once
// Connection tokens: a compact JWS (RFC 7515) carrying JWT claims (RFC 7519), checked against
// the keys of one family. The signatures are OpenSSL's; this part only frames and parses.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace velto::auth {

// A token longer than this is refused unread: it comes in a request line or header, and an
// honest one is a few hundred bytes.
inline constexpr std::size_t kMaxTokenBytes = 8192;

// The keys and the claims a token must satisfy. Either the secrets (HS256/384/512) or the public
// key (RS/PS/ES, an RSA or EC key in PEM) are given, never both.
struct VerifierOptions {
  std::string secret;
  std::string previous_secret;  // also accepted while a secret is being rotated
  std::string public_key_pem;
  std::string audience;             // when set, `aud` (a string or an array of them) must hold it
  std::string issuer;               // when set, `iss` must equal it
  std::chrono::seconds leeway{30};  // clock skew allowed on `exp` and `nbf`
};

// What a valid token says.
struct Claims {
  std::string subject;     // `sub`, never empty
  std::int64_t expires{};  // `exp`, seconds since the epoch
};

class Verifier;
using VerifierPtr = std::shared_ptr<const Verifier>;

// Checks tokens; immutable once made, so any thread may use it.
class Verifier {
 public:
  // Fails when neither or both kinds of key are given, or the PEM is not an RSA or EC public key.
  static ErrorPtr make(const VerifierOptions& options, VerifierPtr& out);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Null when `token` is valid at `now` (seconds since the epoch), with its claims in `out`;
  // otherwise why not. The reason never quotes the token.
  ErrorPtr verify(std::string_view token, std::int64_t now, Claims& out) const;
  // The same at the system clock's time.
  ErrorPtr verify(std::string_view token, Claims& out) const;

  // The moment from which a token that expires at `expires` is no longer accepted.
  std::int64_t deadline(std::int64_t expires) const { return expires + leeway_; }

 private:
  struct Key;
  explicit Verifier(const VerifierOptions& options);

  std::unique_ptr<Key> key_;
  std::string audience_;
  std::string issuer_;
  std::int64_t leeway_;
};

// The token of an upgrade request: the `token` query parameter of `target` (percent-decoded),
// else the `Authorization: Bearer` value; empty when there is none.
std::string request_token(std::string_view target, std::string_view authorization);

}  // namespace velto::auth
