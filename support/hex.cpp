// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/hex.h"

#include <array>

namespace support {
namespace {

std::string fixed(std::uint32_t v, int digits) {
  std::string s;
  append_hex(s, v, digits);
  return s;
}

}  // namespace

void append_hex(std::string& out, std::uint32_t v, int digits) {
  char text[8];
  for (int i = 0; i < digits; ++i) text[digits - 1 - i] = kHexDigits[(v >> (4 * i)) & 0xF];
  out.append(text, static_cast<std::size_t>(digits));
}

// Written digit by digit: tables of machine state call these thousands of times.
std::string hex2(std::uint8_t v) {
  return {kHexDigits[v >> 4], kHexDigits[v & 0xF]};
}
std::string hex4(std::uint16_t v) {
  return fixed(v, 4);
}
std::string hex8(std::uint32_t v) {
  return fixed(v, 8);
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string s(2 * bytes.size(), '0');
  put_hex_bytes(s.data(), bytes);
  return s;
}

}  // namespace support
