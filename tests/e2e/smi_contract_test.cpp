// SPDX-License-Identifier: GPL-2.0-or-later
// The security SMIs as the machine's trace shows them after real runs: the call signature, DX, the
// password words with their zero eighth byte, the records' physical addresses above FFFFh, the
// announcement on port 8000h before a change request, and what a machine whose SMIs go unanswered
// makes of the runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "firmware/sim/sim_machine.h"
#include "testkit/testkit.h"
#include "utils/cmosutil/tembra.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using testkit::Workspace;

const Bytes kSeven{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};  // a password of all seven scan codes
const std::string kSevenText = "10111213141516";

std::uint32_t hex(const Json& v) {
  return static_cast<std::uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16));
}

// Where the loader puts the program's data, and the records' places in it.
std::uint32_t program_segment() {
  firmware::sim::SimMachine m(testkit::make_machine());
  return m.program_segment();
}
std::uint32_t program_base() {
  return program_segment() * 16;
}
std::uint32_t record_physical() {
  return program_base() + offsetof(cmosutil::ProgramData, Cfg_Chg);
}
std::uint32_t password_physical() {
  return program_base() + offsetof(cmosutil::ProgramData, request_bfr) +
         offsetof(povrtns::POV_Change_s, EnteredOLDPAP);
}

Json machine_with_password() {
  Json doc = testkit::make_machine();
  testkit::set_password(doc, kSeven);
  return doc;
}

TEST(SmiContract, CaptureCallsCarryTheSignaturePasswordAndRecordAddress) {
  Workspace ws(machine_with_password());
  const RunResult r = ws.tembra({"F.DAT", "/c", "/pap", kSevenText});
  ASSERT_EQ(r.exit_code, 0) << r;
  const Json after = ws.machine();
  const auto smis = testkit::smi_calls(after);
  ASSERT_EQ(smis.size(), 3u) << after["trace"].dump();

  const char* functions[] = {"03", "05", "08"};
  for (std::size_t i = 0; i < smis.size(); ++i) {
    SCOPED_TRACE(functions[i]);
    const Json& in = smis[i]["smi"];
    EXPECT_EQ(in["eax"], std::string("534d") + functions[i] + "20");
    EXPECT_EQ(in["edx"], "000000b2");
    EXPECT_EQ(smis[i]["eax"], "534d0000") << "installed; right password; information given";
  }
  EXPECT_EQ(smis[0]["smi"]["ebx"], "00000000") << "isPAPinst takes no password";

  for (const Json* e : {&smis[1], &smis[2]}) {
    const Json& in = (*e)["smi"];
    SCOPED_TRACE(in["eax"].get<std::string>());
    // All seven positions used, and still the eighth byte, the top of ECX, is zero.
    EXPECT_EQ(in["ebx"], "********");
    EXPECT_EQ(in["ecx"], "00******");
    EXPECT_EQ(hex(in["ds"]) * 16 + (hex(in["esi"]) & 0xFFFF), password_physical())
        << "DS:SI = the password buffer";
  }

  const Json& info = smis[2]["smi"];
  EXPECT_EQ(hex(info["edi"]), record_physical());
  EXPECT_GT(hex(info["edi"]), 0xFFFFu);
  EXPECT_EQ(hex(info["es"]), program_segment()) << "ES = the record's segment";
  EXPECT_EQ(hex(info["es"]) * 16 + offsetof(cmosutil::ProgramData, Cfg_Chg), hex(info["edi"]));
  // The firmware found the record there: the image carries the boot sequence it wrote.
  const Bytes file = testkit::read_file(ws.file("F.DAT"));
  ASSERT_GE(file.size(), 309u);
  EXPECT_EQ(Bytes(file.begin() + 277, file.begin() + 309), testkit::boot_sequence(after));
}

