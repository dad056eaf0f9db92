// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration image as the tool shows it, and the update's own reading of a data file.
#include "tools/image_view.h"

#include <span>

#include "tools/masking.h"
#include "tools/sections.h"

namespace tool {

using namespace layout;

// The mark is the first kMarkLen characters of the program name and build id joined, with no
// terminating zero. The joined text must be at least that long, as the loop does not check.
std::array<char, kMarkLen> creator_mark() {
  std::array<char, kMarkLen> mark{};
  const std::string text = std::string(kProgramName) + std::string(kBuildId);
  for (std::size_t k = 0; k < kMarkLen; ++k) mark[k] = text[k];
  return mark;
}

// Reads from the stream's current position and leaves closing it to the caller. The image lands in
// the result, while the block's bytes are dropped when the function returns.
UpdateReading read_as_update(std::FILE* fp) {
  UpdateReading r;
  // The EEPROM block is read as the update reads it, into memory of its own.
  struct HeldBlock final : cmosutil::BlockSink {
    Bytes bytes;
    void reserve(std::uint16_t length) override { bytes.reserve(length); }
    // Runs are appended in the order they come, so a block delivered in several pieces ends up
    // contiguous.
    void store(std::span<const std::uint8_t> run) override {
      bytes.insert(bytes.end(), run.begin(), run.end());
    }
  } block;
  r.rb = cmosutil::read_back(fp, r.image, block);
  return r;
}

UpdateReading read_as_update(const Bytes& file) {
  // An empty file still needs a stream; one byte of buffer, seen as empty, serves.
  std::uint8_t none = 0;
  // fmemopen takes a non-const pointer; the cast is sound because the stream is opened for reading
  // only.
  void* data = file.empty() ? static_cast<void*>(&none) : const_cast<std::uint8_t*>(file.data());
  std::FILE* fp = ::fmemopen(data, file.empty() ? 1 : file.size(), "rb");
  if (fp == nullptr) throw Failure(kExitBadInput, "cannot read the data file from memory");
  // Moves past the one placeholder byte, so the first read meets end of file instead of a zero
  // byte that the file never had.
  if (file.empty()) std::fseek(fp, 0, SEEK_END);
  UpdateReading r = read_as_update(fp);
  std::fclose(fp);
  return r;
}

CmosView image_cmos(const Image& image) {
  CmosView c;
  c.first = kCmosFirst;
  // Image offsets and CMOS addresses coincide here, so the bytes keep their index. Those below
  // kCmosFirst stay zero, and `first` marks them as not held.
  std::copy_n(image.begin() + kCmosFirst, kCmosCount, c.bytes.begin() + kCmosFirst);
  return c;
}

// The raw bytes of the level, unprintable ones included and with no terminating zero: compare by
// length, not as a C string.
std::array<char, kLevelLen> level_field(const Image& image) {
  std::array<char, kLevelLen> level{};
  for (std::size_t k = 0; k < kLevelLen; ++k) level[k] = static_cast<char>(image[kLevelAt + k]);
  return level;
}

// `sum` is the checksum the caller computed for this image; it is only compared with the stored
// byte, never printed. The build shown is the leading kBuildIdLen bytes of the level field, not a
// separate field.
std::string image_text(const Image& img, std::uint8_t sum) {
  const std::span<const std::uint8_t> bytes(img);
  const std::string build = printable(bytes.subspan(kLevelAt, kBuildIdLen));
  std::string out = "Image (bytes 0-308)\n";
  out += "  " + pad("BIOS level", 15) + pad(level_text(img), 12) + "bytes 256-265, build " + build + "\n";
  out += "  " + pad("constant", 15) + pad(hexh2(img[kConst03At]), 12) + "byte 266\n";
  out += "  " + pad("creator mark", 15) + pad(printable(bytes.subspan(kMarkAt, kMarkLen)), 12) +
         "bytes 267-274\n";
  out += "  " + pad("constant", 15) + pad(hexh2(img[kConst05At]), 12) + "byte 275\n";
  // The stored checksum is masked too, so the line tells only whether it matches.
  out += "  " + pad("checksum", 15) + pad(masking::kMask, 12) + "byte 276, " +
         masking::image_checksum_text(img[kChecksumAt] == sum) + "\n";
  return out;
}

// The level appears both as text and as hex, so bytes that do not print can still be read exactly.
// As in image_text, the checksum is reduced to whether it matches.
Json image_json(const Image& img, std::uint8_t sum) {
  const std::span<const std::uint8_t> bytes(img);
  return Json{{"bios_level", level_text(img)},
              {"bios_level_hex", hex_bytes(bytes.subspan(kLevelAt, kLevelLen))},
              {"build_id", printable(bytes.subspan(kLevelAt, kBuildIdLen))},
              {"constant_03", hex2(img[kConst03At])},
              {"creator_mark", printable(bytes.subspan(kMarkAt, kMarkLen))},
              {"constant_05", hex2(img[kConst05At])},
              {"checksum", masking::image_checksum_json(img[kChecksumAt] == sum)}};
}

// With no default case, a compiler can warn when a new verdict lacks a key here.
const char* verdict_key(cmosutil::Verdict v) {
  switch (v) {
    case cmosutil::Verdict::sound:
      return "sound";
    case cmosutil::Verdict::corrupt:
      return "corrupt";
    case cmosutil::Verdict::foreign:
      return "foreign";
    case cmosutil::Verdict::wrong_level:
      return "wrong_level";
    case cmosutil::Verdict::wrong_build_id:
      return "wrong_build_id";
  }
  // Reached only by a value outside the listed verdicts, which is then reported as corrupt, never
  // as sound.
  return "corrupt";
}

}  // namespace tool
