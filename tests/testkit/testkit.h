// SPDX-License-Identifier: GPL-2.0-or-later
// Shared test helpers: temporary folders, machine files, running the built binaries or the program
// in-process, golden files and byte helpers.
//
// Every run through run()/tembra()/tool() gets a sandboxed environment by default: TEMBRA_MACHINE
// is removed, and XDG_STATE_HOME and HOME point into a temporary folder that lives as long as the
// test process (under ctest every test is its own process), so no test ever reaches the user's
// real default machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/sim/sim_machine.h"

namespace testkit {

namespace fs = std::filesystem;
using Json = firmware::sim::Json;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Temporary folders

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tembra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // A path inside the folder (the file itself is not created).
  fs::path file(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------
// Files and bytes

// Whole-file reads and writes; failures throw std::runtime_error naming the file.
Bytes read_file(const fs::path& path);
std::string read_text(const fs::path& path);
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes);
void write_file(const fs::path& path, std::string_view text);
// A Unix socket bound at `path`, whose name stays once the socket is closed; false when none can be.
bool make_socket(const fs::path& path);

// Lower-case hex without separators, and back (either case; whitespace is skipped; anything else,
// or an odd digit count, throws std::invalid_argument).
std::string to_hex(std::span<const std::uint8_t> bytes);
Bytes from_hex(std::string_view hex);
// "00 1a ff" style, for readable failure messages.
std::string hex_dump(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Machine files

// The built-in default desktop with a JSON merge patch applied (RFC 7396: objects merge, null
// removes a field, anything else replaces), so a test states only what differs:
//   make_machine({{"services", {{"vpd", false}}}})
Json make_machine(const Json& patch = Json::object());

// Writes a machine document as JSON (indented); read_machine parses one back without checking
// its fields (so a test can look at what the program saved, or at a file it broke on purpose).
void write_machine(const fs::path& path, const Json& doc);
Json read_machine(const fs::path& path);

// The 256 CMOS bytes of a document ("cmos", or the default profile's when absent).
Bytes cmos(const Json& doc);
std::uint8_t cmos_byte(const Json& doc, unsigned address);
// Set CMOS bytes from `address` on (address + count at most 256); writes the whole "cmos" field.
void set_cmos(Json& doc, unsigned address, std::span<const std::uint8_t> bytes);
void set_cmos_byte(Json& doc, unsigned address, std::uint8_t value);

// Installs an administrative password given as scan codes (at most 7), encoded the way the
// firmware keeps it in CMOS B8h-BEh, FFh-padded; an empty list removes any password.
void set_password(Json& doc, std::span<const std::uint8_t> scan_codes);

// The boot sequence held by the security firmware (32 bytes).
Bytes boot_sequence(const Json& doc);

// The trace events of a document ("trace", empty when absent).
std::vector<Json> trace(const Json& doc);
// Events of one kind: INT calls with vector "15" or "21", SMI calls, port writes/reads (port as
// four hex digits, e.g. "1031"; empty: any port), restarts.
std::vector<Json> int_calls(const Json& doc, std::string_view vector);
std::vector<Json> smi_calls(const Json& doc);
std::vector<Json> port_writes(const Json& doc, std::string_view port = {});
std::vector<Json> port_reads(const Json& doc, std::string_view port = {});
std::vector<Json> resets(const Json& doc);
// One event as a single line of JSON, for failure messages.
std::string describe(const Json& event);

// ---------------------------------------------------------------------------------------------
// Running binaries

struct RunResult {
  int exit_code = -1;      // the process's exit status; -1 when it died from a signal
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed after the run's time limit
  std::string out, err;
};
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// Environment changes for a run: a value sets the variable, std::nullopt removes it. Applied over
// the test process's environment and the sandbox defaults described at the top of this file.
using Env = std::map<std::string, std::optional<std::string>>;

// Designated initializers name only what a run needs: {.env = {...}, .cwd = dir.path()}.
struct RunOptions {
  Env env{};
  std::string input{};        // standard input: a pipe holding this text, then closed
  fs::path cwd{};             // empty: the test process's current folder
  int timeout_seconds = 120;  // the child is killed (SIGKILL) after this
};

// Runs `binary` with `args` (argv[0] is the binary) and collects its exit status and output. A
// sanitizer report on standard error is recorded as a test failure.
RunResult run(const std::string& binary, const std::vector<std::string>& args,
              const RunOptions& options = {});

// The build of the program that tembra() runs: the Linux build, or with TEMBRA_TEST_BUILD=dos in
// the environment (as ctest sets it for the e2e tests registered a second time) the DOS build,
// TEMBRA.COM run by `tembra-tool run-com`, its CR LF line ends read as LF.
bool dos_build();
const std::string& dos_com();  // the DOS build's TEMBRA.COM
// DOS text as the Linux build writes it: each CR LF as LF.
std::string lf_lines(std::string_view text);
// Whether the DOS build can be given `args`: a DOS command line carries no empty argument and none
// that holds a blank. A case with such arguments holds for the Linux build only.
bool dos_can_carry(const std::vector<std::string>& args);
// For a test that holds only for the Linux build (links, FIFOs, file modes, in-process runs).
#define TEMBRA_LINUX_BUILD_ONLY(why) \
  if (testkit::dos_build()) GTEST_SKIP() << "the Linux build only: " << why

// The built program and the companion tool.
const std::string& tembra_bin();
const std::string& tool_bin();  // empty until the companion tool is built
bool have_tool();
RunResult tembra(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult tool(const std::vector<std::string>& args, const RunOptions& options = {});

// The sandbox folder that the default environment points XDG_STATE_HOME and HOME at, and the
// default machine file the program would use there.
const fs::path& sandbox();
fs::path sandbox_default_machine();

// The names in a folder, but for a workspace's machine file and its lock: what a run left there.
std::set<std::string> listing(const fs::path& dir);

// A temporary folder with a machine file in it: runs are made with TEMBRA_MACHINE naming the file
// and the folder as the current one, so data files can be named by bare file names.
class Workspace {
 public:
  explicit Workspace(const Json& machine = make_machine());

  const fs::path& dir() const { return dir_.path(); }
  fs::path file(std::string_view name) const { return dir_.file(name); }
  const fs::path& machine_path() const { return machine_path_; }

  // The machine file as it is now on disk, and a new one in its place.
  Json machine() const { return read_machine(machine_path_); }
  void set_machine(const Json& doc) const { write_machine(machine_path_, doc); }

  RunResult tembra(const std::vector<std::string>& args, std::string_view input = {},
                   const Env& env = {}) const;
  RunResult tool(const std::vector<std::string>& args, std::string_view input = {},
                 const Env& env = {}) const;
  // The options those runs use, for calling run() with something else.
  RunOptions options(std::string_view input = {}, const Env& env = {}) const;

 private:
  TempDir dir_;
  fs::path machine_path_;
};

// ---------------------------------------------------------------------------------------------
// In-process runs

struct InProcessResult {
  int exit_code = -1;
  std::string console;  // what the program printed on its console (standard output)
  std::string err;      // what reached the process's standard error during the run (handle 0)
  std::unique_ptr<firmware::sim::SimMachine> machine;  // the machine after the run
  Json document;  // the machine file as the run would have saved it (with its trace)
};

// Runs the program on an in-memory machine made from `machine_doc` (a bad document throws
// firmware::sim::MachineFileError). `args` come after the program name, as for tembra(). `keys`
// are the key presses the program reads, one character each; once they are used up, every read
// sees the end of input (-1). A data file name may not begin with '/', so name it relative to
// `cwd`: the process changes to that folder for the run (when not empty) and back afterwards.
InProcessResult run_in_process(const Json& machine_doc, const std::vector<std::string>& args,
                               std::string_view keys = {}, const fs::path& cwd = {});

// ---------------------------------------------------------------------------------------------
// Golden files

// Compares `actual` byte for byte with TEMBRA_GOLDEN_DIR/name and records a test failure at the
// caller's line that shows the first differing line. With TEMBRA_UPDATE_GOLDEN=1 in the
// environment the file is written instead (folders created) and the test passes.
void expect_golden(std::string_view name, std::string_view actual,
                   std::source_location where = std::source_location::current());
fs::path golden_path(std::string_view name);

// TEMBRA_FIXTURE_DIR/name.
fs::path fixture(std::string_view name);

}  // namespace testkit
