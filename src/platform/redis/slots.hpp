#pragma once
// Where a command goes in a Redis Cluster: the hash slot of a key (CRC16 of the key, or of its
// hash tag), and which word of a command is its key. No I/O.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::redis {

inline constexpr std::uint16_t kSlotCount = 16384;

// CRC16-CCITT (XMODEM: polynomial 0x1021, initial value 0), as the cluster hashes keys.
std::uint16_t crc16(std::string_view data);

// The slot of `key`: of the text between the first "{" and the next "}" when that text is not
// empty, so that keys sharing a tag share a slot; otherwise of the whole key.
std::uint16_t key_slot(std::string_view key);

// Word `index` (0: the command's name) of a command in its wire form; nullopt when it has fewer
// words or is not an array of bulk strings.
std::optional<std::string_view> command_word(std::string_view encoded, std::size_t index);

// The slot a command must run in, found by its key: word 1 for the single-key commands this
// system sends (GET, SET, the hash, set and expiry commands, DEL, EXISTS, HSCAN, SSCAN, SPUBLISH
// and the like), the first key of EVAL and EVALSHA (after their key count). Nullopt for the
// commands without a key (PING, PUBLISH, CLUSTER …), which any master answers, and for EVAL
// without keys.
std::optional<std::uint16_t> command_slot(std::string_view encoded);

}  // namespace velto::redis
