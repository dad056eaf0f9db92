// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration image as the tool shows it, and the update's own reading of a data file.
#pragma once

#include <array>
#include <cstdio>

#include "tools/fields.h"
#include "tools/tool.h"
#include "utils/cmosutil/datafile.h"

namespace tool {

using Image = std::array<std::uint8_t, layout::kImageSize>;

// The program's creator mark, "TEMBRA2C".
std::array<char, layout::kMarkLen> creator_mark();

// What an update reads back from a data file (read_back): the image and the EEPROM section.
struct UpdateReading {
  Image image{};
  cmosutil::ReadBack rb;
};
UpdateReading read_as_update(std::FILE* fp);
UpdateReading read_as_update(const Bytes& file);

// The image's CMOS bytes by address (10h-FFh held).
CmosView image_cmos(const Image& image);

// The identification bytes and the checksum; `sum` is the sum recomputed over bytes 0-275.
std::string image_text(const Image& image, std::uint8_t sum);
Json image_json(const Image& image, std::uint8_t sum);

// The image's 10-byte level field as an update compares it.
std::array<char, layout::kLevelLen> level_field(const Image& image);

// "sound", "corrupt", "foreign", "wrong_level", "wrong_build_id".
const char* verdict_key(cmosutil::Verdict v);

}  // namespace tool
