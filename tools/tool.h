// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool: the companion command. Shared pieces of its subcommands: exit codes, the one-line
// failure, loading data files and machines, and the text helpers they print with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/sim/sim_machine.h"
#include "support/hex.h"
#include "utils/cmosutil/layout.h"
#include "utils/cmosutil/probe.h"

namespace CLI {
class App;
}

namespace tool {

using Json = firmware::sim::Json;
using Bytes = std::vector<std::uint8_t>;

// Exit codes of the tool. check and plan end with the rehearsed tembra run's code (0-9) instead.
enum Exit : int {
  kExitOk = 0,
  kExitDiffer = 1,    // diff: the inputs differ; inspect: the file has faults
  kExitBadInput = 2,  // usage error; an input missing, unreadable or invalid
};

// The one-line error a subcommand ends with: "tembra-tool: <message>" on standard error.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// --- Inputs

// A data file's bytes. Missing, unreadable, a folder, or far larger than any data file: Failure(2).
Bytes read_data_file(const std::string& path);

// A machine as the tool sees it: the file read without a lock and never changed.
struct Machine {
  std::string path;                    // as given, or the default machine's path
  bool builtin = false;                // the default machine's file does not exist yet: its built-in profile
  Json history = Json::array();        // the runs that reached it, oldest first (see history_entries)
  std::size_t trace_size = 0;          // how many events the last run made
  firmware::sim::MachineState parsed;  // the file read once: everything else is built from this
  // The machine built from the parsed state, which moves into it, known as a copy of the file at
  // `path` (none when the caller asked for none). Only its ROM has been read (to find the BIOS
  // level): no run has used it yet, and one rehearsal may.
  std::unique_ptr<firmware::sim::SimMachine> machine;
  cmosutil::BiosLevel bios;  // what the program's own BIOS identification finds

  // The machine file a run would use, for its rehearsal to meet (none for the built-in default).
  std::filesystem::path file() const {
    return builtin ? std::filesystem::path() : std::filesystem::path(path);
  }
  // The state the file holds: the machine's, when there is one, until a rehearsal uses it up.
  const firmware::sim::MachineState& state() const { return machine ? machine->state() : parsed; }
};

// What a caller needs beyond the file's state: nothing more, the BIOS level (found in the ROM the
// state describes, laid out alone), or a machine to rehearse on and its level.
enum class Built { nothing, level, machine };

// A machine file; missing, unreadable or invalid: Failure(2) naming the file and the fault.
// Its trace is checked and counted, not kept; given `each_event`, each event is handed to it as it
// is read.
Machine load_machine(const std::string& path, Built built = Built::machine,
                     const firmware::sim::EachTraceEvent* each_event = nullptr);
// The machine tembra would use: TEMBRA_MACHINE, else the default machine (its built-in profile
// when the file has not been created yet; nothing is created here).
Machine load_selected_machine(Built built = Built::machine,
                              const firmware::sim::EachTraceEvent* each_event = nullptr);
// The machine that the document `doc` describes, named `path` (a file just written from it, or the
// built-in default not created yet): its state checked as a read of the file checks it.
Machine machine_of_document(const std::string& path, Json doc, Built built = Built::machine);

// The machine's BIOS level as text, or "" when the program refuses the machine.
std::string level_of(const Machine& m);

// --- Text

using support::hex2;                 // "4f"
using support::hex4;                 // "02e0"
using support::hex8;                 // "00000376"
using support::hex_bytes;            // "4000f0"
std::string address(unsigned a);     // "b8h"
std::string hexh2(unsigned v);       // "4fh": values named in sentences
std::string hexh4(unsigned v);       // "02e0h"
std::string hexh8(std::uint32_t v);  // "00010000h"
std::string lower(std::string s);
std::string pad(std::string_view s, std::size_t width);  // at least one blank after s
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Rows of 16 cells under a column header; `cell(i)` gives the text of cell i (two characters),
// `row_label(first)` the label of the row that starts at cell `first`.
template <typename Cell, typename Label>
std::string table16(std::size_t count, Cell cell, Label row_label, std::string_view indent = "  ");

// The output of a subcommand: text, or one JSON document.
void print_text(std::string text);
void print_json(const Json& doc);
// Text written as it is (a document written in parts).
void print_raw(std::string_view text);
// `s` as a JSON string, as print_json writes it.
void append_json_string(std::string& out, std::string_view s);
// The fields every JSON document starts with.
Json json_head(std::string_view command);

// --- Subcommands; each returns its exit code or throws Failure.

struct InspectArgs {
  std::string file;
  bool json = false;
};
int inspect(const InspectArgs& a);

struct CheckArgs {
  std::string file;
  std::optional<std::string> machine;
  bool man = false;
  bool ski = false;                   // the update's /ski
  std::optional<std::string> pap;     // the update's /pap CODES
  std::optional<std::string> newpap;  // the update's /newpap CODES
  bool json = false;
};
int check(const CheckArgs& a);

enum class MapMode { automatic, always, never };
struct DiffArgs {
  std::string a;
  std::optional<std::string> b;
  std::optional<std::string> machine;
  MapMode map = MapMode::automatic;
  bool color = false;              // changed bytes of the map in reverse video, else marked with ">"
  bool ski = false;                // CMOS 48h left alone by the update, and out of the comparison
  std::optional<std::string> pap;  // with a machine: the update's /pap CODES
  bool json = false;
};
int diff(const DiffArgs& a);

struct PlanArgs {
  std::optional<std::string> machine;
  bool json = false;
  std::vector<std::string> arguments;  // what follows tembra on its command line
};
int plan(const PlanArgs& a);

struct MachineNewArgs {
  std::string path;
  std::string level;
  std::optional<std::string> password;
  std::optional<unsigned> ebda_kb;
  bool enhanced_security = false;
  bool no_cmos = false, no_eeprom = false, no_vpd = false, no_ebda = false, no_smi = false;
  std::vector<std::string> cmos;  // "ADDR=VALUE", hex
  bool force = false;
  bool json = false;
};
int machine_new(const MachineNewArgs& a);

struct MachinePathArgs {
  std::optional<std::string> path;  // none: the machine tembra would use
  bool json = false;
};
int machine_show(const MachinePathArgs& a);
int machine_trace(const MachinePathArgs& a);
int machine_history(const MachinePathArgs& a);

// run-com (run_com.cpp): the subcommand added to `app`, and its run, which hands over to the
// emulator and returns only by throwing Failure.
struct RunComArgs {
  std::optional<std::string> machine;
  bool stats = false;
  std::string com;
  std::vector<std::string> arguments;  // the program's command line
};
CLI::App* add_run_com(CLI::App& app, RunComArgs& args);
[[noreturn]] void run_com(const RunComArgs& a);

// --- Template definitions

template <typename Cell, typename Label>
std::string table16(std::size_t count, Cell cell, Label row_label, std::string_view indent) {
  std::string out;
  const std::string first_label = row_label(0);
  out += std::string(indent) + std::string(first_label.size(), ' ');
  out += "  0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  for (std::size_t row = 0; row < count; row += 16) {
    out += std::string(indent) + row_label(row);
    for (std::size_t i = row; i < row + 16 && i < count; ++i) out += " " + cell(i);
    out += "\n";
  }
  return out;
}

}  // namespace tool
