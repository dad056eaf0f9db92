// SPDX-License-Identifier: GPL-2.0-or-later
// A rehearsal of one tembra run: the program's own run sequence (run_tembra) on a copy of a machine
// held in memory, with the data file held in memory too, so that nothing on disk changes. Its exit
// code, console output and the machine's state afterwards are what the real run would give; plan,
// check and diff --machine all report from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/sim/data_file.h"
#include "firmware/sim/sim_machine.h"
#include "utils/cmosutil/datafile.h"

namespace tool {

using Bytes = std::vector<std::uint8_t>;

// What happens to the administrative password (CMOS B8h-BEh), without a value.
enum class PasswordChange { unchanged, installed, removed, replaced };
// "unchanged", "installed", "removed", "replaced".
const char* password_key(PasswordChange change);

// Whether a rehearsal keeps the run's events, or only counts them (for a report that lists none:
// writing them took about a third of a rehearsed update's time).
enum class Events { kept, counted };

struct Rehearsal {
  int exit_code = 0;
  std::string output;  // tembra's standard output
  std::string errors;  // what it wrote to the console handle (the process's standard error)
  firmware::sim::MachineState before, after;  // `before` without its EBDA, which no report compares
  firmware::sim::TraceEvents events;          // the events, each as the machine file holds it (compact JSON);
                                              // none where they were only counted
  std::size_t event_count = 0;                // how many events the run made
  std::size_t refused_allocations = 0;        // the run's requests for DOS memory that were refused
  std::optional<Bytes> capture;               // the data file a capture would have put in place
  bool restarts = false;                      // the run would restart the machine
  // The data file as an update opened it for reading, still open; null where the run opened none
  // (it stopped before, or the file was refused or could not be opened).
  std::unique_ptr<firmware::sim::DataFile> data_read;

  bool restart() const { return restarts; }
  // The events as JSON values, parsed when asked for: most reports need only their number.
  firmware::sim::Json trace() const;
  PasswordChange password() const;
  // CMOS 10h-FFh, the boot sequence or the password would differ after the run.
  bool configuration_changed() const;
};

// Runs tembra with `arguments` (what follows the program's name) on a copy of the machine that
// `machine_doc` describes (a bad document throws firmware::sim::MachineFileError). A key read is
// answered at once. An update reads its data file from disk; a capture's file is written nowhere,
// its target only asked whether the run could open and write it (DataFile::probe_write).
// Given `machine_file`, the file the document was read from, a data file that is that machine
// file, its lock or a staged save of it is refused as the real run refuses it, and the run meets
// what that file's lock and a save of it would meet (SimMachine::meet_session).
Rehearsal rehearse(const firmware::sim::Json& machine_doc, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& machine_file = std::nullopt,
                   Events events = Events::kept);
// The same on a copy of a machine whose file has been read and checked already.
Rehearsal rehearse(const firmware::sim::MachineState& machine, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& machine_file = std::nullopt,
                   Events events = Events::kept);
// The same on `machine` itself, held in memory, which no run has used yet; the run uses it up.
Rehearsal rehearse(firmware::sim::SimMachine& machine, const std::vector<std::string>& arguments,
                   Events events = Events::kept, const std::filesystem::path& machine_file = {});

// A rehearsed run's changes to the machine as the JSON documents report them: CMOS 10h-FFh by field
// (the password's bytes left out), the boot sequence, the EEPROM as a count, the chipset byte and
// the restarts, each null when it stays. Made by the tool (plan.cpp).
firmware::sim::Json changes_json(const Rehearsal& r);
// The fields a report of a tembra run starts with: the document's head, the machine, the run's
// arguments (masked), its exit code and meaning, its output and its errors.
firmware::sim::Json run_json_head(std::string_view command, const std::string& machine,
                                  const std::vector<std::string>& arguments, int exit_code,
                                  const std::string& output, const std::string& errors);
// A data file a capture would write, named `name`: its length, its sections and its bytes masked.
firmware::sim::Json capture_json(const std::string& name, const Bytes& file);

// The meaning of one of tembra's exit codes, as its documentation lists them.
const char* exit_meaning(int code);

}  // namespace tool
