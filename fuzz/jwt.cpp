// Fuzzes the token verifier. The input is either a token as it comes (first byte even), or a
// header and claims in JSON separated by a line feed, which this target encodes and signs with
// the verifier's secret, so that the claims reader and the audience list are reached too. A token
// signed here that verifies must carry a non-empty subject.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/auth/jwt.hpp"

namespace {

using namespace velto;

std::string base64url(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kDigits[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kDigits[(acc << (6 - bits)) & 63]);
  return out;
}

const auth::Verifier& verifier() {
  static const auth::VerifierPtr v = [] {
    auth::VerifierPtr made;
    if (auth::Verifier::make({.secret = "fuzz", .audience = "velto", .issuer = "iss"}, made))
      std::abort();
    return made;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auth::Claims claims;
  if ((data[0] & 1) == 0) {
    verifier().verify(input, 0, claims);
    return 0;
  }
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  const std::string signing_input =
      base64url(input.substr(0, lf)) + "." + base64url(input.substr(lf + 1));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), "fuzz", 4, reinterpret_cast<const unsigned char*>(signing_input.data()),
       signing_input.size(), mac, &mac_size);
  const std::string token =
      signing_input + "." +
      base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
  if (!verifier().verify(token, 0, claims) && claims.subject.empty()) std::abort();
  return 0;
}
