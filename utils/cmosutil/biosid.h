// SPDX-License-Identifier: GPL-2.0-or-later
// BIOS identification over the system ROM segment's bytes: the VPD search, the build check and the
// BIOS level text. The run and the companion tool both find a machine's level here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "firmware/machine.h"
#include "utils/cmosutil/layout.h"

namespace cmosutil {

// The 64 KiB of the ROM segment F000h.
using RomSegment = std::span<const std::uint8_t, 0x10000>;

struct BiosLevel {
  bool supported = false;                       // a VPD structure was found and its build is the required one
  std::array<char, layout::kLevelLen> level{};  // as the run's build_level holds it; zero when not supported
  std::uint16_t off_val = 0;                    // the search's counter where it stopped
};

// The ROM segment's bytes as the search reads them, a stretch at a time.
class RomSource {
 public:
  // Copies bytes.size() bytes from `offset`; the stretch never runs past the segment's end.
  virtual void read(std::uint16_t offset, std::span<std::uint8_t> bytes) = 0;

 protected:
  ~RomSource() = default;
};

// Searches the ROM for the VPD signature at offsets 0001h-FFF1h, first match winning, checks the
// level's first two characters against `build` (letters A-Z folded to a-z) and copies the level
// text: up to 9 characters, zero-padded from its first zero byte.
BiosLevel find_bios_level(RomSource& rom, std::string_view build);
BiosLevel find_bios_level(RomSegment rom, std::string_view build);
// The same on a machine's ROM segment, read through its far memory.
BiosLevel find_bios_level(firmware::Machine& machine, std::string_view build);

}  // namespace cmosutil
