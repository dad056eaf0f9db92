// SPDX-License-Identifier: GPL-2.0-or-later
// The data file: its stream, reading back what an update needs, and the three
// checks that a file must pass before it is applied. The companion tool uses the same reading and
// the same checks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "firmware/data_stream.h"
#include "utils/cmosutil/layout.h"

namespace cmosutil {

using firmware::DataStream;

// What an update reads back from a data file: the image, then the EEPROM section's length, block
// and stored sum. Nothing after the EEPROM block sum is read.
struct ReadBack {
  std::size_t image_held = 0;    // image bytes the file holds; fewer than the image: corrupt
  std::uint8_t checksum2 = 0;    // image sum recomputed over bytes 0-275
  std::uint16_t length = 0;      // EEPROM block length as stored ("%4x")
  bool too_long = false;         // a length beyond the largest block: read no further
  std::uint32_t block_sum = 0;   // EEPROM block sum recomputed
  std::uint32_t stored_sum = 0;  // EEPROM block sum as stored ("%8lx")
};

// Where the EEPROM block of an update goes: its length first (never 0), then its bytes in order, a
// run at a time.
class BlockSink {
 public:
  virtual void reserve(std::uint16_t length) = 0;
  virtual void store(std::span<const std::uint8_t> run) = 0;

 protected:
  ~BlockSink() = default;
};

// Reads the image into `image` (a read past the end stores FFh) and the EEPROM section.
ReadBack read_back(std::FILE* fp, std::span<std::uint8_t, layout::kImageSize> image, BlockSink& block);

// The verdict of the three checks, in their order: integrity, creator, level.
enum class Verdict {
  sound,
  corrupt,         // a stored sum does not match the data read back, or the image is cut short
  foreign,         // the creator mark is not this program's
  wrong_level,     // the BIOS level differs (whole level)
  wrong_build_id,  // the build identifier differs (level option)
};

struct Judgement {
  Verdict verdict = Verdict::sound;
  std::size_t at = 0;  // the image offset of the first differing byte, for foreign and level faults
};

Judgement judge(const ReadBack& rb, std::span<const std::uint8_t, layout::kImageSize> image,
                std::span<const char, layout::kMarkLen> prog_name,
                std::span<const char, layout::kLevelLen> build_level, bool level_option);

// The exit code an update ends with for a verdict.
int exit_code(Verdict v);

}  // namespace cmosutil
