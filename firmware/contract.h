// SPDX-License-Identifier: GPL-2.0-or-later
// The platform's contract: the fixed places, ports, interrupt functions, security SMI calls and
// record layouts that the program, the machine behind it and the tools agree on. Each side keeps
// its own logic; only the numbers live here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace firmware {

// --- Fixed places of the PC

inline constexpr std::uint16_t kRomSegment = 0xF000;
inline constexpr std::uint16_t kBdaSegment = 0x0040;
inline constexpr std::uint16_t kResetFlagOffset = 0x0072;  // word at 0040:0072
inline constexpr std::uint16_t kBdaEbdaSegmentAt = 0x0E;   // word: the EBDA's segment
inline constexpr std::uint16_t kBdaMemoryKbAt = 0x13;      // word: conventional memory in KiB

// --- I/O ports

inline constexpr std::uint16_t kPortChipset = 0x1031;
inline constexpr std::uint8_t kChipsetBit = 0x40;  // the bit a run clears at its start and sets at its end
inline constexpr std::uint16_t kPortKbdCommand = 0x64;
inline constexpr std::uint8_t kKbdPulseReset = 0xFE;
inline constexpr std::uint16_t kPortSmiCommand = 0xB2;
inline constexpr std::uint16_t kPortSecurityPrep = 0x8000;  // written before a change request
inline constexpr std::uint16_t kPortFlashControl = 0x118C;

// --- BIOS services, INT 15h: the function in AH, the subfunction in AL. AH comes back 00h on
// success.

inline constexpr std::uint8_t kBiosInt = 0x15;

inline constexpr std::uint8_t kAhCmosService = 0xCA;  // BH bank (address bit 7), BL index (bits 0-6)
inline constexpr std::uint8_t kCmosRead = 0x00;       // AL = the byte
inline constexpr std::uint8_t kCmosWrite = 0x01;      // CL = the byte
inline constexpr std::uint8_t kCmosRecomputeChecksums = 0x04;

inline constexpr std::uint8_t kAhEbdaSegment = 0xC1;  // ES = the EBDA's segment

inline constexpr std::uint8_t kAhSystemService = 0xD2;
inline constexpr std::uint8_t kEepromRead = 0x02;  // CX bytes at EEPROM offset BX to ES:DI
inline constexpr std::uint8_t kEepromWrite = 0x03;
inline constexpr std::uint8_t kEepromRecomputeChecksum = 0x04;
inline constexpr std::uint8_t kVpdAddress = 0x07;  // ES:DI = the VPD record

// AX for a function and subfunction.
constexpr std::uint16_t bios_ax(std::uint8_t ah, std::uint8_t al) {
  return static_cast<std::uint16_t>(ah << 8 | al);
}

// AH answers.
inline constexpr std::uint8_t kAhOk = 0x00;
inline constexpr std::uint8_t kAhBadArgument = 0x01;
inline constexpr std::uint8_t kAhUnsupported = 0x86;

// --- Operating-system memory services, INT 21h: the function in AH, carry set on failure with
// the error code in AX.

inline constexpr std::uint8_t kDosInt = 0x21;
inline constexpr std::uint8_t kDosAllocate = 0x48;  // BX paragraphs -> AX segment; BX largest on failure
inline constexpr std::uint8_t kDosFree = 0x49;      // ES the block
inline constexpr std::uint16_t kDosBadFunction = 0x0001;
inline constexpr std::uint16_t kDosNoMemory = 0x0008;
inline constexpr std::uint16_t kDosBadBlock = 0x0009;

// --- Security SMI: OUT DX,AL with DX = B2h, AL = 20h, bits 16-31 of EAX the signature and AH the
// function code. The answer is the status word in AX.

inline constexpr std::uint16_t kSmiSignature = 0x534D;
inline constexpr std::uint8_t kSmiCommand = 0x20;

inline constexpr std::uint8_t kSmiIsPapInstalled = 0x03;
inline constexpr std::uint8_t kSmiChangeRequest = 0x04;
inline constexpr std::uint8_t kSmiCheckPap = 0x05;
inline constexpr std::uint8_t kSmiInfoRequest = 0x08;
inline constexpr std::uint8_t kSmiUnlockFlash = 0x0A;

inline constexpr std::uint16_t kSmiStatusOk = 0x0000;
inline constexpr std::uint16_t kSmiStatusNoPap = 0x0001;        // no password installed
inline constexpr std::uint16_t kSmiStatusRefused = 0x0004;      // wrong password, or change refused
inline constexpr std::uint16_t kSmiStatusWriteEEPROM = 0x0040;  // change: write the packet to the EEPROM

// The configuration record handed to the firmware by physical address: CMOS image at +0 (index n
// holds address n), the boot-sequence bytes, then the security change packet.
inline constexpr std::size_t kRecordBootSequenceAt = 256;
inline constexpr std::size_t kRecordBootSequenceLen = 32;
inline constexpr std::size_t kRecordPacketAt = 288;
inline constexpr std::size_t kRecordSize = 379;

// The security change packet, little-endian.
inline constexpr std::size_t kPacketSize = 91;
inline constexpr std::size_t kPacketReqTypeAt = 0;
inline constexpr std::size_t kPacketNewPapAt = 1;
inline constexpr std::size_t kPacketNewHdpAt = 8;
inline constexpr std::size_t kPacketNewCmosHashAt = 16;
inline constexpr std::size_t kPacketOldCmosHashAt = 36;
inline constexpr std::size_t kPacketReservedAt = 56;
inline constexpr std::size_t kPacketCurrentPapAt = 62;
inline constexpr std::size_t kPacketCrcAt = 69;
inline constexpr std::size_t kPacketDummyAt = 71;
static_assert(kRecordPacketAt + kPacketSize == kRecordSize);

// --- The administrative password's place: CMOS B8h-BEh, one encoded byte per scan code, the
// positions after the last one FFh. No password is installed while all seven bytes are FFh.

inline constexpr std::size_t kPapFirst = 0xB8;
inline constexpr std::size_t kPapLen = 7;
inline constexpr std::uint8_t kPapUnused = 0xFF;

constexpr bool pap_installed(std::span<const std::uint8_t, 256> cmos) {
  return std::any_of(cmos.begin() + kPapFirst, cmos.begin() + kPapFirst + kPapLen,
                     [](std::uint8_t b) { return b != kPapUnused; });
}

// Whether a CMOS address holds a byte of the password.
constexpr bool in_pap(std::size_t address) {
  return address >= kPapFirst && address < kPapFirst + kPapLen;
}

// --- The VPD record in the system ROM: signature, its own length byte, and the BIOS level text
// whose first two characters are the build identifier.

inline constexpr std::array<std::uint8_t, 5> kVpdSignature{0xAA, 0x55, 'V', 'P', 'D'};
inline constexpr std::size_t kVpdLengthAt = 5;
inline constexpr std::size_t kVpdLevelAt = 13;
inline constexpr std::size_t kVpdLevelLen = 9;
inline constexpr std::size_t kVpdBuildIdLen = 2;
inline constexpr std::size_t kVpdMinSize = kVpdLevelAt + kVpdLevelLen;
static_assert(kVpdMinSize == 22);

}  // namespace firmware
