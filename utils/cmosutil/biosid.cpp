// BIOS identification: the VPD structure in the system ROM names the BIOS build and level.
#include "utils/cmosutil/biosid.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

using firmware::kVpdLevelAt;
using firmware::kVpdLevelLen;
using firmware::kVpdSignature;

constexpr std::uint16_t kLastStart = 0xFFF0;  // the search examines offsets 0001h-FFF1h

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

BiosLevel find_bios_level(RomSegment rom, std::string_view build) {
  // Offsets wrap inside the segment, so nothing outside it is read.
  const auto at = [&rom](FarPtr p) { return rom[p.off]; };

  BiosLevel out;
  // Each offset from 0001h on is examined in turn, its signature ending inside the segment: the
  // first byte found where it next occurs, the rest compared there. The counter holds the number
  // of offsets passed over.
  const std::uint8_t* const bytes = rom.data();
  std::size_t start = 1;
  bool found = false;
  while (!found && start <= kLastStart + 1u) {
    const void* next = std::memchr(bytes + start, kVpdSignature[0], kLastStart + 2u - start);
    if (next == nullptr) break;
    start = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - bytes);
    found = std::equal(kVpdSignature.begin() + 1, kVpdSignature.end(), bytes + start + 1);
    if (!found) ++start;
  }
  out.off_val = static_cast<std::uint16_t>(found ? start - 1 : kLastStart + 1u);
  FarPtr build_id_ptr{firmware::kRomSegment, static_cast<std::uint16_t>(found ? start : 0)};

  if (found) build_id_ptr = build_id_ptr + kVpdLevelAt;
  if (!found || fold(static_cast<char>(at(build_id_ptr))) != fold(build[0]) ||
      fold(static_cast<char>(at(build_id_ptr + 1))) != fold(build[1])) {
    return out;
  }

  // The level text: up to 9 characters, zero-padded from its first zero byte; the tenth stays zero.
  out.supported = true;
  bool ended = false;
  for (std::uint16_t k = 0; k < kVpdLevelLen; ++k) {
    const char c = static_cast<char>(at(build_id_ptr + k));
    ended = ended || c == '\0';
    out.level[k] = ended ? '\0' : c;
  }
  return out;
}

void Tembra::identify_bios() {
  // The ROM segment is read in place.
  const auto rom = m.memory({firmware::kRomSegment, 0}, 0x10000);
  const BiosLevel found = find_bios_level(RomSegment(rom.data(), 0x10000), identity_.bldinfo);
  identity_.off_val = found.off_val;
  if (!found.supported) {
    say("\nThis program only supports machines with BIOS build %s.\n", identity_.bldinfo);
    end_run(kExitNotSupported);
  }
  identity_.build_level = found.level;
}

}  // namespace cmosutil
