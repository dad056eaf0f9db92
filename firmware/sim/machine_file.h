// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file: the state it describes, its reading and checking, and its saving.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/sim/trace_text.h"

namespace firmware::sim {

using Json = nlohmann::ordered_json;

// A machine file that cannot be used; what() names the fault (the caller adds the file's name).
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Services {
  bool cmos = true, eeprom = true, vpd = true, ebda = true, smi = true;
};

struct VpdRecord {
  std::uint16_t offset = 0;
  std::uint8_t length = 0;
  std::string build_level;  // up to 9 characters
};

struct RomPatch {
  std::uint16_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// Everything a machine file says, parsed and checked.
struct MachineState {
  static constexpr std::uint8_t kDefaultRomFill = 0xFF;  // a ROM's fill where the file names none
  std::uint8_t rom_fill = kDefaultRomFill;
  std::optional<VpdRecord> vpd;
  std::vector<RomPatch> patches;
  unsigned memory_kb = 639;
  unsigned ebda_kb = 1;
  std::vector<std::uint8_t> bda;   // up to 286 bytes at 0040:0000
  std::vector<std::uint8_t> ebda;  // EBDA bytes after its size byte
  std::array<std::uint8_t, 256> cmos{};
  std::vector<std::uint8_t> eeprom;
  Services services;
  std::array<std::uint8_t, 32> boot_sequence{};
  bool enhanced_security = false;
  std::optional<std::uint16_t> change_status;
  std::uint8_t chipset_1031 = 0x40;
  std::uint64_t resets = 0;
};

// The built-in default desktop, as a machine file document.
Json default_machine();

// Parses and checks a machine file document; throws MachineFileError.
MachineState parse_machine(const Json& doc);

// Writes the lasting state (CMOS, EEPROM, firmware store, chipset byte, restarts) back into `doc`,
// leaving every other field as it was.
void store_lasting(const MachineState& state, Json& doc);

// A machine file as read for inspection: its document, the state it describes, and what was asked.
struct MachineFile {
  // The document. Its memories (the hex of "bda", "ebda", "cmos" and "eeprom") are the state's: an
  // empty binary value keeps each one's place.
  Json doc;
  MachineState state;
  // Given MachineFileRead::trace, the events of the last run's "trace" (which the document holds
  // empty); else the memory that held the file's text, emptied (see SimMachine::reuse_memory).
  TraceEvents trace;
  std::string spare;
};
// What reading a machine file keeps.
struct MachineFileRead {
  bool trace = false;         // the trace's events (else only checked)
  bool whole_history = true;  // false: only the newest entries, those a run keeps
};
// Reads a machine file without a lock and without changing it; throws MachineFileError with the
// file's name in the message.
MachineFile read_machine_file(const std::filesystem::path& path, MachineFileRead what = {});

}  // namespace firmware::sim

namespace firmware::sim::detail {

// The largest machine file that is read.
inline constexpr std::size_t kMaxMachineFile = 16u << 20;

// The built-in desktop as parsed state; default_machine() is its document and every field that a
// machine file leaves out takes its value from here.
const MachineState& default_state();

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

}  // namespace firmware::sim::detail
