// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file from the built program's side: a missing or damaged file is reported on one
// stderr line naming it, with exit code 2 and the file left as it was; the accepted spellings of
// its fields; and the default machine, made from the built-in profile the first time it is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::Json;
using testkit::RunResult;

// The size is counted in bytes, two digits each, so hex_text(256) gives 512 digits and
// hex_text(257) one whole byte more. That lets a case miss a length limit by a single byte without
// also having an odd number of digits.
std::string hex_text(std::size_t bytes, char digit = '0') {
  return std::string(2 * bytes, digit);
}

// One damaged file and the word its report must contain. The text is an owned string because some
// cases are joined together at run time, while name and fault point at literals.
struct BadFile {
  const char* name;
  std::string text;
  const char* fault;  // a word the stderr line must contain: the field or the kind of fault
};

TEST(DamagedMachineFile, IsReportedOnOneLineWithExitTwoAndLeftAsItWas) {
  // The length is that of a good field, 512 digits, so the one wrong digit is the sole fault.
  // Index 37 is the low digit of byte 18, well inside the string, so a check of just the first
  // digits would miss it.
  std::string cmos_non_hex = hex_text(256);
  cmos_non_hex[37] = 'g';
  // Past the cases about the format itself, each text carries a good format, so that the fault
  // under test is the one reported. Some sit just past a limit: 6.395e2 is 639.5, not a whole
  // number; 2e19 is above the largest 64-bit value, about 1.84e19; three bytes at 0xfffe end one
  // byte past 64 KiB; 640 and 1 make 641 KiB.
  const BadFile cases[] = {
      {"empty file", "", "JSON"},
      {"bad JSON", "{\"format\": 1,", "JSON"},
      {"not an object", "[1, 2]", "object"},
      {"no format", "{}", "format"},
      {"unknown format", R"({"format": 2})", "format"},
      {"format of the wrong type", R"({"format": true})", "format"},
      {"number of the wrong type", R"({"format": 1, "memory_kb": "lots"})", "memory_kb"},
      {"negative number", R"({"format": 1, "resets": -1})", "resets"},
      {"fraction", R"({"format": 1, "memory_kb": 639.5})", "memory_kb"},
      {"fraction in exponent form", R"({"format": 1, "memory_kb": 6.395e2})", "memory_kb"},
      {"negative whole number in exponent form", R"({"format": 1, "memory_kb": -6.39e2})", "memory_kb"},
      {"exponent beyond 64 bits", R"({"format": 1, "resets": 2e19})", "resets"},
      {"number out of range", R"({"format": 1, "chipset_1031": 256})", "chipset_1031"},
      {"boolean of the wrong type", R"({"format": 1, "services": {"cmos": 1}})", "services.cmos"},
      {"object of the wrong type", R"({"format": 1, "firmware": []})", "firmware"},
      {"trace not an array", R"({"format": 1, "trace": {}})", "trace"},
      {"cmos too short", R"({"format": 1, "cmos": "00"})", "cmos"},
      {"cmos too long", "{\"format\": 1, \"cmos\": \"" + hex_text(257) + "\"}", "cmos"},
      {"boot sequence too short", R"({"format": 1, "firmware": {"boot_sequence": "0011"}})", "boot_sequence"},
      {"bda too long", "{\"format\": 1, \"bda\": \"" + hex_text(287) + "\"}", "bda"},
      {"odd number of digits", R"({"format": 1, "eeprom": "012"})", "eeprom"},
      {"level too long", R"({"format": 1, "rom": {"vpd": {"build_level": "2C0105XEUX"}}})", "build_level"},
      {"cmos not hex", "{\"format\": 1, \"cmos\": \"" + cmos_non_hex + "\"}", "cmos"},
      {"eeprom not hex", R"({"format": 1, "eeprom": "0g"})", "eeprom"},
      {"fill not hex", R"({"format": 1, "rom": {"fill": "xy"}})", "rom.fill"},
      {"0x string not hex", R"({"format": 1, "memory_kb": "0x2g"})", "memory_kb"},
      {"patch past the ROM's end",
       R"({"format": 1, "rom": {"patches": [{"offset": "0xfffe", "hex": "aabbcc"}]}})", "rom.patches[0]"},
      {"EBDA past 640 KiB", R"({"format": 1, "memory_kb": 640, "ebda_kb": 1})", "ebda_kb"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path file = dir.file("machine.json");
    // Written once for both command lines, so the second run also meets whatever the first one
    // left behind.
    testkit::write_file(file, c.text);
    // A capture's command line, and the usage screen's, which needs the machine for its probe.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"F.DAT", "/c"}, std::vector<std::string>{}}) {
      const RunResult r =
          testkit::tembra(args, {.env = {{"TEMBRA_MACHINE", file.string()}}, .cwd = dir.path()});
      EXPECT_EQ(r.exit_code, 2) << r;
      EXPECT_EQ(r.out, "") << "only the program's own text goes to stdout";
      const std::string prefix = "tembra: machine file " + file.string() + ": ";
      EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
      // The first newline must be the last character, which rules out a second line. On empty
      // output both sides wrap to the same value and this check passes; the prefix and ending
      // checks above are what fail then.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      // The search starts after the prefix, so a word that happens to occur in the temporary
      // folder's path does not count as naming the fault.
      EXPECT_NE(r.err.find(c.fault, prefix.size()), std::string::npos) << r.err;
      EXPECT_EQ(testkit::read_text(file), c.text) << "the machine file was changed";
      EXPECT_FALSE(fs::exists(dir.file("F.DAT")));
    }
  }
}

