// What the program finds on a machine, for callers other than the run sequence (the companion
// tool): the BIOS level, by the run's own search of the system ROM, build check and copy of the
// level text; and whether the machine's DOS memory can hold an update's EEPROM block, by the run's
// own allocation. Both work on the machine given and print nothing.
#pragma once

#include <array>
#include <cstdint>

#include "firmware/machine.h"
#include "utils/cmosutil/biosid.h"

namespace cmosutil {

// Reads only the machine's ROM segment.
BiosLevel find_bios_level(firmware::Machine& machine);

// Whether an update's EEPROM block of `length` bytes (1 to FFF0h) can be had from the machine's
// DOS memory. The block is taken and given back.
bool eeprom_block_fits(firmware::Machine& machine, std::uint16_t length);

}  // namespace cmosutil
