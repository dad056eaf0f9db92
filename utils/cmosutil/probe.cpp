// SPDX-License-Identifier: GPL-2.0-or-later
// What the program finds on a machine, found by the run's own operations.
#include "utils/cmosutil/probe.h"

#include "utils/cmosutil/layout.h"

namespace cmosutil {

BiosLevel find_bios_level(firmware::Machine& machine) {
  return find_bios_level(machine, layout::kBuildId);
}

BiosLevel find_bios_level(RomSegment rom) {
  return find_bios_level(rom, layout::kBuildId);
}

}  // namespace cmosutil
