// SPDX-License-Identifier: GPL-2.0-or-later
// TEMBRA.COM's layout in its one segment, as its start-up code and any loader of it agree on it.
// Plain numbers only, so that a loader built for another platform can include it too.
#pragma once

#include <cstdint>

namespace firmware::dos {

// The image is loaded at offset 100h of its segment, after the program segment prefix.
inline constexpr std::uint16_t kComOrigin = 0x0100;
// The largest image the build accepts.
inline constexpr std::uint32_t kComMaxSize = 24 * 1024;

// The program's records (the firmware's buffers) sit at this 16-aligned offset of the segment,
// zeroed at start-up. Their far addresses are normalised: segment DS + kRecordsParagraph, offset
// within the records.
inline constexpr std::uint16_t kRecordsOffset = 0x8000;
inline constexpr std::uint16_t kRecordsParagraph = kRecordsOffset / 16;
inline constexpr std::uint16_t kRecordsSize = 0x0400;

// The memory the program keeps while it runs (its block is shrunk to this at start-up); the stack
// grows down from its top.
inline constexpr std::uint32_t kKeptBytes = 0xC000;
inline constexpr std::uint16_t kKeptParagraphs = kKeptBytes / 16;
inline constexpr std::uint16_t kStackTop = 0xC000;

static_assert(kRecordsOffset % 16 == 0);
static_assert(kComOrigin + kComMaxSize <= kRecordsOffset);
static_assert(kRecordsOffset + kRecordsSize < kStackTop);

}  // namespace firmware::dos
