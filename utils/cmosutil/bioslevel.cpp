// The BIOS level of a machine, found by the run's own BIOS identification.
#include "utils/cmosutil/bioslevel.h"

#include "utils/cmosutil/tembra.h"

namespace cmosutil {

BiosLevel find_bios_level(firmware::Machine& machine) {
  // A run object that only identifies the BIOS: quiet, so the refusal message is not printed, and
  // the refusal's end of run is caught here instead of ending the process.
  Tembra run(machine, stdout);
  run.quiet = 1;
  try {
    run.identify_bios();
  } catch (const firmware::ProcessExit&) {
    return {};
  }
  return {true, run.build_level};
}

}  // namespace cmosutil
