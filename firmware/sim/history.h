// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's record of the runs that reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/command_line.h"
#include "firmware/sim/machine_file.h"

namespace firmware::sim {

// A run's arguments (those after the program's name) as a record of it may show them: what the
// program takes them for decides (command_line::argument_use). The data file's name and the option
// words it takes are shown, cut to kShownLength bytes ("..." ending the cut ones); a password
// option shows only the characters compared; every other argument, and the value after a
// password option, is "**". At most kShownArguments are shown, a last "..." standing for any more.
inline constexpr std::size_t kShownLength = 64;
inline constexpr std::size_t kShownArguments = command_line::kMostArguments - 1;  // as many as a run takes
std::vector<std::string> masked_arguments(const std::vector<std::string>& arguments);

// A document's "history" as the JSON array of its entries, oldest first: the value itself, or, for
// a history that the reader kept as its entries' text, the entries that text holds.
Json history_entries(const Json& history);

}  // namespace firmware::sim

namespace firmware::sim::detail {

// The history: one entry per run that reached the machine, newest last, the newest kHistoryKept.
// Each entry is one compact object, {"time":"...","arguments":[...],"exit_code":0,
// "restarted":false,"events":249}. A document holds the history as the array it is, or, as a
// reader of the machine file may leave it, as its entries' text: a binary value whose bytes are
// the entries as the saved file holds them between "[" and "\n  ]" (one a line, as the trace's
// events, see TraceText::lines), each checked and written as the machine writes one.
// A run adds to that text and saves it without building a value for any entry.
inline constexpr std::size_t kHistoryKept = 200;
// The time now as the history writes it, "2026-12-30T08:00:00Z".
std::string utc_now();
// Adds one run's entry to the document's history (made when missing), dropping the oldest beyond
// kHistoryKept. The arguments are those after the program's name; they are stored masked.
void append_history(Json& doc, const std::vector<std::string>& arguments, int exit_code, bool restarted,
                    std::size_t events);
// A history that the reader found faulty, as a binary value of this subtype: its bytes are the
// fault, which check_history gives.
inline constexpr std::uint8_t kHistoryFault = 1;
// Throws MachineFileError naming the fault when a document's "history", or its entry `index`, is
// not one the machine writes.
void check_history(const Json& history);
void check_history_entry(std::size_t index, const Json& entry);
// An entry as the machine writes it: the library's compact text of the object append_history makes.
std::string entry_text(const Json& entry);
// A history held as text: that text, and each entry's text in it, oldest first.
std::string_view history_text(const Json& history);
std::vector<std::string_view> history_lines(const Json& history);

}  // namespace firmware::sim::detail
