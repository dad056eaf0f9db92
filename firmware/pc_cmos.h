// SPDX-License-Identifier: GPL-2.0-or-later
// The PC's standard CMOS map: the well-known fields by address, and the BIOS's checksum word over
// 10h-2Dh. The simulated machine builds its default profile from it and the tool names and checks
// CMOS bytes with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "firmware/contract.h"

namespace firmware::pc_cmos {

inline constexpr unsigned kRtcStatusA = 0x0A;  // then status registers B, C and D
inline constexpr unsigned kDisketteTypes = 0x10;
inline constexpr unsigned kFixedDiskTypes = 0x12;
inline constexpr unsigned kEquipment = 0x14;
inline constexpr unsigned kBaseMemory = 0x15;     // word, KiB
inline constexpr unsigned kExtMemory = 0x17;      // word, KiB above 1 MiB
inline constexpr unsigned kDisk0Extended = 0x19;  // drive 0 type when 12h says Fh
inline constexpr unsigned kDisk1Extended = 0x1A;
inline constexpr unsigned kChecksumHigh = 0x2E;  // big-endian word: the sum of 10h-2Dh
inline constexpr unsigned kChecksumLow = 0x2F;
inline constexpr unsigned kExtMemoryPost = 0x30;  // word, as found by the power-on test
inline constexpr unsigned kCentury = 0x32;

// The bytes the checksum word covers.
inline constexpr unsigned kSumFirst = 0x10;
inline constexpr unsigned kSumLast = 0x2D;

enum class FieldKind {
  byte,      // one byte, shown as it is
  kib_word,  // a little-endian word counting KiB
  checksum,  // the checksum word, high byte first
  password,  // the administrative password: never shown
};

struct Field {
  unsigned first;
  unsigned length;
  const char* key;   // stable name for JSON
  const char* name;  // for people
  FieldKind kind;
};

inline constexpr std::array<Field, 11> kFields{{
    {kDisketteTypes, 1, "diskette_types", "diskette types", FieldKind::byte},
    {kFixedDiskTypes, 1, "fixed_disk_types", "fixed disk types", FieldKind::byte},
    {kEquipment, 1, "equipment", "equipment", FieldKind::byte},
    {kBaseMemory, 2, "base_memory", "base memory", FieldKind::kib_word},
    {kExtMemory, 2, "extended_memory", "extended memory", FieldKind::kib_word},
    {kDisk0Extended, 1, "disk0_extended_type", "disk 0 extended type", FieldKind::byte},
    {kDisk1Extended, 1, "disk1_extended_type", "disk 1 extended type", FieldKind::byte},
    {kChecksumHigh, 2, "checksum", "checksum", FieldKind::checksum},
    {kExtMemoryPost, 2, "extended_memory_post", "extended memory (POST)", FieldKind::kib_word},
    {kCentury, 1, "century", "century", FieldKind::byte},
    {kPapFirst, kPapLen, "administrative_password", "administrative password", FieldKind::password},
}};

// The 16-bit sum of 10h-2Dh.
constexpr std::uint16_t checksum(std::span<const std::uint8_t, 256> cmos) {
  std::uint16_t sum = 0;
  for (unsigned a = kSumFirst; a <= kSumLast; ++a) sum = static_cast<std::uint16_t>(sum + cmos[a]);
  return sum;
}

// Stores the sum of 10h-2Dh in 2Eh (high byte) and 2Fh (low byte).
constexpr void store_checksum(std::span<std::uint8_t, 256> cmos) {
  const std::uint16_t sum = checksum(cmos);
  cmos[kChecksumHigh] = static_cast<std::uint8_t>(sum >> 8);
  cmos[kChecksumLow] = static_cast<std::uint8_t>(sum);
}

}  // namespace firmware::pc_cmos
