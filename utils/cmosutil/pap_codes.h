// SPDX-License-Identifier: GPL-2.0-or-later
// Password texts: the scan-code text of a "/pap" or "/newpap" value decoded into bytes, and a new
// password's scan codes encoded the way the firmware keeps them.
#pragma once

#include <cstdint>

namespace cmosutil {

// Scan-code text to bytes: two characters a byte, at most `length` bytes, stopping at the text's end.
void satox(const char* astring, std::uint8_t* hstring, std::int16_t length);
// Encodes up to `charCount` decoded scan codes in place, then fills the rest of the 7 bytes with FFh.
void flipNibbles(std::uint8_t* password, std::int16_t charCount);

}  // namespace cmosutil
