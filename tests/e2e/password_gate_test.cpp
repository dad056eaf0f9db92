// SPDX-License-Identifier: GPL-2.0-or-later
// The password gate in the built program: with an administrative password installed, "/pap" and its
// scan codes must be given and right; the exit with code 9 comes before the banner, before any
// BIOS call and before the data file is opened. With none installed "/pap" is not looked at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using testkit::Workspace;

const Bytes kQwe{0x10, 0x11, 0x12};
const std::string kEarlier = "earlier data";

enum class Outcome { passes, required, incorrect };

struct GateCase {
  const char* name;
  Bytes installed;                   // scan codes; empty: no password
  std::vector<std::string> options;  // after "F.DAT"
  Outcome outcome;
  // The SMIs of the run as "function:ebx:ecx" with the masked password words of the trace.
  std::vector<std::string> smis;
};

std::string smi_summary(const Json& e) {
  const std::string eax = e["smi"]["eax"];
  return eax.substr(4, 2) + ":" + e["smi"]["ebx"].get<std::string>() + ":" +
         e["smi"]["ecx"].get<std::string>();
}

TEST(PasswordGate, DecidesBeforeAnythingElseIsRead) {
  const Bytes seven{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  const std::string zero = "00000000";
  const GateCase cases[] = {
      {"none installed: /pap is not looked at",
       {},
       {"/c", "/pap", "zz"},
       Outcome::passes,
       {"03:00000000:00000000", "08:" + zero + ":" + zero}},
      {"none installed, no /pap",
       {},
       {"/c"},
       Outcome::passes,
       {"03:00000000:00000000", "08:" + zero + ":" + zero}},
      {"missing", kQwe, {"/c"}, Outcome::required, {"03:00000000:00000000"}},
      {"missing, and no mode either", kQwe, {"/x"}, Outcome::required, {"03:00000000:00000000"}},
      {"a dash is not the option",
       kQwe,
       {"/c", "-pap", "101112"},
       Outcome::required,
       {"03:00000000:00000000"}},
      {"wrong",
       kQwe,
       {"/c", "/pap", "101113"},
       Outcome::incorrect,
       {"03:00000000:00000000", "05:00******:" + zero}},
      {"right",
       kQwe,
       {"/c", "/pap", "101112"},
       Outcome::passes,
       {"03:00000000:00000000", "05:00******:" + zero, "08:00******:" + zero}},
      {"right, option in upper case",
       kQwe,
       {"/PAP", "101112", "/c"},
       Outcome::passes,
       {"03:00000000:00000000", "05:00******:" + zero, "08:00******:" + zero}},
      {"right, option with a tail",
       kQwe,
       {"/c", "/Papers", "101112"},
       Outcome::passes,
       {"03:00000000:00000000", "05:00******:" + zero, "08:00******:" + zero}},
      {"/pap last: eight zero bytes",
       kQwe,
       {"/c", "/pap"},
       Outcome::incorrect,
       {"03:00000000:00000000", "05:" + zero + ":" + zero}},
      {"twice: the first is checked (right)",
       kQwe,
       {"/c", "/pap", "101112", "/pap", "1011"},
       Outcome::passes,
       {"03:00000000:00000000", "05:00******:" + zero, "08:00******:" + zero}},
      {"twice: the first is checked (wrong)",
       kQwe,
       {"/c", "/pap", "1011", "/pap", "101112"},
       Outcome::incorrect,
       {"03:00000000:00000000", "05:0000****:" + zero}},
      {"seven scan codes, 16 characters given",
       seven,
       {"/c", "/pap", "10111213141516ff"},
       Outcome::passes,
       {"03:00000000:00000000", "05:********:00******", "08:********:00******"}},
      {"upper-case digits",
       Bytes{0x1E, 0x1F},
       {"/c", "/pap", "1E1F"},
       Outcome::passes,
       {"03:00000000:00000000", "05:0000****:" + zero, "08:0000****:" + zero}},
      {"lower-case digits",
       Bytes{0x1E, 0x1F},
       {"/c", "/pap", "1e1f"},
       Outcome::passes,
       {"03:00000000:00000000", "05:0000****:" + zero, "08:0000****:" + zero}},
  };
  for (const GateCase& c : cases) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
      Json doc = testkit::make_machine();
      testkit::set_password(doc, c.installed);
      Workspace ws(doc);
      testkit::write_file(ws.file("F.DAT"), std::string_view(kEarlier));
      std::vector<std::string> args{"F.DAT"};
      if (quiet) args.push_back("/q");  // first, so that a "/pap" at the end stays last
      args.insert(args.end(), c.options.begin(), c.options.end());
      if (args.size() > 6) continue;  // beyond the usage screen's limit

      const RunResult r = ws.tembra(args);
      const Json after = ws.machine();
      std::vector<std::string> smis;
      for (const Json& e : testkit::smi_calls(after)) smis.push_back(smi_summary(e));
      EXPECT_EQ(smis, c.smis);

      if (c.outcome == Outcome::passes) {
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_GE(testkit::read_file(ws.file("F.DAT")).size(), 309u);
        continue;
      }
      EXPECT_EQ(r.exit_code, 9) << r;
      if (quiet) {
        EXPECT_EQ(r.out, "") << r;
      } else {
        testkit::expect_golden(
            c.outcome == Outcome::required ? "gate/password_required.txt" : "gate/incorrect_password.txt",
            r.out);
      }
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testkit::read_text(ws.file("F.DAT")), kEarlier) << "the data file was opened";
      // Nothing but the chipset bit and the SMIs happened: no CMOS, EEPROM or data-area access.
      const auto events = testkit::trace(after);
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[0], (Json{{"in", "1031"}, {"value", "40"}}));
      EXPECT_EQ(events[1], (Json{{"out", "1031"}, {"value", "00"}}));
      EXPECT_EQ(events.size(), 2 + smis.size()) << after["trace"].dump();
      EXPECT_EQ(testkit::cmos(after), testkit::cmos(doc));
    }
  }
}

TEST(PasswordGate, EndsTheRunBeforeTheDataFileIsOpened) {
  // Data files that cannot be opened: were they opened first, the run would end with 4.
  Json doc = testkit::make_machine();
  testkit::set_password(doc, kQwe);
  Workspace ws(doc);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"nodir/F.DAT", "/c"},
                                               std::vector<std::string>{"MISSING.DAT", "/u", "/pap", "11"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, 9) << r;
  }
}

}  // namespace
