// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration record: the working form of a machine's configuration, and the buffer that the
// security firmware reads and writes in place. Its layout binds: the firmware knows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/contract.h"

namespace cmosutil {

// The security change packet, filled and read by the firmware. Packed, 91 bytes, little-endian.
struct [[gnu::packed]] Sec_change {
  std::uint8_t Req_type;
  std::uint8_t NewPAP[7];
  std::uint8_t NewHDP[8];
  std::uint8_t NewCMOSHash[20];
  std::uint8_t OldCMOSHash[20];
  std::uint8_t reserved[6];
  std::uint8_t C_PAP[7];
  std::int16_t C_CRC;
  std::uint8_t DUMMY[20];
};

struct [[gnu::packed]] Config_change_s {
  std::uint8_t CMOSData[256];  // element n holds CMOS address n; 00h-0Fh are never used
  std::uint8_t BootSequenceData[32];
  Sec_change SecChangePacket;
};

static_assert(sizeof(Sec_change) == firmware::kPacketSize);
static_assert(offsetof(Sec_change, Req_type) == firmware::kPacketReqTypeAt);
static_assert(offsetof(Sec_change, NewPAP) == firmware::kPacketNewPapAt);
static_assert(offsetof(Sec_change, NewHDP) == firmware::kPacketNewHdpAt);
static_assert(offsetof(Sec_change, NewCMOSHash) == firmware::kPacketNewCmosHashAt);
static_assert(offsetof(Sec_change, OldCMOSHash) == firmware::kPacketOldCmosHashAt);
static_assert(offsetof(Sec_change, reserved) == firmware::kPacketReservedAt);
static_assert(offsetof(Sec_change, C_PAP) == firmware::kPacketCurrentPapAt);
static_assert(offsetof(Sec_change, C_CRC) == firmware::kPacketCrcAt);
static_assert(offsetof(Sec_change, DUMMY) == firmware::kPacketDummyAt);
static_assert(sizeof(Config_change_s) == firmware::kRecordSize);
static_assert(offsetof(Config_change_s, BootSequenceData) == firmware::kRecordBootSequenceAt);
static_assert(sizeof(Config_change_s::BootSequenceData) == firmware::kRecordBootSequenceLen);
static_assert(offsetof(Config_change_s, SecChangePacket) == firmware::kRecordPacketAt);

// CMOS addresses of the administrative password.
using firmware::kPapFirst;
using firmware::kPapLen;

// The EEPROM takes the first 64 bytes of the security change packet at offset 80h.
inline constexpr std::uint16_t kPacketEEPROMCount = 0x40;
inline constexpr std::uint16_t kPacketEEPROMOffset = 0x80;

}  // namespace cmosutil
