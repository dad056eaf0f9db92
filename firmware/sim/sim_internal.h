// Pieces of the simulated machine shared between its source files: hex text, the built-in profile,
// the machine file on disk and the security firmware. Not part of the machine's public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/regs.h"
#include "firmware/sim/sim_machine.h"
#include "support/hex.h"

namespace firmware::sim::detail {

// Size of the simulated address space: 1 MiB and the high memory area above it, so that every far
// address plus 64 KiB lies inside.
inline constexpr std::size_t kAddressSpace = 0x120000;

// The largest machine file that is read.
inline constexpr std::size_t kMaxMachineFile = 16u << 20;

// Fixed-width lower-case hex text.
using support::append_hex;
using support::hex2;
using support::hex4;
using support::hex8;
using support::hex_bytes;

// The built-in desktop as parsed state; default_machine() is its document and every field that a
// machine file leaves out takes its value from here.
const MachineState& default_state();

class TraceText;

// The machine file's text as saved: the document indented, one trace event per line, a memory held
// as bytes written as its hex. Given a run's `trace`, its events are written as the value of
// "trace" in place of the document's own; given its `state`, each memory held as bytes is written
// from the state's bytes (a run's document keeps only their places, see release_memories).
std::string format_document(const Json& doc, const TraceText* trace = nullptr,
                            const MachineState* state = nullptr);
// The same text handed to `write` as it is made, in batches of pieces whose own text is some
// 64 KiB (long texts of the trace and the history passed as they stand), so that saving a large
// machine file never holds its text whole, and a common one is written in one call.
void write_document(const Json& doc, const TraceText* trace, const MachineState* state,
                    const std::function<void(std::span<const std::string_view>)>& write);

// parse_machine for a document that its caller gives up: the memories it holds as bytes move to
// the state, empty byte values keeping their places (see release_memories).
MachineState take_machine(Json& doc);
// For a document whose state parse_machine has made: each memory held as bytes gives them up, an
// empty byte value keeping its place (the state holds the same bytes, a large EEPROM or EBDA once).
void release_memories(Json& doc);
// The lasting state written into `doc` as store_lasting does, the CMOS and the EEPROM as such
// places, for format_document to fill from the state.
void place_lasting(const MachineState& state, Json& doc);
// Each memory held as bytes in `doc` as hex text again, from the state's bytes.
void memories_as_text(const MachineState& state, Json& doc);

// Reads and parses a machine file (JSON only, no field checks); throws MachineFileError naming the
// fault without the file's name. With `keep_trace` false the events of the top-level "trace" array
// are parsed but not kept, leaving it empty (a run replaces them anyway), and the memories come
// back as bytes where they can (Memories::bytes); any other value of "trace" is kept for the field
// checks to judge. Given `spare`, the text read goes there emptied, its memory kept: pages the
// process has touched already, for the run's trace to use again (unless it is more than
// kTraceReusedMost, and freed).
// Of a history, the newest `history_kept` entries are kept.
Json load_document(const std::filesystem::path& path, bool keep_trace = true, std::string* spare = nullptr,
                   std::size_t history_kept = std::numeric_limits<std::size_t>::max());
// The same, the trace's events going to `trace` as text (see read_machine_file).
Json load_document(const std::filesystem::path& path, TraceEvents& trace);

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
// One entry's text added to a history held as text, on a line of its own.
void add_history_line(Json::binary_t& text, std::string_view entry);
// A history held as text: that text, and each entry's text in it, oldest first.
std::string_view history_text(const Json& history);
std::vector<std::string_view> history_lines(const Json& history);

// The security firmware behind the SMI command port. It works on the machine's lasting state and
// on physical memory, where the records handed to it by address live.
class SecurityFirmware {
 public:
  SecurityFirmware(MachineState& state, std::span<std::uint8_t> memory) : state_(state), memory_(memory) {}

  // A write of AL to port B2h with the registers as loaded. Answers a call in the low half of EAX
  // and returns true; returns false, registers untouched, when nothing answers.
  bool call(Cpu& cpu);

 private:
  bool password_installed() const;
  bool password_matches(const Cpu& cpu) const;
  std::uint16_t change_request(std::uint32_t record, bool matches);
  void info_request(std::uint32_t record);
  std::uint8_t read_phys(std::uint64_t addr) const;
  void write_phys(std::uint64_t addr, std::uint8_t v);

  MachineState& state_;
  std::span<std::uint8_t> memory_;
};

}  // namespace firmware::sim::detail
