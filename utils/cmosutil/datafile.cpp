// SPDX-License-Identifier: GPL-2.0-or-later
// The data file: the stream a capture writes and an update reads, the reading steps of an update,
// and the three checks a file must pass.
#include "utils/cmosutil/datafile.h"

#include <algorithm>
#include <cstring>

#include "utils/cmosutil/exit_codes.h"

namespace cmosutil {
namespace {

// Reads n bytes. A byte past the end of the file (or after a read error) is FFh, the low 8 bits of
// the EOF that a byte-wise read would give; the end, once met, stays. Returns the bytes the file held.
std::size_t read_bytes(std::FILE* fp, std::uint8_t* to, std::size_t n) {
  const std::size_t held = std::fread(to, 1, n, fp);
  std::memset(to + held, 0xFF, n - held);
  return held;
}

}  // namespace

// --- Reading back

ReadBack read_back(std::FILE* fp, std::span<std::uint8_t, layout::kImageSize> image, BlockSink& block) {
  ReadBack rb;

  // The image, byte 0 first; a byte past the end of the file counts as FFh.
  rb.image_held = read_bytes(fp, image.data(), image.size());
  rb.checksum2 = layout::image_checksum(image);

  // The EEPROM begin tag is skipped unexamined: its 8 bytes are read from the stream's buffer,
  // where a seek would cost the read of the file again (and a pipe cannot seek).
  std::uint8_t tag[layout::kTagLen];
  read_bytes(fp, tag, sizeof tag);

  // The block length: up to 4 hex digits, either case, after any white space. Unparsable text
  // leaves it 0. The value is held in 16 bits, as the length field is.
  unsigned int length = 0;
  if (std::fscanf(fp, "%4x", &length) != 1) length = 0;
  rb.length = static_cast<std::uint16_t>(length);

  // A length beyond the largest block that can be had cannot come from a capture: the file is
  // corrupt, and nothing more is read or allocated.
  if (rb.length > layout::kMaxBlock) {
    rb.too_long = true;
    return rb;
  }

  // The block: exactly `length` raw bytes, each added to the sum as a signed byte. A byte past
  // the end of the file is taken as FFh (the low 8 bits of EOF), as in the image, and is stored and
  // summed as such; a truncated block therefore shows up as a sum mismatch, never as a short read.
  // The bytes go to the block a run at a time.
  rb.block_sum = layout::block_sum_start(rb.length);
  if (rb.length > 0) {
    block.reserve(rb.length);
    std::uint8_t run[512];
    std::uint32_t sum = rb.block_sum;
    for (std::size_t j = 0; j < rb.length;) {
      const std::size_t n = std::min<std::size_t>(sizeof run, rb.length - j);
      read_bytes(fp, run, n);
      sum = layout::block_sum_add(sum, std::span(run, n));
      block.store({run, n});
      j += n;
    }
    rb.block_sum = sum;
  }

  // The stored sum: up to 8 hex digits, either case; unparsable text leaves it 0.
  unsigned long stored = 0;
  if (std::fscanf(fp, "%8lx", &stored) != 1) stored = 0;
  rb.stored_sum = static_cast<std::uint32_t>(stored);
  return rb;
}

// --- The checks

Judgement judge(const ReadBack& rb, std::span<const std::uint8_t, layout::kImageSize> image,
                std::span<const char, layout::kMarkLen> prog_name,
                std::span<const char, layout::kLevelLen> build_level, bool level_option) {
  // Integrity: the EEPROM block sum, then the image checksum over bytes 0-275. The checksum does
  // not cover the boot sequence, so a file that ends inside the image is corrupt whatever its sums
  // say: its missing bytes would be written as FFh.
  if (rb.too_long || rb.stored_sum != rb.block_sum || rb.checksum2 != image[layout::kChecksumAt] ||
      rb.image_held < layout::kImageSize) {
    return {Verdict::corrupt, 0};
  }

  // Creator: the mark must be this program's, byte for byte, case included.
  for (std::size_t k = 0; k < layout::kMarkLen; ++k) {
    if (image[layout::kMarkAt + k] != static_cast<std::uint8_t>(prog_name[k])) {
      return {Verdict::foreign, layout::kMarkAt + k};
    }
  }

  // Level: the whole 10 bytes including the zero padding, or with the level option only the build
  // identifier. Plain byte equality: case matters here.
  const std::size_t n = level_option ? layout::kBuildIdLen : layout::kLevelLen;
  for (std::size_t k = 0; k < n; ++k) {
    if (image[layout::kLevelAt + k] != static_cast<std::uint8_t>(build_level[k])) {
      return {level_option ? Verdict::wrong_build_id : Verdict::wrong_level, layout::kLevelAt + k};
    }
  }
  return {Verdict::sound, 0};
}

int exit_code(Verdict v) {
  switch (v) {
    case Verdict::sound:
      return kExitSuccess;
    case Verdict::corrupt:
      return kExitChecksum;
    case Verdict::foreign:
      return kExitForeignFile;
    case Verdict::wrong_level:
    case Verdict::wrong_build_id:
      return kExitBiosLevel;
  }
  return kExitChecksum;
}

}  // namespace cmosutil
