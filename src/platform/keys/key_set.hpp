#pragma once
// A set of secret keys (API keys, say) that a presented key is checked against without the
// time taken telling which key came closest, how much of it matched, or how long it is.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velto::keys {

class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(const std::vector<std::string>& keys);

  bool empty() const { return digests_.empty(); }
  // True when `presented` is one of the keys. Every key is compared, whichever matches.
  bool contains(std::string_view presented) const;

 private:
  // Keys are kept as their SHA-256 digests: equal-length values that CRYPTO_memcmp can compare
  // in constant time, so neither a key's length nor its text shapes the comparison.
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view text);

  std::vector<Digest> digests_;
};

}  // namespace velto::keys
