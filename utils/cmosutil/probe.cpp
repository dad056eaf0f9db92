// What the program finds on a machine, found by the run's own operations.
#include "utils/cmosutil/probe.h"

#include "firmware/forwarding_machine.h"
#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

// The machine as a probe sees it: everything passes through, but nothing is written to the
// console handle, so a refusal's own message stays unprinted.
class Silent final : public firmware::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  void write_handle(std::uint16_t, std::span<const std::uint8_t>) override {}
};

}  // namespace

BiosLevel find_bios_level(firmware::Machine& machine) {
  // A run object that only identifies the BIOS: quiet, so the refusal message is not printed, and
  // the refusal's end of run is caught here instead of ending the process.
  Silent silent(machine);
  Tembra run(silent, stdout);
  run.options.quiet = 1;
  try {
    run.identify_bios();
  } catch (const firmware::ProcessExit&) {
    return {};
  }
  return {true, run.identity().build_level};
}

bool eeprom_block_fits(firmware::Machine& machine, std::uint16_t length) {
  Silent silent(machine);
  Tembra run(silent, stdout);
  const FarPtr block = run.dos_malloc(length);
  run.dos_free(block);
  return !block.null();
}

}  // namespace cmosutil
