// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool run-com with tiny programs written here as machine code: what reaches the machine
// (and is traced and saved as a tembra run is), what the runner's DOS serves itself, and the runs it
// stops: each with one line on standard error, exit code 2 and the machine file as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Json;

// IN AL,DX from port 1031h: the program reaches the machine.
const Bytes kReach = {0xBA, 0x31, 0x10, 0xEC};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

testkit::RunResult run_com(const testkit::Workspace& ws, const Bytes& program,
                           const std::vector<std::string>& args = {}, std::string_view input = {}) {
  testkit::write_file(ws.file("PROG.COM"), program);
  std::vector<std::string> words{"run-com", "PROG.COM", "--"};
  words.insert(words.end(), args.begin(), args.end());
  return ws.tool(words, input);
}

TEST(RunCom, RunsAProgramOnTheMachineAsTembraRuns) {
  testkit::Workspace ws;
  // CLI; INT 15h AX=CA00h BX=0010h; STI; a key; "ok" CR LF to standard output and to the console
  // handle; exit 7.
  const Bytes program = kReach + Bytes{0xFA, 0xB8, 0x00, 0xCA, 0xBB, 0x10, 0x00, 0xCD, 0x15, 0xFB,  //
                                       0xB4, 0x08, 0xCD, 0x21,                                      //
                                       0xB4, 0x40, 0xBB, 0x01, 0x00, 0xB9, 0x04, 0x00, 0xBA, 0x31, 0x01, 0xCD,
                                       0x21, 0xB4, 0x40, 0xBB, 0x00, 0x00, 0xB9, 0x04, 0x00, 0xBA, 0x31, 0x01,
                                       0xCD, 0x21, 0xB8, 0x07, 0x4C, 0xCD, 0x21, 'o',  'k',  '\r', '\n'};
  ASSERT_EQ(program.size(), 0x31u + 4) << "the text at 0131h";
  const auto r = run_com(ws, program, {"a", "/pap", "101112"}, "k");
  EXPECT_EQ(r.exit_code, 7) << r;
  EXPECT_EQ(r.out, "ok\r\n");
  EXPECT_EQ(r.err, "ok\r\n");

  const Json doc = ws.machine();
  const auto events = testkit::trace(doc);
  ASSERT_EQ(events.size(), 4u) << doc["trace"].dump();
  EXPECT_EQ(events[0], Json::parse(R"({"in":"1031","value":"40"})"));
  EXPECT_EQ(events[1]["int"], "15");
  EXPECT_EQ(events[1]["if"], 0) << "the processor's interrupt flag at the call";
  EXPECT_EQ(events[1]["out"]["ax"], "00" + testkit::to_hex(Bytes{testkit::cmos_byte(doc, 0x10)}));
  EXPECT_EQ(events[2], Json::parse(R"({"key":true})"));
  EXPECT_EQ(events[3], Json::parse(R"({"write":"0000","bytes":4})"));
  const Json& last = doc["history"].back();
  EXPECT_EQ(last["arguments"], Json::parse(R"(["a","/pap","**"])"));
  EXPECT_EQ(last["exit_code"], 7);
}

TEST(RunCom, AProgramThatNeverReachesTheMachineLeavesItsFileAsItWas) {
  testkit::Workspace ws;
  const Bytes before = testkit::read_file(ws.machine_path());
  // "hi" CR LF to standard output, then exit 1.
  const auto r = run_com(ws, {0xB4, 0x40, 0xBB, 0x01, 0x00, 0xB9, 0x04, 0x00, 0xBA, 0x12, 0x01,
                              0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21, 'h',  'i',  '\r', '\n'});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out, "hi\r\n");
  EXPECT_EQ(testkit::read_file(ws.machine_path()), before);
}

TEST(RunCom, ReportsItsFiguresOnRequest) {
  testkit::Workspace ws;
  testkit::write_file(ws.file("PROG.COM"), Bytes{0xBB, 0x00, 0x04, 0xB4, 0x4A, 0xCD, 0x21, 0xB8, 0x00, 0x4C,
                                                 0xCD, 0x21});  // keeps 400h paragraphs, exits 0
  const auto r = ws.tool({"run-com", "--stats", "PROG.COM"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err, "run-com: 5 instructions, 16384 bytes of memory kept\n");
}

// Programs the runner stops, each after reaching the machine.
struct Stopped {
  const char* what;
  Bytes code;
  const char* said;
};

TEST(RunCom, StopsAProgramThatMustNotRunWithOneLineAndTheMachineFileAsItWas) {
  const Stopped cases[] = {
      {"LGDT", {0x0F, 0x01, 0x16, 0x00, 0x00}, "a privileged instruction (LGDT) at 0800:0104"},
      {"LIDT", {0x66, 0x0F, 0x01, 0x1E, 0x00, 0x00}, "(LIDT)"},
      {"LMSW, into protected mode", {0xB8, 0x01, 0x00, 0x0F, 0x01, 0xF0}, "(LMSW)"},
      {"MOV EAX,CR0", {0x0F, 0x20, 0xC0}, "(MOV to or from a control register)"},
      {"MOV DR7,EAX", {0x0F, 0x23, 0xF8}, "(MOV to or from a debug register)"},
      {"HLT", {0xF4}, "(HLT)"},
      {"WBINVD", {0x0F, 0x09}, "(WBINVD)"},
      {"RDMSR", {0x0F, 0x32}, "(RDMSR)"},
      {"LTR", {0x0F, 0x00, 0xD8}, "(LTR)"},
      {"a jump to itself", {0xEB, 0xFE}, "the program loops forever at 0800:0104"},
      {"a loop that never exits",
       {0x40, 0xEB, 0xFD},
       "the program ran 50000000 instructions without exiting"},
      {"a division by zero", {0x31, 0xC9, 0xF7, 0xF1}, "processor exception 00h at 0800:0106"},
      {"a word from a port", {0xED}, "a 16-bit read of port 1031h at 0800:0104"},
  };
  for (const Stopped& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::Workspace ws;
    const Bytes before = testkit::read_file(ws.machine_path());
    const auto r = run_com(ws, kReach + c.code);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(r.err.starts_with("tembra-tool: run-com: ")) << r;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    EXPECT_EQ(testkit::read_file(ws.machine_path()), before) << "a stopped run saves nothing";
  }
}

TEST(RunCom, RefusesWhatItCannotRun) {
  testkit::Workspace ws;
  testkit::write_file(ws.file("BIG.COM"), Bytes(0xFF01, 0x90));
  testkit::write_file(ws.file("EDGE.COM"), Bytes(0xFF00, 0x90));
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"run-com", "MISSING.COM"},
       "tembra-tool: run-com: cannot open MISSING.COM: No such file or directory\n"},
      {{"run-com", "BIG.COM"},
       "tembra-tool: run-com: BIG.COM is 65281 bytes, more than a .COM program's 65280\n"},
      {{"run-com", "."}, "tembra-tool: run-com: . is not a regular file\n"},
      {{"run-com", "EDGE.COM", "--", "a b"},
       "tembra-tool: run-com: an argument is empty or holds a blank, which a DOS command line cannot "
       "carry\n"},
      {{"run-com", "EDGE.COM", "--", std::string(126, 'x')},
       "tembra-tool: run-com: the command line is 127 characters, more than DOS's 126\n"},
  };
  const Bytes before = testkit::read_file(ws.machine_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto r = ws.tool(c.args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(testkit::read_file(ws.machine_path()), before);
}

}  // namespace
