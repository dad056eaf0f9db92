// SPDX-License-Identifier: GPL-2.0-or-later
// Security SMI routines: requests to the firmware's system-management code through a software SMI
// at port B2h. Each routine saves the caller's registers, loads the call, raises the SMI and hands
// back the firmware's status word; see povrtns.cpp for the register contract.
#pragma once

#include <cstdint>

#include "firmware/machine.h"

namespace povrtns {

// The request record in which main keeps the password buffer. Packed: 81 bytes.
struct [[gnu::packed]] POV_Change_s {
  std::int8_t Req_type;
  std::int16_t SecSetting;
  std::uint8_t NewKey[16];
  std::uint8_t Reserved[43];
  std::uint8_t EnteredOLDPAP[7];  // the decoded administrative password
  std::uint8_t PlanarRnd[10];     // PlanarRnd[0] is the password buffer's eighth byte, always zero
  std::int16_t Req_CRC;
};
static_assert(sizeof(POV_Change_s) == 81);

// The processor the routines run on: the machine and the registers as the caller left them.
struct Processor {
  firmware::Machine& machine;
  firmware::Cpu& cpu;
};

// Password installed? Hands back the firmware's whole EAX.
std::uint32_t isPAPinst(Processor p);
// Security change request with the record and the 8-byte password buffer. Hands back AX.
std::uint16_t Make_request(Processor p, firmware::FarPtr record, firmware::FarPtr password);
// Password check. Hands back the firmware's whole EAX.
std::uint32_t chkPAP(Processor p, firmware::FarPtr password);
// Security information request: the firmware fills the record in place. Hands back AX.
std::uint16_t Request_PAP(Processor p, firmware::FarPtr record, firmware::FarPtr password);
// Flash unlock, with the convention of chkPAP. Not used by the program's runs.
std::uint32_t unlockFlash(Processor p, firmware::FarPtr password);
// Clears the flash-control bits of the chipset register at port 118Ch. Not used by the program's runs.
void tFlash(firmware::Machine& machine);

}  // namespace povrtns
