// SPDX-License-Identifier: GPL-2.0-or-later
// The whole data file, laid out: the image and all four tagged sections, each field where it was
// found, and every way in which the file departs from what a capture writes. The update reads only
// the image and the EEPROM section (read_back in datafile.h); this reading goes through all of it,
// for the companion tool's inspection. Both rest on the same layout (layout.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/files.h"
#include "utils/cmosutil/layout.h"

namespace tool {

// One tagged section as found in the file.
struct SectionRead {
  layout::Section which = layout::kEEPROM;
  std::size_t offset = 0;                   // file offset of the begin tag
  std::string begin_tag;                    // the bytes found there (fewer when the file ends)
  std::optional<std::uint16_t> length;      // absent: the field is not 4 hex digits
  std::size_t block_offset = 0;             // file offset of the block
  std::vector<std::uint8_t> block;          // the block's bytes that the file holds
  std::optional<std::uint32_t> stored_sum;  // absent: the field is not 8 hex digits
  std::uint32_t computed_sum = 0;           // the block sum of the bytes held
  std::string end_tag;
  bool complete = false;  // every field present, whatever its value

  bool begin_tag_ok() const { return begin_tag == layout::kSections[which].begin; }
  bool end_tag_ok() const { return end_tag == layout::kSections[which].end; }
  bool block_complete() const { return length && block.size() == *length; }
  bool sum_ok() const { return block_complete() && stored_sum && *stored_sum == computed_sum; }
};

// What a whole reading of a data file found.
struct DataFileLayout {
  std::size_t size = 0;                                  // the file's length in bytes
  std::array<std::uint8_t, layout::kImageSize> image{};  // bytes past the file's end read as FFh
  std::size_t image_held = 0;                            // image bytes the file actually holds
  std::uint8_t image_sum = 0;                            // the sum recomputed over bytes 0-275
  std::vector<SectionRead> sections;  // in file order; ends early at a section that cannot be followed
  std::size_t end = 0;                // file offset after the last section that was followed
  std::size_t trailing = 0;           // bytes after the EBDA section (0 when it was not reached)
};

DataFileLayout read_layout(std::span<const std::uint8_t> file);

// A way in which a file departs from what a capture writes.
struct Fault {
  std::string kind;    // a stable key: image_short, image_checksum, zero_area, build_id, level_end,
                       // constant_03, constant_05, creator_mark, begin_tag, length_field,
                       // block_too_long, block_short, sum_field, block_sum, end_tag, trailing_bytes
  std::size_t offset;  // the file offset of the faulty field
  std::string where;   // "image byte 276", "EEPROM section at 309: block sum"
  std::string what;    // what is wrong there, in a sentence without a full stop
};

std::vector<Fault> find_faults(const DataFileLayout& file);

// Bytes shown as text, uncut, as support::printable writes them: printable ASCII as it is, any
// other byte as \xNN. support::quoted() puts them between quotes.
std::string printable(std::span<const std::uint8_t> bytes);
std::string printable(std::string_view text);

// The BIOS level text of an image's level field: its characters up to the first zero byte.
std::string level_text(std::span<const std::uint8_t, layout::kImageSize> image);

}  // namespace tool
