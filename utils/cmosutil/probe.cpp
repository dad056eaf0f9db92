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
  const auto rom = machine.memory({firmware::kRomSegment, 0}, 0x10000);
  return find_bios_level(RomSegment(rom.data(), 0x10000), layout::kBuildId);
}

bool eeprom_block_fits(firmware::Machine& machine, std::uint16_t length) {
  Silent silent(machine);
  Tembra run(silent, stdout);
  const FarPtr block = run.dos_malloc(length);
  run.dos_free(block);
  return !block.null();
}

}  // namespace cmosutil
