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

// The top-level fields that hold the machine's memories as hex (a machine file's bulk), in the
// order of every array below that has one element per memory.
inline constexpr std::array<std::string_view, 4> kMemoryFields = {"bda", "ebda", "cmos", "eeprom"};
inline constexpr std::size_t kMemoryCount = kMemoryFields.size();
// Each memory's number in kMemoryFields.
inline constexpr std::size_t kBda = 0, kEbda = 1, kCmos = 2, kEeprom = 3;

// Where the memories that a machine holds apart from its document stand among the document's
// top-level fields: each one's place in the saved order of those fields and these memories
// together. A save writes a placed memory there as hex; kNowhere: the document's own value, if
// any, is written.
struct MemoryPlaces {
  static constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
  std::array<std::size_t, kMemoryCount> at{kNowhere, kNowhere, kNowhere, kNowhere};
};

// The memories that a reader took out of a document: each one written as an even number of
// lower-case hex digits, decoded, and its place; the bytes of a memory without a place are empty.
struct MemoryBytes {
  std::array<std::vector<std::uint8_t>, kMemoryCount> bytes;
  MemoryPlaces places;
};

// The built-in default desktop, as a machine file document.
Json default_machine();

// Parses and checks a machine file document; throws MachineFileError. The memories that a reader
// took out of it move into the state, checked as the text they came from.
MachineState parse_machine(const Json& doc, MemoryBytes&& memories = {});

// Writes the lasting state (CMOS, EEPROM, firmware store, chipset byte, restarts) back into `doc`,
// leaving every other field as it was.
void store_lasting(const MachineState& state, Json& doc);

// A machine file as read: its document, where the memories the state holds stood in it, and the
// state it describes.
struct MachineFile {
  Json doc;  // every field but the memories at `places`
  MemoryPlaces places;
  MachineState state;
  std::size_t trace_size = 0;  // the number of the last run's trace events (the document holds none)
  // The memory that held the file's text, emptied (see SimMachine::reuse_memory).
  std::string spare;
};
// What reading a machine file keeps.
struct MachineFileRead {
  bool whole_history = true;  // false: only the newest entries, those a run keeps
  // Given, each of the trace's events handed to it as it is read (else they are only checked).
  const EachTraceEvent* each_event = nullptr;
};
// Reads a machine file without a lock and without changing it; throws MachineFileError with the
// file's name in the message.
MachineFile read_machine_file(const std::filesystem::path& path, MachineFileRead what = {});

}  // namespace firmware::sim

namespace firmware::sim::detail {

// The largest machine file that is read.
inline constexpr std::size_t kMaxMachineFile = 16u << 20;

// A fault of a machine file's field: MachineFileError "field: what".
[[noreturn]] void fault(std::string_view field, const std::string& what);
// A value's kind as a fault names it: "a fraction", "a negative number", "string", ...
std::string type_name(const Json& v);
// Faults "expected an object (an array), got ..." for a value of another kind.
void check_object(std::string_view field, const Json& v);
void check_array(std::string_view field, const Json& v);

// The built-in desktop as parsed state; default_machine() is its document and every field that a
// machine file leaves out takes its value from here.
const MachineState& default_state();

// Each memory's bytes, as a save writes those placed (MemoryPlaces).
using MemoryViews = std::array<std::span<const std::uint8_t>, kMemoryCount>;
MemoryViews memories_of(const MachineState& state);
MemoryViews memories_of(const MemoryBytes& memories);
// The number of the memory field `key` in kMemoryFields; kMemoryCount for any other key.
std::size_t memory_index(std::string_view key);

// The machine file's text as saved: the document indented, one trace event per line, each memory
// at `places` written as its hex from `memories`. Given a run's `trace`, its events are written as
// the value of "trace" in place of the document's own.
std::string format_document(const Json& doc, const MemoryPlaces& places = {},
                            const MemoryViews& memories = {}, const TraceText* trace = nullptr);
// The same text handed to `write` as it is made, in batches of pieces whose own text is some
// 64 KiB (long texts of the trace and the history passed as they stand), so that saving a large
// machine file never holds its text whole, and a common one is written in one call.
void write_document(const Json& doc, const MemoryPlaces& places, const MemoryViews& memories,
                    const TraceText* trace,
                    const std::function<void(std::span<const std::string_view>)>& write);
// The document with each memory at `places` in it again, as hex from `memories`.
Json with_memories(const Json& doc, const MemoryPlaces& places, const MemoryViews& memories);

// store_lasting for a run's document, whose memories at `places` the state holds: the CMOS and the
// EEPROM are placed too (where the document held them, or after its fields), for the save to write
// from the state.
void store_lasting_for_save(const MachineState& state, Json& doc, MemoryPlaces& places);

// read_machine_file's reading, its faults without the file's name (a run's session names the
// file in its own way). A text small enough for a trace to take over (kTraceReusedMost) comes
// back as `spare`, emptied, unless the trace's events are kept.
MachineFile load_machine_file(const std::filesystem::path& path, MachineFileRead what);

}  // namespace firmware::sim::detail
