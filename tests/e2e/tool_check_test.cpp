// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool check: the three checks of an update, made against a machine without writing
// anything, must end with the code that `tembra FILE /u` gives on the same file and the same
// machine file. The update's own table of damaged files (update_files.h) drives both commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using update_files::FileCase;

constexpr const char* kFile = "CONFIG1.DAT";

std::vector<std::string> check_args(const FileCase& c) {
  std::vector<std::string> args{"check", kFile, "--machine", "machine.json"};
  if (c.level_option()) args.push_back("--man");
  return args;
}

std::vector<std::string> update_args(const FileCase& c) {
  std::vector<std::string> args{kFile, "/u", "/n", "/q"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  return args;
}

class CheckAgreesWithUpdate : public ::testing::TestWithParam<FileCase> {};

TEST_P(CheckAgreesWithUpdate, OnTheSameFileAndMachine) {
  const FileCase& c = GetParam();
  testkit::Workspace ws(update_files::source_machine());
  ASSERT_EQ(ws.tembra({kFile, "/c", "/q"}).exit_code, 0);
  const Bytes file = c.make(testkit::read_file(ws.file(kFile)));
  testkit::write_file(ws.file(kFile), file);
  ws.set_machine(update_files::target_machine(c.target));
  const Bytes machine_before = testkit::read_file(ws.machine_path());

  // check first: it must leave the machine file and the data file byte for byte as they were.
  const RunResult check = ws.tool(check_args(c));
  EXPECT_EQ(testkit::read_file(ws.machine_path()), machine_before) << "check changed the machine file";
  EXPECT_EQ(testkit::read_file(ws.file(kFile)), file) << "check changed the data file";

  const RunResult update = ws.tembra(update_args(c));
  EXPECT_EQ(update.exit_code, c.code) << update;
  EXPECT_EQ(check.exit_code, update.exit_code) << check;

  if (check.exit_code == 4) {
    // The update ran out of DOS memory for the EEPROM block: a one-line explanation, as for any
    // input that check cannot take further.
    EXPECT_EQ(check.out, "") << check;
    EXPECT_NE(check.err.find("DOS memory cannot hold the 16-byte EEPROM block"), std::string::npos) << check;
    return;
  }
  EXPECT_EQ(check.err, "") << check;
  testkit::expect_golden(std::string("tool/check/") + c.name + ".txt", check.out);

  // The JSON document says the same.
  std::vector<std::string> json_args = check_args(c);
  json_args.push_back("--json");
  const RunResult j = ws.tool(json_args);
  ASSERT_EQ(j.exit_code, check.exit_code) << j;
  const Json doc = Json::parse(j.out);
  EXPECT_EQ(doc["exit_code"], check.exit_code);
  EXPECT_EQ(doc["level_option"], c.level_option());
  const std::map<int, std::string> verdicts{{0, "sound"}, {5, "corrupt"}, {6, "foreign"}, {3, "wrong_level"}};
  const std::string verdict = doc["verdict"];
  EXPECT_EQ(verdict,
            check.exit_code == 3 && c.level_option() ? "wrong_build_id" : verdicts.at(check.exit_code));
  // The checks stop at the first that fails, in the update's order.
  const char* order[] = {"integrity", "creator", "level"};
  bool failed = false;
  for (std::size_t k = 0; k < 3; ++k) {
    const Json& step = doc["checks"][k];
    EXPECT_EQ(step["name"], order[k]);
    EXPECT_EQ(step["result"], failed ? "not_reached" : (step["result"] == "fail" ? "fail" : "pass"));
    failed = failed || step["result"] == "fail";
  }
  EXPECT_EQ(failed, check.exit_code != 0);
}

INSTANTIATE_TEST_SUITE_P(DamagedFiles, CheckAgreesWithUpdate, ::testing::ValuesIn(update_files::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every kind of verdict once more as JSON, for scripts.
TEST(CheckJson, MatchesGoldenForEachVerdict) {
  struct Case {
    const char* name;
    const char* file_case;
  };
  for (const Case& k :
       {Case{"sound", "AsCaptured"}, Case{"corrupt", "WrongBlockSum"}, Case{"foreign", "ForeignMark"},
        Case{"wrong_level", "OtherLevel"}, Case{"wrong_build_id", "OtherBuildIdWithMan"}}) {
    SCOPED_TRACE(k.name);
    const FileCase* c = nullptr;
    for (const FileCase& f : update_files::kCases) {
      if (std::string(f.name) == k.file_case) c = &f;
    }
    ASSERT_NE(c, nullptr);
    testkit::Workspace ws(update_files::source_machine());
    ASSERT_EQ(ws.tembra({kFile, "/c", "/q"}).exit_code, 0);
    testkit::write_file(ws.file(kFile), c->make(testkit::read_file(ws.file(kFile))));
    ws.set_machine(update_files::target_machine(c->target));
    std::vector<std::string> args = check_args(*c);
    args.push_back("--json");
    const RunResult r = ws.tool(args);
    EXPECT_EQ(r.exit_code, c->code) << r;
    testkit::expect_golden(std::string("tool/check/json_") + k.name + ".json", r.out);
  }
}

// --- Inputs check cannot take to the checks: the same code as the update, one line on stderr.

struct InputCase {
  const char* name;
  std::function<void(const testkit::Workspace&)> setup;  // a captured CONFIG1.DAT and machine.json exist
  int code;
  const char* err;  // the start of the one line on standard error
};

void PrintTo(const InputCase& c, std::ostream* os) {
  *os << c.name;
}

Json with(const Json& patch) {
  Json doc = testkit::make_machine();
  doc.merge_patch(patch);
  return doc;
}

const std::uint8_t kQwe[] = {0x10, 0x11, 0x12};
void with_password(Json& m) {
  testkit::set_password(m, kQwe);
}

const InputCase kInputCases[] = {
    {"NoDataFile", [](const testkit::Workspace& ws) { fs::remove(ws.file(kFile)); }, 4,
     "tembra-tool: data file CONFIG1.DAT: cannot open for reading: No such file or directory"},
    {"DataFileIsAFolder",
     [](const testkit::Workspace& ws) {
       fs::remove(ws.file(kFile));
       fs::create_directory(ws.file(kFile));
     },
     4, "tembra-tool: data file CONFIG1.DAT: cannot open for reading: is a folder"},
    {"NoMachineFile", [](const testkit::Workspace& ws) { fs::remove(ws.machine_path()); }, 2,
     "tembra-tool: machine file machine.json: cannot open"},
    {"MachineFileNotJson",
     [](const testkit::Workspace& ws) { testkit::write_file(ws.machine_path(), "{\"format\": 1,"); }, 2,
     "tembra-tool: machine file machine.json: not valid JSON"},
    {"MachineFileWrongField",
     [](const testkit::Workspace& ws) {
       ws.set_machine(with({{"cmos", "00"}}));
     },
     2, "tembra-tool: machine file machine.json: cmos: expected 512 hex digits"},
    {"OtherBuildOnMachine",
     [](const testkit::Workspace& ws) {
       ws.set_machine(update_files::target_machine(update_files::with_level("2D0105XEU")));
     },
     2, "tembra-tool: machine machine.json: no VPD structure with BIOS build 2C"},
    {"NoVpdOnMachine",
     [](const testkit::Workspace& ws) {
       ws.set_machine(with({{"rom", {{"vpd", nullptr}}}}));
     },
     2, "tembra-tool: machine machine.json: no VPD structure with BIOS build 2C"},
    // The machine comes first, as in the update: a missing file on an unusable machine ends with 2.
    {"NoDataFileOnUnusableMachine",
     [](const testkit::Workspace& ws) {
       fs::remove(ws.file(kFile));
       ws.set_machine(with({{"rom", {{"vpd", nullptr}}}}));
     },
     2, "tembra-tool: machine machine.json: no VPD structure"},
};

class CheckInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(CheckInput, EndsAsTheUpdateDoes) {
  const InputCase& c = GetParam();
  testkit::Workspace ws;
  ASSERT_EQ(ws.tembra({kFile, "/c", "/q"}).exit_code, 0);
  c.setup(ws);
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"check", kFile, "--machine", "machine.json"};
    if (json) args.push_back("--json");
    const RunResult r = ws.tool(args);
    EXPECT_EQ(r.exit_code, c.code) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
  }
  const RunResult u = ws.tembra({kFile, "/u", "/n", "/q"});
  EXPECT_EQ(u.exit_code, c.code) << u;
}

INSTANTIATE_TEST_SUITE_P(Inputs, CheckInput, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Where check cannot show its checks, its code is still the rehearsed run's: on a machine with
// a password and no --pap, the update's password gate comes first and ends it with 9.

struct EarlyCase {
  const char* name;
  Json machine;                                          // patch for the default desktop
  std::function<void(const testkit::Workspace&)> setup;  // a captured CONFIG1.DAT exists
  std::string file = kFile;                              // the data file named
  int code;                                              // without a password on the machine
  const char* err;                                       // the start of check's one line
  bool shown_with_password;  // with the password gate ending the run, the checks can be shown
};

void PrintTo(const EarlyCase& c, std::ostream* os) {
  *os << c.name;
}

void keep(const testkit::Workspace&) {}

const EarlyCase kEarlyCases[] = {
    {"UnsupportedRom",
     {{"rom", {{"vpd", nullptr}}}},
     keep,
     kFile,
     2,
     "tembra-tool: machine machine.json: no VPD structure with BIOS build 2C",
     false},
    {"OtherBuild", update_files::with_level("2D0105XEU"), keep, kFile, 2,
     "tembra-tool: machine machine.json: no VPD structure with BIOS build 2C", false},
    {"MissingFile", Json::object(), [](const testkit::Workspace& ws) { fs::remove(ws.file(kFile)); }, kFile,
     4, "tembra-tool: data file CONFIG1.DAT: cannot open for reading: No such file or directory", false},
    {"FileIsAFolder", Json::object(),
     [](const testkit::Workspace& ws) {
       fs::remove(ws.file(kFile));
       fs::create_directory(ws.file(kFile));
     },
     kFile, 4, "tembra-tool: data file CONFIG1.DAT: cannot open for reading: is a folder", false},
    {"FileIsTheMachineFile", Json::object(), keep, "machine.json", 4,
     "tembra-tool: data file machine.json: cannot open for reading: it is one of machine machine.json's own "
     "files",
     false},
    {"BlockBeyondDosMemory",
     {{"memory_kb", 128}},
     [](const testkit::Workspace& ws) {
       const Bytes block(16, 1);
       testkit::write_file(ws.file(kFile),
                           update_files::with_eeprom(testkit::read_file(ws.file(kFile)),
                                                     update_files::eeprom_section(block, "%4.4x", "%8.8lx")));
     },
     kFile,
     4,
     "tembra-tool: machine machine.json: its DOS memory cannot hold the 16-byte EEPROM block of data file "
     "CONFIG1.DAT; tembra CONFIG1.DAT /u ends there with exit code 4",
     true},
    {"UnsupportedRomAndMissingFile",
     {{"rom", {{"vpd", nullptr}}}},
     [](const testkit::Workspace& ws) { fs::remove(ws.file(kFile)); },
     kFile,
     2,
     "tembra-tool: machine machine.json: no VPD structure",
     false},
};

class CheckStopsEarly : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(CheckStopsEarly, EndsWithTheRunsCode) {
  const EarlyCase& c = GetParam();
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password ? "password installed, no --pap" : "no password");
    testkit::Workspace ws;
    ASSERT_EQ(ws.tembra({kFile, "/c", "/q"}).exit_code, 0);
    c.setup(ws);
    Json machine = update_files::target_machine(c.machine);
    if (password) with_password(machine);
    ws.set_machine(machine);

    for (const bool json : {false, true}) {
      std::vector<std::string> args{"check", c.file, "--machine", "machine.json"};
      if (json) args.push_back("--json");
      const RunResult r = ws.tool(args);
      EXPECT_EQ(r.exit_code, password ? 9 : c.code) << r;
      if (password && c.shown_with_password) {
        EXPECT_EQ(r.err, "") << r;
        const std::string said = json ? "\"exit_code\": 9" : "would stop with exit code 9";
        EXPECT_NE(r.out.find(said), std::string::npos) << r;
        continue;
      }
      EXPECT_EQ(r.out, "") << r;
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    }
    const RunResult check = ws.tool({"check", c.file, "--machine", "machine.json"});
    const RunResult real = ws.tembra({c.file, "/u", "/n"});
    EXPECT_EQ(check.exit_code, real.exit_code) << real;
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, CheckStopsEarly, ::testing::ValuesIn(kEarlyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The machine check uses without --machine: the program's own choice.

TEST(CheckMachine, IsTheProgramsWithoutMachineOption) {
  testkit::Workspace ws(update_files::target_machine(update_files::with_level("2C0106XEU")));
  testkit::write_file(ws.file(kFile), testkit::read_file(testkit::fixture("tool/captured.dat")));
  // TEMBRA_MACHINE names the workspace's machine: its other level fails the file.
  const RunResult named = ws.tool({"check", kFile});
  EXPECT_EQ(named.exit_code, 3) << named;
  EXPECT_EQ(ws.tembra({kFile, "/u", "/n", "/q"}).exit_code, 3);

  // Without it, the default machine; when its file does not exist yet, the built-in desktop,
  // whose level the file has, and nothing is created.
  testkit::TempDir state;
  const testkit::Env env{{"TEMBRA_MACHINE", std::nullopt}, {"XDG_STATE_HOME", state.path().string()}};
  const RunResult builtin = ws.tool({"check", kFile, "--json"}, {}, env);
  EXPECT_EQ(builtin.exit_code, 0) << builtin;
  const Json doc = Json::parse(builtin.out);
  EXPECT_EQ(doc["machine_builtin"], true);
  EXPECT_EQ(doc["machine"], (state.path() / "tembra" / "machine.json").string());
  EXPECT_TRUE(fs::is_empty(state.path())) << "check created the default machine";

  // Once the default machine exists, it is read like any other.
  fs::create_directories(state.path() / "tembra");
  testkit::write_machine(state.path() / "tembra" / "machine.json",
                         update_files::target_machine(update_files::with_level("2C0107XEU")));
  const RunResult existing = ws.tool({"check", kFile}, {}, env);
  EXPECT_EQ(existing.exit_code, 3) << existing;
  EXPECT_NE(existing.out.find("machine BIOS level  2C0107XEU"), std::string::npos) << existing;
}

// --- The outcome: check's exit code is the one a real update gives on the same machine, and its
// notes tell what that update does, on machines where the file's checks alone do not decide it.

struct OutcomeCase {
  const char* name;
  std::function<void(Json&)> target;  // the machine updated
  std::vector<std::string> update;    // options of the update after "/u"
  int code;                           // the update's exit code
  const char* note;                   // a line of check's output
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

void plain(Json&) {}

const OutcomeCase kOutcomes[] = {
    {"PasswordNeedsPap", with_password, {}, 9, "Note: the update would end with exit code 9: "},
    {"WrongPap",
     with_password,
     {"/pap", "111111"},
     9,
     "Note: the administrative password would be left as it is"},
    // The captured file carries no password: the update removes the machine's.
    {"PasswordRemoved",
     with_password,
     {"/pap", "101112"},
     0,
     "Note: the update would remove the machine's administrative password"},
    {"PasswordReplaced",
     with_password,
     {"/pap", "101112", "/newpap", "1e1f20"},
     0,
     "Note: the update would replace the machine's administrative password"},
    {"PasswordInstalled",
     plain,
     {"/newpap", "1e1f20"},
     0,
     "Note: the update would install an administrative password"},
    {"NoPasswordEitherSide", plain, {}, 0, "Note: the administrative password would be left as it is"},
    {"ChangeRefused",
     [](Json& m) { m["firmware"]["change_status"] = 4; },
     {},
     8,
     "Note: the update would end with exit code 8: "},
    {"SmiOff",
     [](Json& m) { m["services"]["smi"] = false; },
     {},
     9,
     "Note: the update would end with exit code 9: "},
    {"NoCmosService",
     [](Json& m) { m["services"]["cmos"] = false; },
     {},
     2,
     "Note: the update would end with exit code 2: "},
};

// check's options for the update's.
std::vector<std::string> check_options(const std::vector<std::string>& update) {
  std::vector<std::string> out;
  for (const std::string& o : update) out.push_back(o.front() == '/' ? "--" + o.substr(1) : o);
  return out;
}

class CheckOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CheckOutcome, IsTheUpdates) {
  const OutcomeCase& c = GetParam();
  Json target = testkit::make_machine();
  c.target(target);
  testkit::Workspace ws(target);
  testkit::write_file(ws.file(kFile), testkit::read_file(testkit::fixture("tool/captured.dat")));
  std::vector<std::string> check{"check", kFile};
  for (const std::string& o : check_options(c.update)) check.push_back(o);
  const RunResult r = ws.tool(check);
  EXPECT_NE(r.out.find(c.note), std::string::npos) << r;
  EXPECT_EQ(r.out.find("101112"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("1e1f20"), std::string::npos) << r;
  // "sound" only for an update that completes.
  EXPECT_EQ(r.out.find("Verdict: sound:") != std::string::npos, c.code == 0) << r;
  std::vector<std::string> args{kFile, "/u"};
  args.insert(args.end(), c.update.begin(), c.update.end());
  const RunResult real = ws.tembra(args, "\r\r");
  EXPECT_EQ(real.exit_code, c.code) << real;
  EXPECT_EQ(r.exit_code, real.exit_code) << r;
}

INSTANTIATE_TEST_SUITE_P(OnAMachine, CheckOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckJson, TellsTheUpdatesOutcome) {
  testkit::Workspace ws;
  testkit::write_file(ws.file(kFile), testkit::read_file(testkit::fixture("tool/captured.dat")));
  const RunResult r = ws.tool({"check", kFile, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r;
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["password"], "unchanged");
  EXPECT_EQ(doc["arguments"], Json::array({kFile, "/u"}));
}

// A machine whose lock the update could not take: the file is sound, the run would stop (2), and
// check says what the run would say.
TEST(CheckNotes, TellWhatTheRunWouldSayOfTheMachinesLock) {
  testkit::Workspace ws;
  testkit::write_file(ws.file(kFile), testkit::read_file(testkit::fixture("tool/captured.dat")));
  fs::remove(ws.file("machine.json.lock"));
  fs::create_directory(ws.file("machine.json.lock"));
  const RunResult r = ws.tool({"check", kFile, "--machine", ws.machine_path().string()});
  const RunResult real = ws.tembra({kFile, "/u", "/n"});
  EXPECT_EQ(real.exit_code, 2) << real;
  EXPECT_EQ(r.exit_code, real.exit_code) << r;
  EXPECT_NE(r.out.find("Verdict: stopped: tembra CONFIG1.DAT /u would stop with exit code 2\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("Note: it would write: " + real.err), std::string::npos) << r << real;
}

// A machine whose CMOS service is off: the firmware takes the file's boot sequence with the
// change request, and the update stops at its first CMOS write. check says so, and a real update
// on a copy of the machine leaves it that way.
TEST(CheckNotes, TellOfTheBootSequenceTakenBeforeACmosFailure) {
  testkit::Workspace ws(update_files::source_machine());
  ASSERT_EQ(ws.tembra({kFile, "/c", "/q"}).exit_code, 0);
  const Bytes file = testkit::read_file(ws.file(kFile));
  const Bytes file_boot(file.begin() + update_files::kBootSeqAt, file.begin() + update_files::kImageSize);
  const Json target = testkit::make_machine({{"services", {{"cmos", false}}}});
  ASSERT_NE(testkit::boot_sequence(target), file_boot) << "the boot sequence would not change";
  ws.set_machine(target);

  const RunResult text = ws.tool({"check", kFile, "--machine", "machine.json"});
  EXPECT_EQ(text.exit_code, 2) << text;
  EXPECT_EQ(text.err, "") << text;
  testkit::expect_golden("tool/check/cmos_failure_after_boot_sequence.txt", text.out);
  const RunResult json = ws.tool({"check", kFile, "--machine", "machine.json", "--json"});
  EXPECT_EQ(json.exit_code, 2) << json;
  testkit::expect_golden("tool/check/json_cmos_failure_after_boot_sequence.json", json.out);

  testkit::Workspace copy(target);
  testkit::write_file(copy.file(kFile), file);
  const RunResult real = copy.tembra({kFile, "/u", "/n"});
  EXPECT_EQ(real.exit_code, 2) << real;
  EXPECT_EQ(testkit::boot_sequence(copy.machine()), file_boot);
}

}  // namespace
