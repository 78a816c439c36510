#include "platform/keys/key_set.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace velto::keys {

KeySet::KeySet(const std::vector<std::string>& keys) {
  digests_.reserve(keys.size());
  for (const std::string& key : keys) digests_.push_back(digest(key));
}

bool KeySet::contains(std::string_view presented) const {
  const Digest candidate = digest(presented);
  // No early return: the time is the same whether the first key matched, a later one or none.
  int matched = 0;
  for (const Digest& d : digests_)
    matched |= CRYPTO_memcmp(d.data(), candidate.data(), d.size()) == 0;
  return matched != 0;
}

KeySet::Digest KeySet::digest(std::string_view text) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

}  // namespace velto::keys
