// SPDX-License-Identifier: GPL-2.0-or-later
// The machine TEMBRA.COM runs on: a real-mode PC under DOS. BIOS and DOS calls and the software
// SMI go through the register-record call; far memory is reached through a segment register; no
// privileged instruction is used, so the program also runs under a memory manager in V86 mode.
#pragma once

#include "firmware/machine.h"

namespace firmware::dos {

class DosMachine final : public Machine {
 public:
  void interrupt(std::uint8_t vector, Cpu& cpu) override;
  void smi(Cpu& cpu) override;
  std::uint8_t in8(std::uint16_t port) override;
  void out8(std::uint16_t port, std::uint8_t value) override;
  std::uint32_t in32(std::uint16_t port) override;
  void out32(std::uint16_t port, std::uint32_t value) override;
  void copy_from_far(FarPtr at, std::span<std::uint8_t> bytes) override;
  void copy_to_far(FarPtr at, std::span<const std::uint8_t> bytes) override;
  std::span<std::uint8_t, kProgramDataSize> program_data() override;
  std::uint16_t program_segment() override;
  void cli() override;
  void sti() override;
  int read_key() override;
  void write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) override;
  [[noreturn]] void exit(int code) override;
};

}  // namespace firmware::dos
