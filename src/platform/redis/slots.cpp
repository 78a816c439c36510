/*
 * Works out the cluster slot of a command from its encoded bytes. The words are found by stepping
 * over the length prefixes, the command's name decides which word is the key, and the key or its
 * tag is hashed and reduced to a slot. Words are returned as views into the caller's buffer, so
 * they are valid only as long as it is. Malformed or keyless input gives nullopt, not an error.
 */
#include "platform/redis/slots.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

namespace velto::redis {

namespace {

// Entry i is the CRC of the single byte i. For i = 1, seven shifts take 0x0100 to 0x8000, and the
// eighth drops the top bit and applies the polynomial, giving 0x1021.
constexpr std::array<std::uint16_t, 256> crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrc16 = crc16_table();

// The commands whose key is their second word. Any command not listed here and not a script is
// sent to any master; a keyed command missing from this list would then meet a MOVED reply and
// still reach its slot's owner, one round trip later.
constexpr std::array<std::string_view, 31> kKeyAtOne = {
    "append",    "decr",     "decrby",   "del",     "exists",  "expire", "get",   "getdel",
    "hdel",      "hexists",  "hget",     "hgetall", "hincrby", "hlen",   "hmget", "hscan",
    "hset",      "incr",     "incrby",   "pexpire", "pttl",    "sadd",   "scard", "set",
    "sismember", "smembers", "spublish", "srem",    "sscan",   "ttl",    "unlink"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads "<marker><number>\r\n" at `pos`, moving past it.
std::optional<std::size_t> read_length(std::string_view s, std::size_t& pos, char marker) {
  if (pos >= s.size() || s[pos] != marker) return std::nullopt;
  const std::size_t end = s.find("\r\n", pos);
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data() + pos + 1, s.data() + end, n);
  // The digits must reach exactly to the line end, so "$\r\n", "$-1\r\n" and "$3x\r\n" are all
  // rejected. `pos` moves only on success.
  if (ec != std::errc() || ptr != s.data() + end) return std::nullopt;
  pos = end + 2;
  return n;
}

}  // namespace

// Consumes a byte per step: for bytes 01 00 the first gives 0x1021, then entry 0x10 (0x1231) is
// combined with 0x2100 to give 0x3331.
std::uint16_t crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char c : data)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

// Only the first "{" counts: "x{}{y}" has an empty first tag and is hashed whole, while "{u1}.a"
// and "{u1}.b" both hash "u1".
std::uint16_t key_slot(std::string_view key) {
  if (const std::size_t open = key.find('{'); open != std::string_view::npos)
    if (const std::size_t close = key.find('}', open + 1);
        close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  return crc16(key) % kSlotCount;
}

// In "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", word 1 is reached by reading the count (to 4), the first
// length (to 8), skipping "GET" and its line end (to 13) and reading the next length (to 17).
std::optional<std::string_view> command_word(std::string_view encoded, std::size_t index) {
  std::size_t pos = 0;
  const std::optional<std::size_t> words = read_length(encoded, pos, '*');
  if (!words || index >= *words) return std::nullopt;
  for (std::size_t i = 0;; ++i) {
    const std::optional<std::size_t> len = read_length(encoded, pos, '$');
    if (!len || pos + *len + 2 > encoded.size()) return std::nullopt;
    if (i == index) return encoded.substr(pos, *len);
    pos += *len + 2;
  }
}

std::optional<std::uint16_t> command_slot(std::string_view encoded) {
  const std::optional<std::string_view> name = command_word(encoded, 0);
  // The longest listed name has nine letters, so a longer word is turned away before lower()
  // copies it.
  if (!name || name->size() > 16) return std::nullopt;
  const std::string command = lower(*name);
  std::size_t key_at = 1;
  if (command == "eval" || command == "evalsha") {
    // The words are EVAL, script, key count, first key. Only that first key picks the slot.
    const std::optional<std::string_view> keys = command_word(encoded, 2);
    if (!keys || *keys == "0") return std::nullopt;
    key_at = 3;
  } else if (std::find(kKeyAtOne.begin(), kKeyAtOne.end(), command) == kKeyAtOne.end()) {
    return std::nullopt;
  }
  const std::optional<std::string_view> key = command_word(encoded, key_at);
  // A listed command sent without its key is treated like a keyless one.
  if (!key) return std::nullopt;
  return key_slot(*key);
}

}  // namespace velto::redis
