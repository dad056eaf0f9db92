// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS services over the register-record call.
#include "firmware/dos/dos.h"

#include <cstddef>

namespace firmware::dos {
namespace {

// The call routine reads the record at these places.
static_assert(offsetof(Cpu, eax) == 0 && offsetof(Cpu, ebx) == 4 && offsetof(Cpu, ecx) == 8 &&
              offsetof(Cpu, edx) == 12 && offsetof(Cpu, esi) == 16 && offsetof(Cpu, edi) == 20 &&
              offsetof(Cpu, ebp) == 24 && offsetof(Cpu, ds) == 34 && offsetof(Cpu, es) == 36 &&
              offsetof(Cpu, cf) == 40);

std::uint16_t near(const void* p) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

Result dos_call(std::uint8_t function, std::uint8_t al, std::uint16_t bx, std::uint16_t cx, const void* dx,
                Cpu* out) {
  Cpu c;
  c.eax = std::uint32_t{function} << 8 | al;
  c.ebx = bx;
  c.ecx = cx;
  c.edx = near(dx);
  c.ds = c.es = own_segment();
  tembra_call(&c, 0x21);
  if (out != nullptr) *out = c;
  return {!c.cf, low16(c.eax)};
}

Result open_file(const char* name, std::uint8_t mode) {
  return dos_call(0x3D, mode, 0, 0, name);
}

Result create_file(const char* name) {
  return dos_call(0x3C, 0, 0, 0, name);  // CX = 0: a normal file
}

Result read_file(std::uint16_t handle, void* buffer, std::uint16_t count) {
  return dos_call(0x3F, 0, handle, count, buffer);
}

Result write_file(std::uint16_t handle, const void* bytes, std::uint16_t count) {
  return dos_call(0x40, 0, handle, count, bytes);
}

Result close_file(std::uint16_t handle) {
  return dos_call(0x3E, 0, handle, 0, nullptr);
}

Result delete_file(const char* name) {
  return dos_call(0x41, 0, 0, 0, name);
}

Result rename_file(const char* from, const char* to) {
  Cpu c;
  c.eax = 0x5600;
  c.edx = near(from);
  c.edi = near(to);
  c.ds = c.es = own_segment();
  tembra_call(&c, 0x21);
  return {!c.cf, low16(c.eax)};
}

Result device_info(std::uint16_t handle) {
  Cpu c;
  const Result r = dos_call(0x44, 0x00, handle, 0, nullptr, &c);
  return {r.ok, r.ok ? low16(c.edx) : r.ax};
}

void exit_process(std::uint8_t code) {
  Cpu c;
  c.eax = 0x4C00u | code;
  tembra_call(&c, 0x21);
  __builtin_unreachable();
}

}  // namespace firmware::dos
