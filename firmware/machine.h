// SPDX-License-Identifier: GPL-2.0-or-later
// The platform as the program sees it: a real-mode PC with its BIOS, ports, memory, security
// firmware and operating-system services. The program reaches the machine only through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "firmware/contract.h"
#include "firmware/regs.h"

namespace firmware {

// Thrown by Machine::exit: the run ends and its exit code unwinds to the entry point that started
// it, so that a run can also be made in-process (tests, fuzzing).
struct ProcessExit {
  int code;
};

// The program's records (the buffers the firmware reads and writes by address) start at offset 0
// of Machine::program_segment() and take at most this many bytes.
inline constexpr std::size_t kProgramDataSize = 0x400;

class Machine {
 public:
  virtual ~Machine() = default;

  // INT vector with the processor's registers in and out (BIOS INT 15h, DOS INT 21h).
  virtual void interrupt(std::uint8_t vector, Cpu& cpu) = 0;

  // OUT DX, AL with DX = B2h: the software SMI. The firmware sees the whole register set and
  // leaves its answer in it before the port write completes.
  virtual void smi(Cpu& cpu) = 0;

  virtual std::uint8_t in8(std::uint16_t port) = 0;
  virtual void out8(std::uint16_t port, std::uint8_t value) = 0;
  virtual std::uint32_t in32(std::uint16_t port) = 0;
  virtual void out32(std::uint16_t port, std::uint32_t value) = 0;

  // Real-mode memory, copied out or in: `bytes.size()` bytes from `at` (at most 64 KiB), the
  // offset wrapping inside the segment as a far pointer's does. Far memory is never seen in place:
  // a real-mode program reaches it only through a segment register.
  virtual void copy_from_far(FarPtr at, std::span<std::uint8_t> bytes) = 0;
  virtual void copy_to_far(FarPtr at, std::span<const std::uint8_t> bytes) = 0;

  // The program's records, seen in place (kProgramDataSize bytes at program_segment():0000). The
  // view stays valid for the whole run.
  virtual std::span<std::uint8_t, kProgramDataSize> program_data() = 0;
  // The segment where the loader placed the program's records.
  virtual std::uint16_t program_segment() = 0;

  // The processor's interrupt flag.
  virtual void cli() = 0;
  virtual void sti() = 0;

  // One key from the console, without echo; the key is returned and usually discarded.
  virtual int read_key() = 0;

  // The operating system's write to a file handle (handle 0 is the console).
  virtual void write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) = 0;

  // Ends the run with an exit code; never returns.
  [[noreturn]] virtual void exit(int code) = 0;

  // Whether `name` is one of the platform's own files, which a data file must never be (on the
  // simulated machine: its machine file, the lock and staged saves beside it). A real machine has
  // none.
  virtual bool is_platform_file(const char* name) {
    static_cast<void>(name);
    return false;
  }

  // Conveniences over the copies.
  std::uint8_t peek8(FarPtr at) {
    std::uint8_t v = 0;
    copy_from_far(at, {&v, 1});
    return v;
  }
  void poke8(FarPtr at, std::uint8_t v) { copy_to_far(at, {&v, 1}); }
  std::uint16_t peek16(FarPtr at) { return static_cast<std::uint16_t>(peek8(at) | (peek8(at + 1) << 8)); }
  void poke16(FarPtr at, std::uint16_t v) {
    poke8(at, static_cast<std::uint8_t>(v));
    poke8(at + 1, static_cast<std::uint8_t>(v >> 8));
  }
};

}  // namespace firmware
