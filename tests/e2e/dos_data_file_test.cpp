// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS build's data file, run through tembra-tool run-com: a capture goes to a temporary beside
// the data file and replaces it only once the whole file is written; every failure ends with its
// exit code and leaves the folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::RunResult;

const Bytes kOldFile = {'o', 'l', 'd', ' ', 'd', 'a', 't', 'a'};

bool dos_build_there() {
  return testkit::have_tool() && std::filesystem::exists(testkit::dos_com());
}

RunResult run_dos(const testkit::Workspace& ws, const std::vector<std::string>& args) {
  std::vector<std::string> words{"run-com", testkit::dos_com(), "--"};
  words.insert(words.end(), args.begin(), args.end());
  return ws.tool(words);
}

// A capture made afresh in an empty folder of the same machine: what every capture there writes.
Bytes fresh_capture(const testkit::Workspace& ws) {
  const RunResult r = run_dos(ws, {"FRESH.DAT", "/c", "/q"});
  EXPECT_EQ(r.exit_code, 0) << r;
  Bytes b = testkit::read_file(ws.file("FRESH.DAT"));
  std::filesystem::remove(ws.file("FRESH.DAT"));
  return b;
}

TEST(DosDataFile, ACaptureReplacesTheFileWholeAndLeavesNoTemporary) {
  if (!dos_build_there()) GTEST_SKIP() << "TEMBRA.COM or the tool is not built";
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case c :
       {Case{"C.DAT", false}, Case{"C.DAT", true}, Case{"TEMBRA0.$$$", true}, Case{"TEMBRA1.$$$", false}}) {
    SCOPED_TRACE(std::string(c.name) + (c.existing ? ", over a file" : ", a new file"));
    testkit::Workspace ws;
    const Bytes expected = fresh_capture(ws);
    if (c.existing) testkit::write_file(ws.file(c.name), kOldFile);
    const RunResult r = run_dos(ws, {c.name, "/c"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(testkit::listing(ws.dir()), std::set<std::string>{c.name});
    EXPECT_TRUE(testkit::read_file(ws.file(c.name)) == expected) << "not the capture's bytes";
  }
}

// A device is written directly: nothing is left in the folder.
TEST(DosDataFile, ACaptureToTheNullDeviceSucceedsAndWritesNoFile) {
  if (!dos_build_there()) GTEST_SKIP() << "TEMBRA.COM or the tool is not built";
  testkit::Workspace ws;
  const RunResult r = run_dos(ws, {"NUL", "/c", "/q"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(testkit::listing(ws.dir()).empty());
}

TEST(DosDataFile, AFailedStepEndsWithItsCodeAndKeepsTheFolderAsItWas) {
  if (!dos_build_there()) GTEST_SKIP() << "TEMBRA.COM or the tool is not built";
  struct Case {
    const char* what;
    testkit::Json machine;
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::vector<Case> cases{
      {"a capture into a folder that does not exist",
       testkit::make_machine(),
       {"NOSUCH\\C.DAT", "/c"},
       4,
       "TEMBRA  Version 5.0 \r\nFirmware configuration capture and update for desktop PCs \r\n\r\nCould not "
       "open "
       "File :  NOSUCH\\C.DAT for writing.\r\n"},
      {"an update from a file that does not exist", testkit::make_machine(), {"NONE.DAT", "/u", "/q"}, 4, ""},
      // The file is open for writing when the CMOS service refuses: the old file stays, the
      // temporary goes.
      {"a capture that fails after its file was opened",
       testkit::make_machine({{"services", {{"cmos", false}}}}),
       {"C.DAT", "/c", "/q"},
       2,
       "\r\nThis program only supports Desktop machines.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Workspace ws(c.machine);
    testkit::write_file(ws.file("C.DAT"), kOldFile);
    const RunResult r = run_dos(ws, c.args);
    EXPECT_EQ(r.exit_code, c.code) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(testkit::listing(ws.dir()), std::set<std::string>{"C.DAT"});
    EXPECT_TRUE(testkit::read_file(ws.file("C.DAT")) == kOldFile) << "the existing file changed";
  }
}

}  // namespace
