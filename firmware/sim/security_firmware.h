// SPDX-License-Identifier: GPL-2.0-or-later
// The security firmware behind the SMI command port, and the password encoding it keeps.
#pragma once

#include <cstdint>
#include <span>

#include "firmware/regs.h"
#include "firmware/sim/machine_file.h"

namespace firmware::sim {

// The firmware's encoding of one password scan code, as CMOS 0B8h-0BEh hold it.
std::uint8_t encode_scan_code(std::uint8_t scan);

}  // namespace firmware::sim

namespace firmware::sim::detail {

// The security firmware behind the SMI command port. It works on the machine's lasting state and
// on physical memory, where the records handed to it by address live.
class SecurityFirmware {
 public:
  SecurityFirmware(MachineState& state, std::span<std::uint8_t> memory) : state_(state), memory_(memory) {}

  // A write of AL to port B2h with the registers as loaded. Answers a call in the low half of EAX
  // and returns true; returns false, registers untouched, when nothing answers.
  bool call(Cpu& cpu);

 private:
  bool password_matches(const Cpu& cpu) const;
  std::uint16_t change_request(std::uint32_t record, bool matches);
  // A record's bytes at the physical address `at`, read or written where memory holds them.
  void read_record(std::uint64_t at, std::span<std::uint8_t> out) const;
  void write_record(std::uint64_t at, std::span<const std::uint8_t> bytes);

  MachineState& state_;
  std::span<std::uint8_t> memory_;
};

}  // namespace firmware::sim::detail
