// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS services TEMBRA.COM uses, over the one register-record call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/regs.h"

namespace firmware::dos {

// The register-record call (start.S). `op` is an interrupt vector or kCallSmi.
extern "C" void tembra_call(Cpu* regs, unsigned op);
inline constexpr unsigned kCallSmi = 0x1B2;  // OUT DX,AL: the software SMI

// The program's own segment (DS = ES = SS = CS in a .COM).
inline std::uint16_t own_segment() {
  std::uint16_t ds;
  asm("movw %%ds, %0" : "=r"(ds));
  return ds;
}

// A DOS call's answer: AX, or the DOS error code when the carry came back set.
struct Result {
  bool ok;
  std::uint16_t ax;
};

// INT 21h with AH = function, AL, BX, CX and DS:DX (a near address) as given.
Result dos_call(std::uint8_t function, std::uint8_t al, std::uint16_t bx, std::uint16_t cx, const void* dx,
                Cpu* out = nullptr);

inline constexpr std::uint16_t kStdout = 1;
inline constexpr std::uint16_t kDeviceBit = 0x80;  // AH=44h AL=00h: the handle is a device

Result open_file(const char* name, std::uint8_t mode);  // mode 0 read, 1 write
Result create_file(const char* name);
Result read_file(std::uint16_t handle, void* buffer, std::uint16_t count);
Result write_file(std::uint16_t handle, const void* bytes, std::uint16_t count);
Result close_file(std::uint16_t handle);
Result delete_file(const char* name);
Result rename_file(const char* from, const char* to);
Result device_info(std::uint16_t handle);  // AX = DX's device information word
[[noreturn]] void exit_process(std::uint8_t code);

}  // namespace firmware::dos
