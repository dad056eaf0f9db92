// SPDX-License-Identifier: GPL-2.0-or-later
// What the program finds on a machine, for callers other than the run sequence (the companion
// tool): the BIOS level, by the run's own search of the system ROM, build check and copy of the
// level text. It works on the machine given and prints nothing.
#pragma once

#include "firmware/machine.h"
#include "utils/cmosutil/biosid.h"

namespace cmosutil {

// Reads only the machine's ROM segment.
BiosLevel find_bios_level(firmware::Machine& machine);
// The same on the bytes of a ROM segment.
BiosLevel find_bios_level(RomSegment rom);

}  // namespace cmosutil
