// SPDX-License-Identifier: GPL-2.0-or-later
// BIOS services: thin wrappers over INT 15h and INT 21h on fixed register contracts.
#include <algorithm>
#include <array>
#include <cstring>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

using namespace firmware;  // the BIOS and DOS function numbers
using firmware::high8;
using firmware::low16;
using firmware::set_high8;
using firmware::set_low16;

constexpr char kAllocFailed[] = "\n\rdos_allocmem failed";
constexpr char kFreeFailed[] = "\n\rdos_freemem failed ";
static_assert(sizeof(kAllocFailed) - 1 == 21 && sizeof(kFreeFailed) - 1 == 21);

std::span<const std::uint8_t> text_bytes(const char* s, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(s), n};
}

}  // namespace

void Tembra::int86x(std::uint8_t vector) {
  auto& [regs, sregs, cpu] = registers;
  set_low16(cpu.eax, regs.x.ax);
  set_low16(cpu.ebx, regs.x.bx);
  set_low16(cpu.ecx, regs.x.cx);
  set_low16(cpu.edx, regs.x.dx);
  set_low16(cpu.esi, regs.x.si);
  set_low16(cpu.edi, regs.x.di);
  cpu.es = sregs.es;
  cpu.ds = sregs.ds;
  m.interrupt(vector, cpu);
  regs.x.ax = low16(cpu.eax);
  regs.x.bx = low16(cpu.ebx);
  regs.x.cx = low16(cpu.ecx);
  regs.x.dx = low16(cpu.edx);
  regs.x.si = low16(cpu.esi);
  regs.x.di = low16(cpu.edi);
  regs.x.cflag = cpu.cf ? 1 : 0;
  sregs.es = cpu.es;
  sregs.ds = cpu.ds;
}

// The CMOS byte service, function CAh: BH selects the bank from bit 7 of the address, BL the byte
// within it; bits 8-15 of the address play no part. AH = 86h is the BIOS's refusal, and ends the run.
void Tembra::cmos_byte_service(std::int16_t index, std::uint8_t function) {
  const auto idx = static_cast<std::uint16_t>(index);
  registers.regs.h.bh = (idx & 0x80) ? 1 : 0;
  registers.regs.h.ah = kAhCmosService;
  registers.regs.h.al = function;
  registers.regs.h.bl = static_cast<std::uint8_t>(idx & 0x7F);
  int86x(kBiosInt);
  if (registers.regs.h.ah == kAhUnsupported) {
    show("\nThis program only supports %s machines.\n", "Desktop");
    end_run(kExitNotSupported);
  }
}

std::uint8_t Tembra::SysServRdCmosByte(std::int16_t index) {
  cmos_byte_service(index, kCmosRead);
  return registers.regs.h.al;
}

void Tembra::SysServWtCmosByte(std::int16_t index, std::uint8_t dataByte) {
  registers.regs.h.cl = dataByte;
  cmos_byte_service(index, kCmosWrite);
}

// The EBDA's segment, or 0 when the BIOS gives none (the service fails or names segment 0).
std::uint16_t Tembra::readsizeofEBDA() {
  const std::uint16_t es = registers.cpu.es;
  set_high8(registers.cpu.eax, kAhEbdaSegment);
  m.interrupt(kBiosInt, registers.cpu);
  const std::uint16_t segment = (registers.cpu.cf || high8(registers.cpu.eax) != 0) ? 0 : registers.cpu.es;
  registers.cpu.es = es;
  return segment;
}

std::uint16_t Tembra::BootSeqSupported() {
  const FarPtr buffer = far(records.data->probe_buffer);
  registers.sregs.es = buffer.seg;
  registers.regs.x.di = buffer.off;
  registers.regs.x.ax = bios_ax(kAhSystemService, kEepromRead);
  registers.regs.x.bx = 0x0000;
  registers.regs.x.cx = 0x0002;
  int86x(kBiosInt);
  return registers.regs.h.ah == kAhOk ? 1 : 0;
}

// The EEPROM transfers load the processor directly: ES:DI the buffer, CX the count, BX the EEPROM
// offset. The caller's ES is kept; nothing is read back.
void Tembra::eeprom_transfer(std::uint16_t function, FarPtr buffer, std::uint16_t count,
                             std::uint16_t offset) {
  const std::uint16_t es = registers.cpu.es;
  registers.cpu.es = buffer.seg;
  set_low16(registers.cpu.edi, buffer.off);
  set_low16(registers.cpu.ecx, count);
  set_low16(registers.cpu.ebx, offset);
  set_low16(registers.cpu.eax, function);
  m.interrupt(kBiosInt, registers.cpu);
  registers.cpu.es = es;
}

void Tembra::WriteEEPROM(FarPtr BootSeqPtr, std::uint16_t bytecount, std::uint16_t boffset) {
  eeprom_transfer(bios_ax(kAhSystemService, kEepromWrite), BootSeqPtr, bytecount, boffset);
}

void Tembra::ReadEEPROM(FarPtr BootSeqPtr, std::uint16_t bytecount, std::uint16_t boffset) {
  eeprom_transfer(bios_ax(kAhSystemService, kEepromRead), BootSeqPtr, bytecount, boffset);
}

void Tembra::CrcEEPROM() {
  registers.regs.x.ax = bios_ax(kAhSystemService, kEepromRecomputeChecksum);
  registers.regs.x.bx = 0x0000;
  int86x(kBiosInt);
}

void Tembra::reboot() {
  m.poke16({kBdaSegment, kResetFlagOffset}, 0x0000);  // cold start
  m.out8(kPortKbdCommand, kKbdPulseReset);            // pulse the reset line
}

FarPtr Tembra::dos_malloc(std::uint16_t size) {
  if (size == 0) return {};
  // Beyond FFF0h the paragraph count does not fit 16 bits: no such block can be had.
  if (size <= layout::kMaxBlock) {
    const auto paragraphs = static_cast<std::uint16_t>((size + 15u) / 16u);
    set_high8(registers.cpu.eax, kDosAllocate);
    set_low16(registers.cpu.ebx, paragraphs);
    m.interrupt(kDosInt, registers.cpu);
    if (!registers.cpu.cf) {
      const FarPtr block{low16(registers.cpu.eax), 0};
      static constexpr std::array<std::uint8_t, 512> kZeros{};
      for (std::uint32_t done = 0; done < size; done += kZeros.size()) {
        const std::size_t n = std::min<std::size_t>(kZeros.size(), size - done);
        m.copy_to_far(block + static_cast<std::uint16_t>(done), std::span(kZeros).first(n));
      }
      return block;
    }
  }
  m.write_handle(0, text_bytes(kAllocFailed, sizeof(kAllocFailed) - 1));
  return {};
}

void Tembra::dos_free(FarPtr ptr) {
  if (ptr.null()) return;
  const std::uint16_t es = registers.cpu.es;
  set_high8(registers.cpu.eax, kDosFree);
  registers.cpu.es = ptr.seg;
  m.interrupt(kDosInt, registers.cpu);
  const bool failed = registers.cpu.cf;
  registers.cpu.es = es;
  if (failed) m.write_handle(0, text_bytes(kFreeFailed, sizeof(kFreeFailed) - 1));
}

}  // namespace cmosutil
