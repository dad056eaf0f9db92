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
