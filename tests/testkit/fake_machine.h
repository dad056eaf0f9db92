// SPDX-License-Identifier: GPL-2.0-or-later
// One test machine for the unit tests of the program's layers: flat memory, ports and console that
// it records, and hooks for the answers a test chooses. Without a hook, a BIOS or DOS call
// succeeds (AH = 00h, carry clear) and an SMI goes unanswered. A test that must not see one kind of
// call says so, and the fake fails the test when it comes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "firmware/machine.h"

namespace testkit {

class FakeMachine : public firmware::Machine {
 public:
  struct Call {
    std::uint8_t vector;
    firmware::Cpu in, out;
  };
  struct PortWrite {
    std::uint16_t port;
    std::uint32_t value;
    std::size_t smis_before;   // how many SMIs had been raised when the write came
    std::uint16_t reset_word;  // the word at 0040:0072 when the write came
  };

  // Hooks: the answer of a BIOS or DOS call, and of an SMI.
  std::function<void(std::uint8_t vector, firmware::Cpu&)> on_interrupt;
  std::function<void(firmware::Cpu&)> on_smi;
  bool interrupts_expected = true;
  bool smis_expected = true;
  std::uint32_t in32_value = 0xFFFFFFFF;

  // What the fake saw.
  std::vector<Call> calls;          // every BIOS or DOS call, registers in and out
  std::vector<firmware::Cpu> smis;  // the registers at each SMI, as loaded
  std::vector<PortWrite> writes;    // byte and double-word port writes
  std::string handle0;              // the bytes written to handle 0
  int interrupt_flag_changes = 0;
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(0x120000);

  void interrupt(std::uint8_t vector, firmware::Cpu& cpu) override {
    if (!interrupts_expected) ADD_FAILURE() << "no BIOS or DOS call expected";
    Call call{vector, cpu, {}};
    if (on_interrupt) {
      on_interrupt(vector, cpu);
    } else {
      firmware::set_high8(cpu.eax, 0x00);
      cpu.cf = false;
    }
    call.out = cpu;
    calls.push_back(call);
  }
  void smi(firmware::Cpu& cpu) override {
    if (!smis_expected) ADD_FAILURE() << "no SMI expected";
    smis.push_back(cpu);
    if (on_smi) on_smi(cpu);
  }
  std::uint8_t in8(std::uint16_t) override { return 0xFF; }
  void out8(std::uint16_t port, std::uint8_t value) override { record_write(port, value); }
  std::uint32_t in32(std::uint16_t) override { return in32_value; }
  void out32(std::uint16_t port, std::uint32_t value) override { record_write(port, value); }
  std::span<std::uint8_t> memory(firmware::FarPtr at, std::size_t length) {
    return std::span(mem).subspan(at.physical(), length);
  }
  void copy_from_far(firmware::FarPtr at, std::span<std::uint8_t> bytes) override {
    for (std::size_t k = 0; k < bytes.size(); ++k)
      bytes[k] = mem[(at + static_cast<std::uint16_t>(k)).physical()];
  }
  void copy_to_far(firmware::FarPtr at, std::span<const std::uint8_t> bytes) override {
    for (std::size_t k = 0; k < bytes.size(); ++k)
      mem[(at + static_cast<std::uint16_t>(k)).physical()] = bytes[k];
  }
  std::span<std::uint8_t, firmware::kProgramDataSize> program_data() override {
    return memory({program_segment(), 0}, firmware::kProgramDataSize).first<firmware::kProgramDataSize>();
  }
  std::uint16_t program_segment() override { return 0x1000; }
  void cli() override { ++interrupt_flag_changes; }
  void sti() override { ++interrupt_flag_changes; }
  int read_key() override { return -1; }
  void write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) override {
    EXPECT_EQ(handle, 0);
    handle0.append(bytes.begin(), bytes.end());
  }
  [[noreturn]] void exit(int code) override { throw firmware::ProcessExit{code}; }

 private:
  void record_write(std::uint16_t port, std::uint32_t value) {
    const auto reset_word = static_cast<std::uint16_t>(mem[0x472] | mem[0x473] << 8);
    writes.push_back({port, value, smis.size(), reset_word});
  }
};

}  // namespace testkit
