// Reading a machine file's JSON in time linear in its size, whatever the text: objects of any
// number of keys, arrays of any length, nesting up to a fixed depth. The old trace, which a run
// replaces, is checked by a strict scanner that builds nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware/sim/sim_machine.h"

namespace firmware::sim {

// Fills a TraceEvents (the reader's side of it).
struct TraceEventsAccess {
  static support::FileText& text(TraceEvents& t) { return t.text_; }
  static std::vector<std::pair<std::size_t, std::size_t>>& spans(TraceEvents& t) { return t.spans_; }
  static bool& as_written(TraceEvents& t) { return t.as_written_; }
};

}  // namespace firmware::sim

namespace firmware::sim::detail {

// The deepest nesting of arrays and objects that a machine file may have (copying or writing a
// deeper document would recurse past the end of the stack).
inline constexpr std::size_t kMaxNesting = 256;

// How the machine's memories are read: the hex strings of the top-level "bda", "ebda", "cmos" and
// "eeprom" (a machine file's bulk). As text, they are the strings they are. As bytes, a memory
// written as an even number of digits 0-9 and a-f (the way the machine writes them) comes back as
// its bytes, a binary value, decoded from the document's text with no string in between;
// format_document writes it as the same text again. Any other value of a memory (upper-case
// digits, escapes, a fault) is read as text, for the field checks to judge. As bytes, a "history"
// laid out entry by entry as the machine writes it is held as its entries' text (own_history).
// bytes_spending_text is bytes for a caller that owns the text and reads no memory's digits in it
// again: the memories are decoded once the whole text has been read, and the whole pages that held
// their digits are given back to the system as they are (the text no longer holds them), so that a
// large memory is never held twice, as digits and as bytes.
enum class Memories { text, bytes, bytes_spending_text };

// The top-level fields that hold the machine's memories as hex.
bool is_memory_field(std::string_view key);

// Parses `text` as one JSON document; throws MachineFileError ("not valid JSON: ...", or the
// nesting fault). A key given twice in one object keeps its first place and its last value. With
// `keep_trace` false the events of a top-level "trace" array are checked but not kept, leaving it
// empty; any other value of "trace" is kept for the field checks to judge.
Json parse_document(std::string_view text, bool keep_trace, Memories memories = Memories::text);

// As parse_document with `keep_trace` false, the events of a top-level "trace" array going to
// `trace` as text: `text` itself when the events are most of it, else a copy of the part that
// holds them (and `text` is freed). A text cut short while it was read (check_whole) is refused.
Json parse_document(support::FileText&& text, TraceEvents& trace, Memories memories = Memories::text);

// Throws MachineFileError when `text` is a mapped file's that was cut short while it was read:
// what was read since is not the file's.
void check_whole(const support::FileText& text);

// The strict scanner: whether `text` holds exactly one valid JSON value (surrounding white space
// allowed), nested at most `max_depth` arrays and objects deep. Builds no values.
bool valid_json(std::string_view text, std::size_t max_depth = kMaxNesting);

// The length of the JSON string that `text` begins with, its quotes included, when it is valid and
// holds no escape (the way the machine writes a name); else 0.
std::size_t plain_string_length(std::string_view text);

// The JSON library's message for a text it refused, without its exception prefix and without the
// text it quotes ("last read: '...'"): a machine file holds the password's encoding, and an error
// line must not show any of the file's bytes.
std::string syntax_message(std::string what);

}  // namespace firmware::sim::detail
