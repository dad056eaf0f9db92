// SPDX-License-Identifier: GPL-2.0-or-later
// The two sums of the data file: the block sum that closes every tagged section and the image
// checksum in byte 276. Writer and reader (and the companion tool) share them, so a sum that is off
// in any way makes every file unreadable or every damaged file acceptable.
#include "utils/cmosutil/layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Image = std::array<std::uint8_t, layout::kImageSize>;

// The sum field as a section carries it: 8 lower-case hex digits.
std::string sum_field(std::uint32_t sum) {
  char text[16];
  std::snprintf(text, sizeof text, "%8.8lx", static_cast<unsigned long>(sum));
  return text;
}

struct BlockSumCase {
  const char* name;
  Bytes block;
  const char* field;
};

TEST(BlockSum, StartsAtTheLengthAndAddsSignedBytes) {
  const std::vector<BlockSumCase> cases{
      {"empty", {}, "00000000"},
      {"41h 42h", {0x41, 0x42}, "00000085"},             // 2 + 65 + 66
      {"FFh", {0xFF}, "00000000"},                       // 1 - 1
      {"80h", {0x80}, "ffffff81"},                       // 1 - 128
      {"286 zeros", Bytes(286, 0x00), "0000011e"},       // the length alone
      {"7Fh", {0x7F}, "00000080"},                       // the largest positive byte: 1 + 127
      {"256 x 80h", Bytes(256, 0x80), "ffff8100"},       // 256 - 32768, below zero
      {"FFFFh x FFh", Bytes(0xFFFF, 0xFF), "00000000"},  // the longest block, back to zero
      {"FFFFh x 7Fh", Bytes(0xFFFF, 0x7F), "007fff80"},  // 65535 * 128
      {"FFFFh x 80h", Bytes(0xFFFF, 0x80), "ff81007f"},  // 65535 * -127, wrapped to 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t sum = layout::block_sum(c.block);
    EXPECT_EQ(sum_field(sum), c.field);

    // The reader's way, a byte at a time from the length, gives the same sum.
    std::uint32_t stepwise = layout::block_sum_start(static_cast<std::uint16_t>(c.block.size()));
    for (std::uint8_t b : c.block) stepwise = layout::block_sum_add(stepwise, b);
    EXPECT_EQ(stepwise, sum);
  }
}

TEST(BlockSum, DependsOnTheLengthNotOnlyOnTheBytes) {
  // Zero bytes still count through the length: a lost or added zero byte changes the sum.
  EXPECT_NE(layout::block_sum(Bytes(1023, 0)), layout::block_sum(Bytes(1024, 0)));
  // Bytes that cancel out as signed values still leave the length.
  EXPECT_EQ(layout::block_sum(Bytes{0x01, 0xFF}), 2u);
  static_assert(layout::block_sum(std::array<std::uint8_t, 2>{0x41, 0x42}) == 0x85);
}

struct ChecksumCase {
  const char* name;
  std::function<void(Image&)> fill;
  std::uint8_t expected;
};

TEST(ImageChecksum, IsTheWrappingSumOfBytes0To275) {
  const std::vector<ChecksumCase> cases{
      {"all zero", [](Image&) {}, 0x00},
      {"bytes 0-275 all 01h", [](Image& im) { std::fill_n(im.begin(), 276, 0x01); }, 0x14},  // 276 mod 256
      {"bytes 0-275 all FFh", [](Image& im) { std::fill_n(im.begin(), 276, 0xFF); }, 0xEC},  // -276 mod 256
      {"byte 0 only", [](Image& im) { im[0] = 0x5A; }, 0x5A},
      {"byte 275 only", [](Image& im) { im[275] = 0x05; }, 0x05},
      {"80h twice wraps to zero", [](Image& im) { im[0] = im[275] = 0x80; }, 0x00},
      // Byte 276 itself and the boot-sequence bytes 277-308 are outside the sum.
      {"bytes 276-308 set", [](Image& im) { std::fill(im.begin() + 276, im.end(), 0xFF); }, 0x00},
      {"stamp bytes",
       [](Image& im) {
         const std::string level = "2C0105XEU";
         std::copy(level.begin(), level.end(), im.begin() + 256);
         im[266] = 0x03;
         const std::string mark = "TEMBRA2C";
         std::copy(mark.begin(), mark.end(), im.begin() + 267);
         im[275] = 0x05;
       },
       // "2C0105XEU" 22Dh + 03h + "TEMBRA2C" 230h + 05h = 465h
       0x65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image{};
    c.fill(image);
    EXPECT_EQ(layout::image_checksum(image), c.expected);
  }
}

TEST(ImageChecksum, SeesAChangeInAnyCoveredByteButNotInTheBootSequence) {
  Image image{};
  for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(k * 7 + 1);
  const std::uint8_t base = layout::image_checksum(image);
  for (std::size_t k = 0; k < image.size(); ++k) {
    Image changed = image;
    changed[k] = static_cast<std::uint8_t>(changed[k] + 1);
    if (k < 276) {
      EXPECT_EQ(layout::image_checksum(changed), static_cast<std::uint8_t>(base + 1)) << "byte " << k;
    } else {
      EXPECT_EQ(layout::image_checksum(changed), base) << "byte " << k;
    }
  }
}

}  // namespace
