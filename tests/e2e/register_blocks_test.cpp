// SPDX-License-Identifier: GPL-2.0-or-later
// The register blocks regs and sregs live for the whole run: a BIOS call made through them goes in
// with whatever the previous such call left in the registers it does not load itself, and the
// wrappers that load the processor directly (the EBDA segment, the EEPROM write) leave the blocks
// alone. Checked on the whole INT 15h trace of a capture and of updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using testkit::Workspace;

// What a call through the blocks loads itself, by its AX as the trace shows it ("" for the
// direct-load wrappers, which do not go through the blocks). "cl" is the low byte of CX alone.
std::set<std::string> loaded_by(const std::string& ax) {
  if (ax == "ca00") return {"ax", "bx"};
  if (ax == "ca01") return {"ax", "bx", "cl"};
  if (ax == "ca04" || ax == "d207") return {"ax"};
  if (ax == "d202") return {"ax", "bx", "cx", "di", "es"};
  return {};
}

bool direct(const std::string& ax) {
  return ax.starts_with("c1") || ax == "d203";
}

// Every call through the blocks, checked against the one before it; returns how many there were.
std::size_t expect_blocks_carried(const Json& machine) {
  static const char* const kRegisters[] = {"ax", "bx", "cx", "dx", "si", "di", "es", "ds"};
  std::map<std::string, std::string> left;  // what the blocks hold: zero at the start
  for (const char* r : kRegisters) left[r] = "0000";
  std::size_t checked = 0;
  for (const Json& call : testkit::int_calls(machine, "15")) {
    const std::string ax = call["in"]["ax"];
    if (direct(ax)) continue;
    SCOPED_TRACE(testkit::describe(call));
    const std::set<std::string> loaded = loaded_by(ax);
    if (loaded.empty()) {
      ADD_FAILURE() << "a BIOS call this test does not know";
      continue;
    }
    for (const char* r : kRegisters) {
      const std::string in = call["in"][r];
      if (loaded.contains(r)) continue;
      if (std::string(r) == "cx" && loaded.contains("cl")) {
        EXPECT_EQ(in.substr(0, 2), left[r].substr(0, 2)) << "CH";
      } else {
        EXPECT_EQ(in, left[r]) << r;
      }
    }
    for (const char* r : kRegisters) left[r] = call["out"][r];
    ++checked;
  }
  return checked;
}

TEST(RegisterBlocks, CarryWhatTheLastCallLeftAcrossACapture) {
  Workspace ws;
  const RunResult r = ws.tembra({"F.DAT", "/c", "/q"});
  ASSERT_EQ(r.exit_code, 0) << r;
  const Json after = ws.machine();
  EXPECT_EQ(expect_blocks_carried(after), 241u) << "240 CMOS reads and the VPD address service";
  // The VPD address service goes in with the bank and index of the last CMOS read.
  for (const Json& call : testkit::int_calls(after, "15")) {
    if (call["in"]["ax"] == "d207") {
      EXPECT_EQ(call["in"]["bx"], "017f");
    }
  }
}

TEST(RegisterBlocks, CarryWhatTheLastCallLeftAcrossAnUpdate) {
  // Under enhanced security the EEPROM write, which loads ES, DI, CX and BX directly, comes
  // between the last CMOS write and the checksum request; the request must not see its values.
  for (const bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced security" : "plain");
    Json doc = testkit::make_machine();
    Bytes cmos(256);
    for (unsigned a = 0; a < 256; ++a) cmos[a] = static_cast<std::uint8_t>(a * 7 + 3);
    std::fill_n(cmos.begin() + 0xB8, 7, 0xFF);  // no password
    testkit::set_cmos(doc, 0, cmos);
    Workspace ws(doc);
    ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q"}).exit_code, 0);
    ws.set_machine(testkit::make_machine({{"firmware", {{"enhanced_security", enhanced}}}}));
    const RunResult r = ws.tembra({"F.DAT", "/u", "/n", "/q", "/ski"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const Json after = ws.machine();
    // 239 CMOS writes ("/ski" leaves one address alone) and the checksum request.
    EXPECT_EQ(expect_blocks_carried(after), 240u);
    std::size_t eeprom_writes = 0;
    for (const Json& call : testkit::int_calls(after, "15")) {
      if (call["in"]["ax"] == "d203") ++eeprom_writes;
      if (call["in"]["ax"] != "ca04") continue;
      // BX and CL as the write of address FFh left them.
      EXPECT_EQ(call["in"]["bx"], "017f");
      EXPECT_EQ(call["in"]["cx"].get<std::string>().substr(2), testkit::to_hex(Bytes{cmos[0xFF]}));
      EXPECT_EQ(call["in"]["di"], "0000");
    }
    EXPECT_EQ(eeprom_writes, enhanced ? 1u : 0u);
  }
}

}  // namespace
