// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS machine.
#include "firmware/dos/dos_machine.h"

#include <cstdio>

#include "firmware/dos/com_abi.h"
#include "firmware/dos/dos.h"

namespace firmware::dos {
namespace {

static_assert(kRecordsSize == kProgramDataSize);

}  // namespace

void DosMachine::interrupt(std::uint8_t vector, Cpu& cpu) {
  tembra_call(&cpu, vector);
}

void DosMachine::smi(Cpu& cpu) {
  tembra_call(&cpu, kCallSmi);
}

std::uint8_t DosMachine::in8(std::uint16_t port) {
  std::uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void DosMachine::out8(std::uint16_t port, std::uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

std::uint32_t DosMachine::in32(std::uint16_t port) {
  std::uint32_t v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void DosMachine::out32(std::uint16_t port, std::uint32_t value) {
  asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

// DS points at the far segment for the copy; ES stays the program's.
void DosMachine::copy_from_far(FarPtr at, std::span<std::uint8_t> bytes) {
  far_stretches(at, bytes.size(), [&](FarPtr p, std::size_t done, std::size_t n) {
    std::uint32_t from = p.off;
    std::uint8_t* to = bytes.data() + done;
    asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\taddr32 rep movsb\n\tpopw %%ds"
                 : "+S"(from), "+D"(to), "+c"(n)
                 : "r"(p.seg)
                 : "memory");
  });
}

// ES points at the far segment for the copy; DS stays the program's.
void DosMachine::copy_to_far(FarPtr at, std::span<const std::uint8_t> bytes) {
  far_stretches(at, bytes.size(), [&](FarPtr p, std::size_t done, std::size_t n) {
    const std::uint8_t* from = bytes.data() + done;
    std::uint32_t to = p.off;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\taddr32 rep movsb\n\tpopw %%es"
                 : "+S"(from), "+D"(to), "+c"(n)
                 : "r"(p.seg)
                 : "memory");
  });
}

std::span<std::uint8_t, kProgramDataSize> DosMachine::program_data() {
  return std::span<std::uint8_t, kProgramDataSize>(
      reinterpret_cast<std::uint8_t*>(std::uintptr_t{kRecordsOffset}), kProgramDataSize);
}

std::uint16_t DosMachine::program_segment() {
  return static_cast<std::uint16_t>(own_segment() + kRecordsParagraph);
}

void DosMachine::cli() {
  asm volatile("cli" : : : "memory");
}

void DosMachine::sti() {
  asm volatile("sti" : : : "memory");
}

// Through DOS, without echo, so that a batch file can redirect standard input.
int DosMachine::read_key() {
  Cpu c;
  c.eax = 0x0800;
  tembra_call(&c, 0x21);
  return low8(c.eax);
}

void DosMachine::write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) write_file(handle, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
}

void DosMachine::exit(int code) {
  std::fflush(stdout);
  exit_process(static_cast<std::uint8_t>(code));
}

}  // namespace firmware::dos
