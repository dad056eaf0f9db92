// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a machine file's JSON: the library validates the text whatever its layout, and hands each
// value over as it is read, so that the old trace and the history cost no values and the memories'
// hex no strings.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "firmware/sim/machine_file.h"

namespace firmware::sim::detail {

// The deepest nesting of arrays and objects that a machine file may have (copying or writing a
// deeper document would recurse past the end of the stack).
inline constexpr std::size_t kMaxNesting = 256;

// Parses `text` as one JSON document; throws MachineFileError ("not valid JSON: ...", or the
// nesting fault). A key given twice in one object keeps its first place and its last value. With
// `keep_trace` false the events of a top-level "trace" array are checked but not kept, leaving it
// empty; any other value of "trace" is kept for the field checks to judge.
// Given `memories`, the text is read as a machine keeps it: each of the top-level "bda", "ebda",
// "cmos" and "eeprom" written as an even number of digits 0-9 and a-f (the way the machine writes
// them) leaves the document, its bytes and its place going to `memories` (a save writes the same
// text again); any other value (upper-case digits, a fault) stays, for the field checks to judge.
// A valid history then comes back as its entries' text (see history_text).
Json parse_document(std::string_view text, bool keep_trace, MemoryBytes* memories = nullptr);

// Every entry of a history kept (see parse_text).
inline constexpr std::size_t kWholeHistory = std::numeric_limits<std::size_t>::max();

// The same, reading `text` in place (it is left changed); `original` gives the text as it was, only
// for the message when it is refused. A history read as text keeps its newest `history_kept`
// entries (a run saves no more), each entry checked.
// What such a read gives of a top-level "trace" array that it does not keep: the number of its
// events, and, given `each`, each event handed to it as it is read.
struct TraceSeen {
  std::size_t events = 0;
  const EachTraceEvent* each = nullptr;
};
Json parse_text(std::string& text, const std::function<std::string()>& original, bool keep_trace,
                MemoryBytes* memories, std::size_t history_kept = kWholeHistory, TraceSeen* seen = nullptr);

// The JSON library's message for a text it refused, without its exception prefix and without the
// text it quotes ("last read: '...'"): a machine file holds the password's encoding, and an error
// line must not show any of the file's bytes.
std::string syntax_message(std::string what);

}  // namespace firmware::sim::detail
