// The configuration record: the working form of a machine's configuration, and the buffer that the
// security firmware reads and writes in place. Its layout binds: the firmware knows it.
#pragma once

#include <cstddef>
#include <cstdint>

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

static_assert(sizeof(Sec_change) == 91);
static_assert(offsetof(Sec_change, NewPAP) == 1);
static_assert(offsetof(Sec_change, NewHDP) == 8);
static_assert(offsetof(Sec_change, NewCMOSHash) == 16);
static_assert(offsetof(Sec_change, OldCMOSHash) == 36);
static_assert(offsetof(Sec_change, reserved) == 56);
static_assert(offsetof(Sec_change, C_PAP) == 62);
static_assert(offsetof(Sec_change, C_CRC) == 69);
static_assert(offsetof(Sec_change, DUMMY) == 71);
static_assert(sizeof(Config_change_s) == 379);
static_assert(offsetof(Config_change_s, BootSequenceData) == 256);
static_assert(offsetof(Config_change_s, SecChangePacket) == 288);

// CMOS addresses of the administrative password (one encoded byte per scan code, FFh-padded).
inline constexpr std::size_t kPapFirst = 0xB8;
inline constexpr std::size_t kPapLen = 7;

// The EEPROM takes the first 64 bytes of the security change packet at offset 80h.
inline constexpr std::uint16_t kPacketEEPROMCount = 0x40;
inline constexpr std::uint16_t kPacketEEPROMOffset = 0x80;

}  // namespace cmosutil
