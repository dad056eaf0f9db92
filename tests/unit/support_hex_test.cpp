// SPDX-License-Identifier: GPL-2.0-or-later
// Hex text: the fixed-width writers and the strict reader shared by the program, the simulated
// machine and the tool.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/hex.h"

namespace {

TEST(HexText, WritesFixedWidthLowerCaseDigits) {
  EXPECT_EQ(support::hex2(0x0F), "0f");
  EXPECT_EQ(support::hex4(0xBEEF), "beef");
  EXPECT_EQ(support::hex8(0x376), "00000376");
  const std::vector<std::uint8_t> bytes{0x40, 0x00, 0xF0};
  EXPECT_EQ(support::hex_bytes(bytes), "4000f0");
  EXPECT_EQ(support::hex_bytes({}), "");
  std::string out = "x";
  support::append_hex(out, 0x12345, 3);  // only the low digits
  EXPECT_EQ(out, "x345");
}

// Every byte value at every place of runs of each length around the sixteen bytes that the
// writer takes at a time.
TEST(HexText, WritesEveryByteAsItsPairOfDigits) {
  const char* digits = "0123456789abcdef";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (unsigned start = 0; start < 256; start += n == 0 ? 256 : n) {
      std::string want;
      for (std::size_t k = 0; k < n; ++k) {
        bytes[k] = static_cast<std::uint8_t>(start + k * 7);
        want += digits[bytes[k] >> 4];
        want += digits[bytes[k] & 0xF];
      }
      ASSERT_EQ(support::hex_bytes(bytes), want) << n << " bytes from " << start;
    }
  }
}

TEST(HexText, ReadsOnlyWholeFieldsOfHexDigits) {
  struct Case {
    const char* text;
    std::size_t max;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"1a2B", 4, 0x1A2B},       {"ffffffff", 8, 0xFFFFFFFF}, {"0", 8, 0},
      {"", 8, std::nullopt},     {"12345", 4, std::nullopt},  {"123456789", 9, std::nullopt},
      {"12g4", 4, std::nullopt}, {" 12", 8, std::nullopt},    {"0x12", 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::parse_hex(c.text, c.max), c.value);
  }
  EXPECT_EQ(support::parse_hex(std::string_view("1\0", 2), 2), std::nullopt);
}

}  // namespace
