// SPDX-License-Identifier: GPL-2.0-or-later
// Hexadecimal text: fixed-width lower-case digits written, and digits read back. Each name has one
// meaning everywhere: hex2, hex4 and hex8 are that many digits, without prefix or suffix.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// The sixteen digits, lower case.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// "00" to "ff": the two lower-case digits of every byte, byte b's at 2 * b. For writers that put
// hex straight into a buffer (a machine file's memories, trace events).
inline constexpr auto kHexPairs = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kHexDigits[b >> 4];
    t[2 * b + 1] = kHexDigits[b & 0xF];
  }
  return t;
}();

// Writes two digits a byte at `out` (room for 2 * bytes.size()); returns the end. Sixteen bytes at
// a time as a vector of the compiler's (a machine file's memories run to hundreds of kilobytes).
inline char* put_hex_bytes(char* out, std::span<const std::uint8_t> bytes) {
  using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= bytes.size(); i += 16) {
    Bytes16 x;
    std::memcpy(&x, bytes.data() + i, 16);
    const Bytes16 high = x >> 4, low = x & 0x0F;
    // A digit's character: '0' and its value, and 'a' - '0' - 10 more past 9.
    const Bytes16 h = high + '0' + (std::bit_cast<Bytes16>(high > 9) & ('a' - '0' - 10));
    const Bytes16 l = low + '0' + (std::bit_cast<Bytes16>(low > 9) & ('a' - '0' - 10));
    const Bytes16 first =
        __builtin_shufflevector(h, l, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Bytes16 second =
        __builtin_shufflevector(h, l, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(out, &first, 16);
    std::memcpy(out + 16, &second, 16);
    out += 32;
  }
  for (const std::uint8_t b : bytes.subspan(i)) {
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
// Inline: a trace's registers are read six at a time for each of its events.
inline std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t max_digits = 8) {
  if (text.empty() || text.size() > max_digits || max_digits > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace support
