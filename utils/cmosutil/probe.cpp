// What the program finds on a machine, found by the run's own operations.
#include "utils/cmosutil/probe.h"

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

// The machine as a probe sees it: everything passes through, but nothing is written to the
// console handle, so a refusal's own message stays unprinted.
class Silent final : public firmware::Machine {
 public:
  explicit Silent(firmware::Machine& m) : m_(m) {}
  void interrupt(std::uint8_t vector, firmware::Cpu& cpu) override { m_.interrupt(vector, cpu); }
  void smi(firmware::Cpu& cpu) override { m_.smi(cpu); }
  std::uint8_t in8(std::uint16_t port) override { return m_.in8(port); }
  void out8(std::uint16_t port, std::uint8_t value) override { m_.out8(port, value); }
  std::uint32_t in32(std::uint16_t port) override { return m_.in32(port); }
  void out32(std::uint16_t port, std::uint32_t value) override { m_.out32(port, value); }
  std::span<std::uint8_t> memory(FarPtr at, std::size_t length) override { return m_.memory(at, length); }
  std::uint16_t program_segment() override { return m_.program_segment(); }
  void cli() override { m_.cli(); }
  void sti() override { m_.sti(); }
  int read_key() override { return m_.read_key(); }
  void write_handle(std::uint16_t, std::span<const std::uint8_t>) override {}
  [[noreturn]] void exit(int code) override {
    m_.exit(code);
    __builtin_unreachable();  // the machine's exit never returns
  }

 private:
  firmware::Machine& m_;
};

}  // namespace

BiosLevel find_bios_level(firmware::Machine& machine) {
  // A run object that only identifies the BIOS: quiet, so the refusal message is not printed, and
  // the refusal's end of run is caught here instead of ending the process.
  Silent silent(machine);
  Tembra run(silent, stdout);
  run.quiet = 1;
  try {
    run.identify_bios();
  } catch (const firmware::ProcessExit&) {
    return {};
  }
  return {true, run.build_level};
}

bool eeprom_block_fits(firmware::Machine& machine, std::uint16_t length) {
  Silent silent(machine);
  Tembra run(silent, stdout);
  const FarPtr block = run.dos_malloc(length);
  run.dos_free(block);
  return !block.null();
}

}  // namespace cmosutil
