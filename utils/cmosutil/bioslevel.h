// The BIOS level that the program finds on a machine, for callers other than the run sequence (the
// companion tool): the same search of the system ROM, the same build check and the same copy of
// the level text as the run's BIOS identification, run on the machine given.
#pragma once

#include <array>

#include "firmware/machine.h"
#include "utils/cmosutil/layout.h"

namespace cmosutil {

struct BiosLevel {
  bool supported = false;  // a VPD structure was found and its build is the required one
  std::array<char, layout::kLevelLen> level{};  // as the run's build_level holds it; zero when not supported
};

// Reads only the machine's ROM segment; prints nothing.
BiosLevel find_bios_level(firmware::Machine& machine);

}  // namespace cmosutil
