// SPDX-License-Identifier: GPL-2.0-or-later
// First checks of the built program through the test kit: the usage screen, the refusal of a bad
// first argument before any machine is touched, and a capture on a fresh default machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::RunResult;

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name << ":";
  for (const auto& a : c.args) *os << " \"" << a << "\"";
}

// --- The usage screen: fewer than two or more than six arguments after the program name.

class UsageScreen : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(UsageScreen, IsShownInFullAndExitsWithOne) {
  testkit::Workspace ws;
  const RunResult r = ws.tembra(GetParam().args);
  EXPECT_EQ(r.exit_code, 1) << r;
  // Shown whatever /q says, with the return codes after the key press.
  EXPECT_EQ(r.out.rfind("\nTEMBRA : 5.0  \n", 0), 0u) << r;
  EXPECT_NE(r.out.find("\n\nPRESS ANY KEY TO CONTINUE\n\n RETURN CODES:"), std::string::npos) << r;
  EXPECT_TRUE(r.out.ends_with("        9 - Password missing or incorrect\n")) << r;
  EXPECT_EQ(r.err, "") << r;
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentCounts, UsageScreen,
    ::testing::Values(ArgsCase{"NoArguments", {}}, ArgsCase{"FileNameOnly", {"CONFIG1.DAT"}},
                      ArgsCase{"QuietFileNameOnly", {"/q"}},
                      ArgsCase{"SevenArguments", {"F.DAT", "/c", "/q", "/n", "/m", "/s", "/x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageScreenText, MatchesGoldenOnDefaultMachine) {
  testkit::Workspace ws;
  const RunResult r = ws.tembra({});
  ASSERT_EQ(r.exit_code, 1) << r;
  testkit::expect_golden("usage_default_machine.txt", r.out);
}

// --- A first argument that starts like an option ends the run before the machine is opened.

class BadFirstArgument : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(BadFirstArgument, IsRefusedWithoutCreatingTheDefaultMachine) {
  testkit::TempDir state;
  const RunResult r = testkit::tembra(
      GetParam().args, {.env = {{"XDG_STATE_HOME", state.path().string()}}, .cwd = state.path()});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out,
            "TEMBRA  Version 5.0 \nFirmware configuration capture and update for desktop PCs \n"
            "First parameter MUST be a file_name.\n")
      << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_FALSE(fs::exists(state.file("tembra"))) << "the default machine's folder was created";
  // Nor was anything else made, such as a data file named after the option.
  EXPECT_TRUE(fs::is_empty(state.path()));
}

TEST_P(BadFirstArgument, LeavesANamedMachineFileUntouched) {
  testkit::Workspace ws;
  const auto before = testkit::read_file(ws.machine_path());
  const RunResult r = ws.tembra(GetParam().args);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(testkit::read_file(ws.machine_path()), before) << "the machine file was rewritten";
}

TEST_P(BadFirstArgument, DoesNotLookForAMissingMachineFile) {
  testkit::TempDir dir;
  const RunResult r =
      testkit::tembra(GetParam().args, {.env = {{"TEMBRA_MACHINE", dir.file("absent.json").string()}}});
  EXPECT_EQ(r.exit_code, 1) << r;  // not 2: the machine is never opened
  EXPECT_EQ(r.err, "") << r;
}

INSTANTIATE_TEST_SUITE_P(FirstArguments, BadFirstArgument,
                         ::testing::Values(ArgsCase{"SlashC", {"/c", "F.DAT"}},
                                           ArgsCase{"UpperCapture", {"/CAPTURE", "/c"}},
                                           ArgsCase{"DashC", {"-c", "/c"}}, ArgsCase{"SlashX", {"/x", "/u"}},
                                           ArgsCase{"LoneDash", {"-", "/c", "/q"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A capture with no machine named: the default machine is made on first use.

TEST(DefaultMachine, FirstCaptureCreatesItAndSucceeds) {
  testkit::TempDir state;
  testkit::TempDir work;
  const RunResult r = testkit::tembra(
      {"CONFIG1.DAT", "/capture"}, {.env = {{"XDG_STATE_HOME", state.path().string()}}, .cwd = work.path()});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.out.find("CMOS processing successfully completed...\n\n"), std::string::npos) << r;
  const fs::path machine = state.path() / "tembra" / "machine.json";
  ASSERT_TRUE(fs::exists(machine));
  const testkit::Json doc = testkit::read_machine(machine);
  EXPECT_FALSE(testkit::trace(doc).empty()) << "the run left no trace";
  EXPECT_EQ(testkit::cmos(doc), testkit::cmos(testkit::make_machine())) << "a capture changed the CMOS";
  // The data file: the 309-byte image and four sections behind it.
  EXPECT_GT(fs::file_size(work.file("CONFIG1.DAT")), 309u);
}

TEST(DefaultMachine, FallsBackToHomeWithoutXdgStateHome) {
  testkit::TempDir home;
  testkit::TempDir work;
  const RunResult r = testkit::tembra(
      {"CONFIG1.DAT", "/c", "/q"},
      {.env = {{"XDG_STATE_HOME", std::nullopt}, {"HOME", home.path().string()}}, .cwd = work.path()});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_TRUE(fs::exists(home.path() / ".local" / "state" / "tembra" / "machine.json"));
}

// --- The same capture in-process and as a process agree.

TEST(InProcess, CaptureMatchesTheBuiltProgram) {
  testkit::Workspace ws;
  const RunResult r = ws.tembra({"OUT.DAT", "/c"});
  ASSERT_EQ(r.exit_code, 0) << r;

  const auto in = testkit::run_in_process(testkit::make_machine(), {"IN.DAT", "/c"}, {}, ws.dir());
  ASSERT_EQ(in.exit_code, 0) << in.console;
  EXPECT_EQ(in.console, r.out);
  EXPECT_EQ(testkit::read_file(ws.file("IN.DAT")), testkit::read_file(ws.file("OUT.DAT")));
  EXPECT_EQ(in.document["trace"], ws.machine()["trace"]);
}

}  // namespace
