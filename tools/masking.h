// SPDX-License-Identifier: GPL-2.0-or-later
// What the tool never prints: every value that is derived from the administrative password. The
// password's encoding in CMOS B8h-BEh is a fixed invertible map of its scan codes, and any value
// computed over those bytes (the image checksum, the change packet's digests of CMOS 10h-FFh)
// lets a short password be found by trying keys offline. Every output of tembra-tool, text and
// JSON, shows CMOS bytes, EEPROM bytes and the image checksum through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/hex.h"
#include "tools/sections.h"
#include "tools/tool.h"

namespace tool::masking {

// What a masked byte is shown as, in tables, differences, traces and JSON alike.
inline constexpr const char* kMask = "**";

// CMOS B8h-BEh, the encoded administrative password.
bool cmos_masked(unsigned address);

// The EEPROM bytes that an update writes from the security change packet and that carry the
// password or a digest over it: the new and the current password fields and the digests of the
// new and of the old CMOS 10h-FFh.
bool eeprom_masked(std::size_t offset);

// A byte as shown: two lower-case hex digits, or "**".
std::string cmos_cell(unsigned address, std::uint8_t value);
std::string eeprom_cell(std::size_t offset, std::uint8_t value);

// The image checksum (byte 276) covers CMOS B8h-BEh: only whether it matches bytes 0-275 is shown.
std::string image_checksum_text(bool matches);  // "matches bytes 0-275", "does not match bytes 0-275"
Json image_checksum_json(bool matches);         // {"matches": true}

// Whether byte `offset` of a data file derives from the password: the image's CMOS B8h-BEh and its
// checksum, the EEPROM section's bytes that eeprom_masked() names, and that section's block sum
// when its block holds any of them.
bool data_file_masked(const DataFileLayout& file, std::size_t offset);
// A data file's bytes as hex, two lower-case digits a byte, each byte above as "**".
std::string data_file_hex(std::span<const std::uint8_t> file);

// A register or port value as a trace records it, up to 8 hex digits, where a masked byte ("**")
// reads as 00h. Anything else is no value.
std::optional<unsigned> masked_trace_hex(std::string_view text);
// The same, inline for the common value: a register's four plain digits (a trace's description
// reads six of them an event).
[[gnu::always_inline]] inline std::optional<unsigned> trace_hex(std::string_view text) {
  if (text.size() == 4) {
    if (const auto plain = support::parse_hex(text, 4)) return *plain;
  }
  return masked_trace_hex(text);
}

}  // namespace tool::masking
