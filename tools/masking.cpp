// SPDX-License-Identifier: GPL-2.0-or-later
// What the tool never prints: the password's bytes and every value derived from them.
#include "tools/masking.h"

#include <algorithm>
#include <cstddef>

#include "support/hex.h"
#include "utils/cmosutil/cfgimage.h"

namespace tool::masking {
namespace {

using cmosutil::Sec_change;

struct Span {
  std::size_t first, length;
};

// The change packet's fields that hold the password or are computed over CMOS B8h-BEh: the new
// password, the digests of the new and the old CMOS 10h-FFh, the current password and the
// packet's own check value over all of them.
constexpr Span kPacketSecrets[] = {
    {offsetof(Sec_change, NewPAP), sizeof(Sec_change::NewPAP)},
    {offsetof(Sec_change, NewCMOSHash), sizeof(Sec_change::NewCMOSHash)},
    {offsetof(Sec_change, OldCMOSHash), sizeof(Sec_change::OldCMOSHash)},
    {offsetof(Sec_change, C_PAP), sizeof(Sec_change::C_PAP)},
    {offsetof(Sec_change, C_CRC), sizeof(Sec_change::C_CRC)},
};

// The lowest EEPROM offset that eeprom_masked() names.
std::size_t first_eeprom_masked() {
  std::size_t first = kPacketSecrets[0].first;
  for (const Span& s : kPacketSecrets) first = std::min(first, s.first);
  return cmosutil::kPacketEEPROMOffset + first;
}

}  // namespace

bool cmos_masked(unsigned address) {
  return firmware::in_pap(address);
}

bool eeprom_masked(std::size_t offset) {
  // Only the packet's first bytes reach the EEPROM, at a fixed offset.
  if (offset < cmosutil::kPacketEEPROMOffset) return false;
  const std::size_t at = offset - cmosutil::kPacketEEPROMOffset;
  if (at >= cmosutil::kPacketEEPROMCount) return false;
  for (const Span& s : kPacketSecrets) {
    if (at >= s.first && at < s.first + s.length) return true;
  }
  return false;
}

std::string cmos_cell(unsigned address, std::uint8_t value) {
  return cmos_masked(address) ? kMask : hex2(value);
}

std::string eeprom_cell(std::size_t offset, std::uint8_t value) {
  return eeprom_masked(offset) ? kMask : hex2(value);
}

std::string image_checksum_text(bool matches) {
  return matches ? "matches bytes 0-275" : "does not match bytes 0-275";
}

Json image_checksum_json(bool matches) {
  return Json{{"matches", matches}};
}

bool data_file_masked(const DataFileLayout& file, std::size_t offset) {
  if (offset < layout::kImageSize)
    return cmos_masked(static_cast<unsigned>(offset)) || offset == layout::kChecksumAt;
  for (const SectionRead& s : file.sections) {
    if (s.which != layout::kEEPROM || !s.length) continue;
    const bool holds_secret = *s.length > first_eeprom_masked();
    if (offset >= s.block_offset && offset - s.block_offset < *s.length) {
      return eeprom_masked(offset - s.block_offset);
    }
    // The block sum follows the block; it is computed over the password's digests.
    const std::size_t sum_at = s.block_offset + *s.length;
    if (holds_secret && offset >= sum_at && offset - sum_at < layout::kSumDigits) return true;
  }
  return false;
}

std::string data_file_hex(std::span<const std::uint8_t> file) {
  const DataFileLayout lay = read_layout(file);
  std::string out;
  out.reserve(file.size() * 2);
  for (std::size_t i = 0; i < file.size(); ++i) out += data_file_masked(lay, i) ? kMask : hex2(file[i]);
  return out;
}

std::optional<unsigned> masked_trace_hex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  // A mask stands for a whole byte, so a value that holds one has whole bytes only.
  if (text.size() % 2 != 0 && text.find('*') != std::string_view::npos) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '*') {
      if (k % 2 != 0 || k + 1 >= text.size() || text[k + 1] != '*') return std::nullopt;
      v <<= 8;
      ++k;
      continue;
    }
    const int digit = support::hex_digit(c);
    if (digit < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(digit);
  }
  return v;
}

}  // namespace tool::masking
