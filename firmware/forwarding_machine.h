// SPDX-License-Identifier: GPL-2.0-or-later
// A machine in front of another: every operation goes on to the inner machine. Wrappers that watch
// or silence a few operations (a probe that keeps the console quiet, a recorder of the console
// handle) derive from it and override only those.
#pragma once

#include <cstdlib>

#include "firmware/machine.h"

namespace firmware {

class ForwardingMachine : public Machine {
 public:
  explicit ForwardingMachine(Machine& inner) : inner_(inner) {}

  void interrupt(std::uint8_t vector, Cpu& cpu) override { inner_.interrupt(vector, cpu); }
  void smi(Cpu& cpu) override { inner_.smi(cpu); }
  std::uint8_t in8(std::uint16_t port) override { return inner_.in8(port); }
  void out8(std::uint16_t port, std::uint8_t value) override { inner_.out8(port, value); }
  std::uint32_t in32(std::uint16_t port) override { return inner_.in32(port); }
  void out32(std::uint16_t port, std::uint32_t value) override { inner_.out32(port, value); }
  void copy_from_far(FarPtr at, std::span<std::uint8_t> bytes) override { inner_.copy_from_far(at, bytes); }
  void copy_to_far(FarPtr at, std::span<const std::uint8_t> bytes) override { inner_.copy_to_far(at, bytes); }
  std::span<std::uint8_t, kProgramDataSize> program_data() override { return inner_.program_data(); }
  std::uint16_t program_segment() override { return inner_.program_segment(); }
  void cli() override { inner_.cli(); }
  void sti() override { inner_.sti(); }
  int read_key() override { return inner_.read_key(); }
  void write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) override {
    inner_.write_handle(handle, bytes);
  }
  bool is_platform_file(const char* name) override { return inner_.is_platform_file(name); }
  [[noreturn]] void exit(int code) override {
    inner_.exit(code);
    std::abort();  // the inner machine's exit never returns
  }

 protected:
  Machine& inner() { return inner_; }

 private:
  Machine& inner_;
};

}  // namespace firmware