TEST(SmiContract, ChangeRequestIsAnnouncedOnPort8000AndHandedTheRecord) {
  Workspace ws(machine_with_password());
  ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q", "/pap", kSevenText}).exit_code, 0);
  const RunResult r = ws.tembra({"F.DAT", "/u", "/n", "/pap", kSevenText});
  ASSERT_EQ(r.exit_code, 0) << r;

  const auto events = testkit::trace(ws.machine());
  std::size_t change = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].contains("smi") && events[i]["smi"]["eax"] == "534d0420") change = i;
  }
  ASSERT_LT(change, events.size()) << "no change request in the trace";
  ASSERT_GT(change, 0u);
  EXPECT_EQ(events[change - 1]["out"], "8000") << "the byte to port 8000h comes right before the SMI";
  const Json& in = events[change]["smi"];
  EXPECT_EQ(in["edx"], "000000b2");
  EXPECT_EQ(in["ebx"], "********");
  EXPECT_EQ(in["ecx"], "00******");
  EXPECT_EQ(hex(in["edi"]), record_physical());
  EXPECT_EQ(events[change]["eax"], "534d0000");
  EXPECT_EQ(testkit::port_writes(ws.machine(), "8000").size(), 1u) << "only the change request is announced";
}

// --- No handler answers the SMIs: every status comes back as the call was loaded.

TEST(UnansweredSmis, TheGateAsksForAPasswordAndAcceptsAnyValue) {
  Workspace ws(testkit::make_machine({{"services", {{"smi", false}}}}));
  // isPAPinst gives 0320h, bit 0 clear: as if a password were installed.
  const RunResult missing = ws.tembra({"F.DAT", "/c"});
  EXPECT_EQ(missing.exit_code, 9) << missing;
  EXPECT_EQ(missing.out, "Password required\n");
  const auto asked = testkit::smi_calls(ws.machine());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["eax"], "534d0320");

  // chkPAP gives 0520h, bit 2 clear: accepted. Request_PAP's 0820h is not looked at, and the
  // record's boot sequence stays as it started: zero.
  const RunResult capture = ws.tembra({"F.DAT", "/c", "/pap", "11"});
  EXPECT_EQ(capture.exit_code, 0) << capture;
  std::vector<std::string> answers;
  for (const Json& e : testkit::smi_calls(ws.machine())) answers.push_back(e["eax"]);
  EXPECT_EQ(answers, (std::vector<std::string>{"534d0320", "534d0520", "534d0820"}));
  const Bytes file = testkit::read_file(ws.file("F.DAT"));
  ASSERT_GE(file.size(), 309u);
  EXPECT_EQ(Bytes(file.begin() + 277, file.begin() + 309), Bytes(32, 0x00));
}

TEST(UnansweredSmis, AnUpdateWritesTheCmosButNotTheEeprom) {
  // Make_request gives 0420h: neither bit 2 (refused) nor bit 6 (write the EEPROM) is set.
  Workspace ws(testkit::make_machine({{"services", {{"smi", false}}}}));
  ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q", "/pap", "11"}).exit_code, 0);
  const Json before = ws.machine();
  const RunResult r = ws.tembra({"F.DAT", "/u", "/n", "/pap", "11"});
  EXPECT_EQ(r.exit_code, 0) << r;
  const Json after = ws.machine();
  std::vector<std::string> answers;
  for (const Json& e : testkit::smi_calls(after)) answers.push_back(e["eax"]);
  // The gate's two, then the update asks again whether a password is installed.
  EXPECT_EQ(answers, (std::vector<std::string>{"534d0320", "534d0520", "534d0320", "534d0420"}));
  std::size_t writes = 0;
  for (const Json& e : testkit::int_calls(after, "15")) {
    EXPECT_NE(e["in"]["ax"], "d203") << "the EEPROM was written";
    if (e["in"]["ax"] == "ca01") ++writes;
  }
  EXPECT_GT(writes, 0u) << "the CMOS was not written";
  EXPECT_EQ(after["eeprom"], before["eeprom"]);
}

}  // namespace