TEST(DamagedMachineFile, MissingOrUnreadableFileNamedByTheEnvironment) {
  struct Case {
    const char* name;
    // Serves twice: it sets up the folder in the file's place, and it is also the expected answer
    // to whether the path exists after the run.
    bool make_folder;
    const char* fault;
  };
  for (const Case& c :
       {Case{"missing", false, "does not exist"}, Case{"a folder", true, "cannot read: Is a directory"}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // An empty state folder of the test's own: a default machine made by mistake would show up
    // here, and the user's real one stays out of reach.
    testkit::TempDir state;
    const fs::path file = dir.file("machine.json");
    if (c.make_folder) fs::create_directory(file);
    const RunResult r = testkit::tembra({"F.DAT", "/c"}, {.env = {{"TEMBRA_MACHINE", file.string()},
                                                                  {"XDG_STATE_HOME", state.path().string()}},
                                                          .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tembra: machine file " + file.string() + ": " + c.fault + "\n") << r;
    EXPECT_EQ(fs::exists(file), c.make_folder) << "a named machine is never created";
    EXPECT_TRUE(fs::is_empty(state.path())) << "nor does the run fall back to the default machine";
    EXPECT_FALSE(fs::exists(dir.file("F.DAT")));
  }
}

TEST(MachineFile, AcceptsEitherHexCaseNumberStringsAndKeepsUnknownFields) {
  testkit::Workspace ws;
  // The same values as numbers and as strings, with either prefix case: 0x27F is 639, and 3648 and
  // 255 stand as plain numbers beside the string "0x30".
  Json doc = testkit::make_machine({{"memory_kb", "0x27F"},
                                    {"ebda_kb", "0X1"},
                                    {"format", "0x1"},
                                    {"rom", {{"vpd", {{"offset", 3648}, {"length", "0x30"}}}, {"fill", 255}}},
                                    {"notes", {{"owner", "lab 3"}, {"rack", 7}}}});
  std::string cmos = doc["cmos"].get<std::string>();
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& ch : cmos) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  doc["cmos"] = cmos;
  ws.set_machine(doc);

  const RunResult r = ws.tembra({"F.DAT", "/c", "/q"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err, "");
  const Json after = ws.machine();
  EXPECT_EQ(after["notes"], doc["notes"]) << "a field of the user's own must survive a run";
  EXPECT_EQ(testkit::cmos(after), testkit::cmos(testkit::make_machine()));
  EXPECT_EQ(after["memory_kb"], "0x27F") << "fields the run does not change stay as written";
}

// A whole number written with an exponent or a fraction is that number wherever one is wanted.
TEST(MachineFile, TakesAWholeNumberInExponentForm) {
  testkit::Workspace ws;
  // Written as raw text, since building it through Json would lose the spelling under test. The
  // values are 1, 639, 1 and 12.
  testkit::write_file(ws.machine_path(),
                      R"({"format": 1.0, "memory_kb": 6.39e2, "ebda_kb": 1E0, "resets": 1.2e1})");
  const RunResult r = ws.tembra({"F.DAT", "/c", "/q"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err, "");
  // Parses the file as saved after the run, so this also shows that the saved form still reads
  // back as the same whole numbers.
  const firmware::sim::MachineState st = firmware::sim::parse_machine(ws.machine());
  EXPECT_EQ(st.memory_kb, 639u);
  EXPECT_EQ(st.ebda_kb, 1u);
  EXPECT_EQ(st.resets, 12u);
}

// The largest memories a machine file holds, in either case: the run reads them exactly (the
// capture's EBDA section shows it) and saves each as it was written, but for the EEPROM, which
// lasts and is saved as the machine writes hex.
TEST(MachineFile, LargeMemoriesAreReadExactlyAndSavedAsWritten) {
  // The EBDA's own first byte holds its size in KiB and is not part of the field, hence 255 KiB
  // less one byte, 261119 in all.
  testkit::Bytes eeprom(0x10000), ebda(255 * 1024 - 1);
  // i * 7 alone repeats every 256 bytes, so a block read from the wrong page would look right.
  // Adding the page number makes each of the 256 pages differ: byte 0 is 0, byte 256 is 1. The
  // EBDA's pattern shifts in the same way every 512 bytes.
  for (std::size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  for (std::size_t i = 0; i < ebda.size(); ++i) ebda[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  for (const bool upper_case : {false, true}) {
    SCOPED_TRACE(upper_case ? "upper case" : "lower case");
    const std::string eeprom_hex = testkit::to_hex(eeprom), ebda_hex = testkit::to_hex(ebda);
    // 385 and 255 KiB add up to exactly 640, the most the two may take together.
    testkit::Workspace ws(testkit::make_machine({{"memory_kb", 385},
                                                 {"ebda_kb", 255},
                                                 {"ebda", upper_case ? upper(ebda_hex) : ebda_hex},
                                                 {"eeprom", upper_case ? upper(eeprom_hex) : eeprom_hex}}));
    const RunResult r = ws.tembra({"C.DAT", "/c", "/q"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const Json after = ws.machine();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 522238 digits
    // each.
    EXPECT_TRUE(after["ebda"] == (upper_case ? upper(ebda_hex) : ebda_hex)) << "the EBDA as it was written";
    // Compared with the lower-case text in both rounds, so the upper-case round shows the EEPROM
    // being rewritten.
    EXPECT_TRUE(after["eeprom"] == eeprom_hex) << "the EEPROM in the machine's own hex";
    // The EBDA section: the size byte, then the EBDA's bytes as far as the section's length says.
    const testkit::Bytes file = testkit::read_file(ws.file("C.DAT"));
    const std::string tag = "EBDA_B  ";
    const auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    ASSERT_NE(at, file.end());
    // The tag fills 8 characters and the length the next 4 as hex digits, so the content starts at
    // offset 12. Four digits reach at most 65535, so the section can hold just the beginning of
    // this EBDA.
    const std::size_t length = std::stoul(std::string(at + 8, at + 12), nullptr, 16);
    // The length counts the size byte too. At 1 the comparison below would cover nothing and pass;
    // at 0 its range would run backwards.
    ASSERT_GT(length, 1u);
    EXPECT_EQ(at[12], 255);
    // Compares length - 1 bytes, from after the size byte to the section's end.
    EXPECT_TRUE(std::equal(at + 13, at + 12 + static_cast<std::ptrdiff_t>(length), ebda.begin()))
        << "the EBDA section differs from the machine's EBDA";
  }
}

TEST(MachineFile, ARunThatReachedTheMachineRewritesItsTraceWhateverItsExitCode) {
  // The planted event has a key to recognise it by, so its absence afterwards shows that the trace
  // was replaced and not added to.
  testkit::Workspace ws(testkit::make_machine({{"trace", {{{"stale", true}}}}}));
  const RunResult r = ws.tembra({"F.DAT", "/q"});  // ends at the mode test with 1
  EXPECT_EQ(r.exit_code, 1) << r;
  const auto events = testkit::trace(ws.machine());
  // Without this an empty trace would pass, as the loop would have nothing to check.
  ASSERT_FALSE(events.empty());
  for (const Json& e : events) EXPECT_FALSE(e.contains("stale")) << "the last run's trace was kept";
}

// --- The default machine.

TEST(DefaultMachine, IsMadeFromTheBuiltInProfileByAnyRunThatNeedsIt) {
  testkit::TempDir state;
  testkit::TempDir work;
  const RunResult r = testkit::tembra(
      {"F.DAT", "/q"}, {.env = {{"XDG_STATE_HOME", state.path().string()}}, .cwd = work.path()});
  EXPECT_EQ(r.exit_code, 1) << r;  // no mode: it ends after reaching the machine
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const fs::path machine = state.path() / "tembra" / "machine.json";
  ASSERT_TRUE(fs::exists(machine));
  const Json doc = testkit::read_machine(machine);
  const Json profile = testkit::make_machine();
  // Compared field by field because the run itself has already changed other parts of the new
  // file, such as chipset_1031 below.
  for (const char* field : {"format", "rom", "memory_kb", "ebda_kb", "bda", "cmos", "eeprom", "services"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(doc[field], profile[field]);
  }
  EXPECT_EQ(testkit::boot_sequence(doc), testkit::boot_sequence(profile));
  EXPECT_EQ(doc["chipset_1031"], "0x00") << "the run cleared the chipset bit and ended before setting it";
  EXPECT_TRUE(fs::is_empty(work.path()));

  // The next run uses it as it is now, and does not make it afresh.
  const RunResult again = testkit::tembra(
      {"F.DAT", "/c", "/q"}, {.env = {{"XDG_STATE_HOME", state.path().string()}}, .cwd = work.path()});
  EXPECT_EQ(again.exit_code, 0) << again;
  // The first read of the port comes back as 00, the value the first run saved, which ties the
  // second run to the same file.
  EXPECT_EQ(testkit::port_reads(testkit::read_machine(machine), "1031").front()["value"], "00");
}

TEST(DefaultMachine, ADamagedOneIsReportedNotReplaced) {
  testkit::TempDir state;
  testkit::TempDir work;
  const fs::path machine = state.path() / "tembra" / "machine.json";
  // No run has made the default folder yet, so the test must create it before planting the damaged
  // file.
  fs::create_directories(machine.parent_path());
  testkit::write_file(machine, std::string_view("{\"format\": 1, \"cmos\": \"00\"}"));
  const RunResult r = testkit::tembra(
      {"F.DAT", "/c"}, {.env = {{"XDG_STATE_HOME", state.path().string()}}, .cwd = work.path()});
  EXPECT_EQ(r.exit_code, 2) << r;
  EXPECT_TRUE(r.err.starts_with("tembra: machine file " + machine.string() + ": cmos")) << r;
  EXPECT_EQ(testkit::read_text(machine), "{\"format\": 1, \"cmos\": \"00\"}");
}

}  // namespace
