// SPDX-License-Identifier: GPL-2.0-or-later
// The whole data file, laid out and judged against what a capture writes.
#include "tools/sections.h"

#include <algorithm>
#include <cstdio>

#include "support/files.h"
#include "support/hex.h"

namespace tool {
namespace {

using namespace layout;

// A fixed-width hex field: exactly `digits` hex digits of either case, or nothing.
std::optional<std::uint32_t> hex_field(std::span<const std::uint8_t> file, std::size_t at,
                                       std::size_t digits) {
  if (at + digits > file.size()) return std::nullopt;
  return support::parse_hex({reinterpret_cast<const char*>(file.data() + at), digits}, digits);
}

// A byte named in a sentence: "4fh".
std::string hexh2(std::uint8_t v) {
  return support::hex2(v) + "h";
}

std::string take(std::span<const std::uint8_t> file, std::size_t at, std::size_t n) {
  if (at >= file.size()) return {};
  n = std::min(n, file.size() - at);
  return std::string(reinterpret_cast<const char*>(file.data() + at), n);
}

// Reads one section from `at`; `complete` tells whether the next one can be looked for after it.
SectionRead read_section(std::span<const std::uint8_t> file, Section which, std::size_t at) {
  SectionRead s;
  s.which = which;
  s.offset = at;
  s.begin_tag = take(file, at, kTagLen);
  if (s.begin_tag.size() < kTagLen) return s;

  const auto length = hex_field(file, at + kTagLen, kLengthDigits);
  if (!length) return s;
  s.length = static_cast<std::uint16_t>(*length);

  s.block_offset = at + kTagLen + kLengthDigits;
  const std::size_t held =
      std::min<std::size_t>(*s.length, file.size() - std::min(file.size(), s.block_offset));
  s.block.assign(file.begin() + static_cast<std::ptrdiff_t>(s.block_offset),
                 file.begin() + static_cast<std::ptrdiff_t>(s.block_offset + held));
  s.computed_sum = block_sum_start(*s.length);
  for (std::uint8_t b : s.block) s.computed_sum = block_sum_add(s.computed_sum, b);
  if (held < *s.length) return s;

  const std::size_t sum_at = s.block_offset + *s.length;
  s.stored_sum = hex_field(file, sum_at, kSumDigits);
  if (!s.stored_sum) return s;
  s.end_tag = take(file, sum_at + kSumDigits, kTagLen);
  s.complete = s.end_tag.size() == kTagLen;
  return s;
}

}  // namespace

DataFileLayout read_layout(std::span<const std::uint8_t> file) {
  DataFileLayout out;
  out.size = file.size();
  out.image_held = std::min(file.size(), kImageSize);
  std::fill(out.image.begin(), out.image.end(), 0xFF);
  std::copy_n(file.begin(), out.image_held, out.image.begin());
  out.image_sum = image_checksum(out.image);

  std::size_t at = kImageSize;
  out.end = out.image_held;
  for (std::size_t k = 0; k < kSectionCount && at < file.size(); ++k) {
    SectionRead s = read_section(file, static_cast<Section>(k), at);
    const bool go_on = s.complete;
    if (go_on) {
      at = s.block_offset + *s.length + kSumDigits + kTagLen;
      out.end = at;
    }
    out.sections.push_back(std::move(s));
    if (!go_on) break;
  }
  if (out.sections.size() == kSectionCount && out.sections.back().complete)
    out.trailing = file.size() - out.end;
  return out;
}

std::vector<Fault> find_faults(const DataFileLayout& f) {
  std::vector<Fault> faults;
  const auto& img = f.image;
  const auto image_byte = [](std::size_t n) { return "image byte " + std::to_string(n); };
  const auto image_bytes = [](std::size_t first, std::size_t count) {
    return "image bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1);
  };

  if (f.image_held < kImageSize) {
    faults.push_back({"image_short", f.image_held, image_byte(f.image_held),
                      "the file ends after " + std::to_string(f.image_held) + " of the image's " +
                          std::to_string(kImageSize) + " bytes; an update reads the missing ones as ffh"});
  }

  // The zero area and the stamp, as a capture writes them.
  for (std::size_t k = 0; k < kCmosFirst; ++k) {
    if (img[k] != 0) {
      faults.push_back(
          {"zero_area", k, image_bytes(0, kCmosFirst),
           "byte " + std::to_string(k) + " is " + hexh2(img[k]) + " where a capture writes zeros"});
      break;
    }
  }
  // The program runs only on machines of its own build, in either letter case, so a capture's
  // level always begins with it.
  const auto fold = [](std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
  };
  for (std::size_t k = 0; k < kBuildIdLen; ++k) {
    if (fold(img[kLevelAt + k]) != fold(static_cast<std::uint8_t>(kBuildId[k]))) {
      faults.push_back(
          {"build_id", kLevelAt, image_bytes(kLevelAt, kBuildIdLen),
           "the BIOS level begins with " +
               support::quoted(std::string_view(reinterpret_cast<const char*>(&img[kLevelAt]), kBuildIdLen)) +
               ", not with the build " + support::quoted(kBuildId) + " that the program runs on"});
      break;
    }
  }
  if (img[kLevelAt + kLevelLen - 1] != 0) {
    faults.push_back(
        {"level_end", kLevelAt + kLevelLen - 1, image_byte(kLevelAt + kLevelLen - 1),
         "the BIOS level field ends in " + hexh2(img[kLevelAt + kLevelLen - 1]) + ", not in a zero byte"});
  }
  if (img[kConst03At] != kConst03) {
    faults.push_back({"constant_03", kConst03At, image_byte(kConst03At),
                      "holds " + hexh2(img[kConst03At]) + " where a capture writes " + hexh2(kConst03)});
  }
  const std::string mark = std::string(kProgramName) + std::string(kBuildId);
  for (std::size_t k = 0; k < kMarkLen; ++k) {
    if (img[kMarkAt + k] != static_cast<std::uint8_t>(mark[k])) {
      faults.push_back(
          {"creator_mark", kMarkAt + k, image_bytes(kMarkAt, kMarkLen),
           "the creator mark " +
               support::quoted(std::string_view(reinterpret_cast<const char*>(&img[kMarkAt]), kMarkLen)) +
               " is not this program's " + support::quoted(mark) + " (first difference at byte " +
               std::to_string(kMarkAt + k) + ")"});
      break;
    }
  }
  if (img[kConst05At] != kConst05) {
    faults.push_back({"constant_05", kConst05At, image_byte(kConst05At),
                      "holds " + hexh2(img[kConst05At]) + " where a capture writes " + hexh2(kConst05)});
  }
  if (img[kChecksumAt] != f.image_sum) {
    faults.push_back({"image_checksum", kChecksumAt, image_byte(kChecksumAt),
                      "the image checksum does not match bytes 0-275"});
  }

  // The sections, as far as they could be followed.
  for (const SectionRead& s : f.sections) {
    const auto& tags = kSections[s.which];
    const std::string where = std::string(tags.name) + " section at " + std::to_string(s.offset);
    if (s.begin_tag.size() < kTagLen) {
      faults.push_back({"begin_tag", s.offset, where + ": begin tag",
                        "the file ends inside the begin tag; expected " + support::quoted(tags.begin)});
      break;
    }
    if (!s.begin_tag_ok()) {
      faults.push_back(
          {"begin_tag", s.offset, where + ": begin tag",
           "found " + support::quoted(s.begin_tag) + ", expected " + support::quoted(tags.begin)});
    }
    if (!s.length) {
      faults.push_back({"length_field", s.offset + kTagLen, where + ": length",
                        "not 4 hex digits; the rest of the file cannot be followed"});
      break;
    }
    if (s.which == kEEPROM && *s.length > kMaxBlock) {
      faults.push_back({"block_too_long", s.offset + kTagLen, where + ": length",
                        "the block length " + support::hex4(*s.length) +
                            "h is beyond the largest an update can hold (" + support::hex4(kMaxBlock) +
                            "h)"});
    }
    if (!s.block_complete()) {
      faults.push_back({"block_short", s.block_offset, where + ": block",
                        "the file ends after " + std::to_string(s.block.size()) + " of the block's " +
                            std::to_string(*s.length) + " bytes"});
      break;
    }
    const std::size_t sum_at = s.block_offset + *s.length;
    if (!s.stored_sum) {
      faults.push_back({"sum_field", sum_at, where + ": block sum",
                        "not 8 hex digits; the rest of the file cannot be followed"});
      break;
    }
    if (*s.stored_sum != s.computed_sum) {
      faults.push_back({"block_sum", sum_at, where + ": block sum",
                        "stored " + support::hex8(*s.stored_sum) + ", but the block sums to " +
                            support::hex8(s.computed_sum)});
    }
    if (s.end_tag.size() < kTagLen) {
      faults.push_back({"end_tag", sum_at + kSumDigits, where + ": end tag",
                        "the file ends inside the end tag; expected " + support::quoted(tags.end)});
      break;
    }
    if (!s.end_tag_ok()) {
      faults.push_back({"end_tag", sum_at + kSumDigits, where + ": end tag",
                        "found " + support::quoted(s.end_tag) + ", expected " + support::quoted(tags.end)});
    }
  }
  if (f.image_held == kImageSize && f.sections.size() < kSectionCount) {
    const bool cut = !f.sections.empty() && !f.sections.back().complete;
    if (!cut) {
      const std::string next = std::string(kSections[f.sections.size()].name);
      faults.push_back({"file_ends", f.end, "file offset " + std::to_string(f.end),
                        "the file ends before the " + next + " section"});
    }
  }
  if (f.trailing > 0) {
    faults.push_back({"trailing_bytes", f.end, "file offset " + std::to_string(f.end),
                      std::to_string(f.trailing) + " bytes follow the EBDA section"});
  }
  return faults;
}

std::string printable(std::span<const std::uint8_t> bytes) {
  return printable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string printable(std::string_view text) {
  return support::printable(text, std::string::npos);
}

std::string level_text(std::span<const std::uint8_t, layout::kImageSize> image) {
  std::size_t n = 0;
  while (n < kLevelLen - 1 && image[kLevelAt + n] != 0) ++n;
  return printable(image.subspan(kLevelAt, n));
}

}  // namespace tool
