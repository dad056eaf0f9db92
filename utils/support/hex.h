// Hexadecimal text: fixed-width lower-case digits written, and digits read back. Each name has one
// meaning everywhere: hex2, hex4 and hex8 are that many digits, without prefix or suffix.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace support {

// Appends the low `digits` (1 to 8) hex digits of v to out.
void append_hex(std::string& out, std::uint32_t v, int digits);

std::string hex2(std::uint8_t v);   // "4f"
std::string hex4(std::uint16_t v);  // "02e0"
std::string hex8(std::uint32_t v);  // "00000376"
// Two digits a byte, no separators: "4000f0".
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// "00" to "ff": the two lower-case digits of every byte, byte b's at 2 * b. For writers that put
// hex straight into a buffer (a machine file's memories, trace events).
inline constexpr auto kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 0xF];
  }
  return t;
}();

// Writes two digits a byte at `out` (room for 2 * bytes.size()); returns the end.
inline char* put_hex_bytes(char* out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    out[0] = kHexPairs[2 * b];
    out[1] = kHexPairs[2 * b + 1];
    out += 2;
  }
  return out;
}

// Each character's value as a hex digit, or -1.
inline constexpr auto kDigitValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::int8_t>(10 + c);
    t['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

// A character's value as a hex digit (either case), or -1. Inline: machine files hold hundreds of
// kilobytes of hex.
inline int hex_digit(char c) {
  return kDigitValue[static_cast<unsigned char>(c)];
}

// 1 to `max_digits` hex digits (either case) and nothing else, as a number; no value otherwise.
std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t max_digits = 8);

}  // namespace support
