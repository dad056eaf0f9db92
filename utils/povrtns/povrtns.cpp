// SPDX-License-Identifier: GPL-2.0-or-later
// The security SMI routines. At the moment of the SMI the firmware sees:
//   EAX = 534D cc 20h (cc: the function code), DX = 00B2h,
//   EBX, ECX = the 8 password bytes (byte 0 in the lowest bits of EBX), for routines with a password,
//   ES:DI = the record, EDI = its physical address computed in 32 bits, for routines with a record,
//   DS:SI = the password buffer.
// Every register the caller had comes back unchanged except the answer: the whole EAX for isPAPinst,
// chkPAP and unlockFlash, AX alone (upper half kept) for Request_PAP and Make_request.
#include "utils/povrtns/povrtns.h"

#include <optional>

namespace povrtns {
namespace {

using firmware::Cpu;
using firmware::FarPtr;

std::uint32_t le32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

// EBX and ECX from the two 32-bit words of the password buffer at DS:SI.
void load_pw(Processor p) {
  std::uint8_t pw[8];
  p.machine.copy_from_far({p.cpu.ds, firmware::low16(p.cpu.esi)}, pw);
  p.cpu.ebx = le32(pw);
  p.cpu.ecx = le32(pw + 4);
}

// Raises the SMI for the function code in AH; whatever the firmware leaves in ESI and EDI is dropped.
void GenSMI(Processor p) {
  const std::uint32_t esi = p.cpu.esi;
  const std::uint32_t edi = p.cpu.edi;
  const std::uint8_t function = firmware::high8(p.cpu.eax);
  p.cpu.eax =
      std::uint32_t{firmware::kSmiSignature} << 16 | std::uint32_t{function} << 8 | firmware::kSmiCommand;
  firmware::set_low16(p.cpu.edx, firmware::kPortSmiCommand);
  p.machine.smi(p.cpu);
  p.cpu.esi = esi;
  p.cpu.edi = edi;
}

enum class Answer { whole_eax, ax_only };

struct Request {
  std::uint8_t function;
  std::optional<FarPtr> record;
  std::optional<FarPtr> password;
  Answer answer;
};

std::uint32_t make_call(Processor p, const Request& rq) {
  const Cpu saved = p.cpu;
  if (rq.function == firmware::kSmiChangeRequest) {
    // The change request is announced on port 8000h; the byte is whatever AL holds.
    p.machine.out8(firmware::kPortSecurityPrep, firmware::low8(p.cpu.eax));
  }
  if (rq.password) {
    p.cpu.ds = rq.password->seg;
    firmware::set_low16(p.cpu.esi, rq.password->off);
    load_pw(p);
  }
  if (rq.record) {
    p.cpu.es = rq.record->seg;
    p.cpu.edi = (std::uint32_t{p.cpu.es} << 4) + rq.record->off;
  }
  firmware::set_high8(p.cpu.eax, rq.function);
  GenSMI(p);
  const std::uint32_t eax = p.cpu.eax;
  p.cpu = saved;
  if (rq.answer == Answer::whole_eax) {
    p.cpu.eax = eax;
  } else {
    firmware::set_low16(p.cpu.eax, firmware::low16(eax));
  }
  return rq.answer == Answer::whole_eax ? eax : firmware::low16(eax);
}

}  // namespace

std::uint32_t isPAPinst(Processor p) {
  return make_call(p, {firmware::kSmiIsPapInstalled, std::nullopt, std::nullopt, Answer::whole_eax});
}

std::uint16_t Make_request(Processor p, FarPtr record, FarPtr password) {
  return static_cast<std::uint16_t>(
      make_call(p, {firmware::kSmiChangeRequest, record, password, Answer::ax_only}));
}

std::uint32_t chkPAP(Processor p, FarPtr password) {
  return make_call(p, {firmware::kSmiCheckPap, std::nullopt, password, Answer::whole_eax});
}

std::uint16_t Request_PAP(Processor p, FarPtr record, FarPtr password) {
  return static_cast<std::uint16_t>(
      make_call(p, {firmware::kSmiInfoRequest, record, password, Answer::ax_only}));
}

std::uint32_t unlockFlash(Processor p, FarPtr password) {
  return make_call(p, {firmware::kSmiUnlockFlash, std::nullopt, password, Answer::whole_eax});
}

void tFlash(firmware::Machine& machine) {
  // Clears bits 0-15, 20, 26, 29, 30 and 31 of the flash-control register.
  const std::uint32_t v = machine.in32(firmware::kPortFlashControl);
  machine.out32(firmware::kPortFlashControl, v & 0x1BEF0000u);
}

}  // namespace povrtns
