// SPDX-License-Identifier: GPL-2.0-or-later
// The data file's layout: the 309-byte configuration image that heads it, the four tagged sections
// after it, and the two sums that protect them. The program and the companion tool share these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace layout {

// Program identity: the creator mark is the program name followed by the required BIOS build.
inline constexpr std::string_view kProgramName = "TEMBRA";
inline constexpr std::string_view kBuildId = "2C";
inline constexpr int kVersion = 5;

// The configuration image.
inline constexpr std::size_t kImageSize = 309;
inline constexpr std::size_t kCmosFirst = 0x10;  // image byte n holds CMOS address n, 10h-FFh
inline constexpr std::size_t kCmosCount = 240;
inline constexpr std::size_t kLevelAt = 256;  // BIOS level, 9 characters zero-padded, then a zero
inline constexpr std::size_t kLevelLen = 10;
inline constexpr std::size_t kBuildIdLen = 2;  // the level's first two characters
inline constexpr std::size_t kConst03At = 266;
inline constexpr std::uint8_t kConst03 = 0x03;
inline constexpr std::size_t kMarkAt = 267;  // creator mark, 8 characters, no terminator
inline constexpr std::size_t kMarkLen = 8;
inline constexpr std::size_t kConst05At = 275;
inline constexpr std::uint8_t kConst05 = 0x05;
inline constexpr std::size_t kChecksumAt = 276;  // 8-bit sum of image bytes 0-275
inline constexpr std::size_t kBootSeqAt = 277;   // boot-sequence bytes, outside the checksum
inline constexpr std::size_t kBootSeqLen = 32;
static_assert(kBootSeqAt + kBootSeqLen == kImageSize);
static_assert(kCmosFirst + kCmosCount == kLevelAt);

// The 8-bit wrap-around sum of image bytes 0-275.
constexpr std::uint8_t image_checksum(std::span<const std::uint8_t, kImageSize> image) {
  std::uint8_t sum = 0;
  for (std::size_t k = 0; k < kChecksumAt; ++k) sum = static_cast<std::uint8_t>(sum + image[k]);
  return sum;
}

// Sections: begin tag, 4 hex digits of length, the block, 8 hex digits of block sum, end tag.
inline constexpr std::size_t kTagLen = 8;
inline constexpr std::size_t kLengthDigits = 4;
inline constexpr std::size_t kSumDigits = 8;
inline constexpr std::size_t kSectionOverhead = 2 * kTagLen + kLengthDigits + kSumDigits;
static_assert(kSectionOverhead == 28);

enum Section : std::size_t { kEEPROM, kVPD, kBDA, kEBDA, kSectionCount };

struct SectionTags {
  std::string_view name;
  std::string_view begin;
  std::string_view end;
};

inline constexpr std::array<SectionTags, kSectionCount> kSections{{
    {"EEPROM", "EEPROM_B", "EEPROM_E"},
    {"VPD", "VPD_B   ", "VPD_E   "},
    {"BDA", "BDA_B   ", "BDA_E   "},
    {"EBDA", "EBDA_B  ", "EBDA_E  "},
}};

// The largest EEPROM block an update can hold: beyond it the paragraph count does not fit 16 bits.
inline constexpr std::uint16_t kMaxBlock = 0xFFF0;

// The block sum starts at the block length; each byte is added as a signed 8-bit value; 32 bits.
constexpr std::uint32_t block_sum_start(std::uint16_t length) {
  return length;
}
constexpr std::uint32_t block_sum_add(std::uint32_t sum, std::uint8_t byte) {
  return sum + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
}
// A run of bytes added in turn: the hot loop of a capture and of an update, two bytes a test.
constexpr std::uint32_t block_sum_add(std::uint32_t sum, std::span<const std::uint8_t> run) {
  const std::uint8_t* p = run.data();
  const std::uint8_t* const end = p + run.size();
  for (; end - p >= 2; p += 2) sum = block_sum_add(block_sum_add(sum, p[0]), p[1]);
  if (p != end) sum = block_sum_add(sum, *p);
  return sum;
}
constexpr std::uint32_t block_sum(std::span<const std::uint8_t> block) {
  return block_sum_add(block_sum_start(static_cast<std::uint16_t>(block.size())), block);
}

}  // namespace layout
