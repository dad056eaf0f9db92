// SPDX-License-Identifier: GPL-2.0-or-later
// The security SMI routines: what the firmware is handed at the moment of the SMI, what comes back
// to the caller when the firmware scribbles on every register, what an unanswered SMI gives, and
// that the firmware works on the record in place at the physical address it is given.
#include "utils/povrtns/povrtns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firmware/sim/sim_machine.h"
#include "testkit/fake_machine.h"
#include "testkit/testkit.h"

namespace {

using firmware::Cpu;
using firmware::FarPtr;
using testkit::Bytes;

// The fake machine takes no BIOS call here: only SMIs and ports.
struct FakeMachine : testkit::FakeMachine {
  FakeMachine() { interrupts_expected = false; }
};

// Every register holds a value of its own, so a register that is loaded or restored wrongly shows.
Cpu caller_registers() {
  Cpu c;
  c.eax = 0xA1A2A3A4;
  c.ebx = 0xB1B2B3B4;
  c.ecx = 0xC1C2C3C4;
  c.edx = 0xD1D2D3D4;
  c.esi = 0x51525354;
  c.edi = 0xFFFF1234;  // upper half set: the physical address must not keep it
  c.ebp = 0xE1E2E3E4;
  c.esp = 0x0000FFF0;
  c.cs = 0x0C0C;
  c.ds = 0x0D0D;
  c.es = 0x0E0E;
  c.ss = 0x0505;
  c.cf = true;
  return c;
}

// A firmware that leaves its answer in AX and garbage everywhere else.
void scribble(Cpu& c, std::uint16_t answer) {
  c.eax = 0xBEEF0000u | answer;
  c.ebx = c.ecx = c.edx = c.esi = c.edi = c.ebp = c.esp = 0xDEADDEAD;
  c.cs = c.ds = c.es = c.ss = 0xDEAD;
  c.cf = false;
}

// The password buffer and the record sit where their physical addresses need more than 16 bits,
// and the record's offset makes segment * 16 + offset carry into bit 16 and above.
constexpr FarPtr kPassword{0x1234, 0xFFF0};  // physical 22330h
constexpr FarPtr kRecord{0x2345, 0xFFF8};    // physical 33448h
const Bytes kPasswordBytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x00};

enum class Answer { whole_eax, ax_only };

struct Routine {
  const char* name;
  std::uint8_t function;
  bool password;
  bool record;
  Answer answer;
  std::function<std::uint32_t(povrtns::Processor)> call;
};

const std::vector<Routine>& routines() {
  static const std::vector<Routine> all = {
      {"isPAPinst", 0x03, false, false, Answer::whole_eax,
       [](povrtns::Processor p) { return povrtns::isPAPinst(p); }},
      {"Make_request", 0x04, true, true, Answer::ax_only,
       [](povrtns::Processor p) { return povrtns::Make_request(p, kRecord, kPassword); }},
      {"chkPAP", 0x05, true, false, Answer::whole_eax,
       [](povrtns::Processor p) { return povrtns::chkPAP(p, kPassword); }},
      {"Request_PAP", 0x08, true, true, Answer::ax_only,
       [](povrtns::Processor p) { return povrtns::Request_PAP(p, kRecord, kPassword); }},
      {"unlockFlash", 0x0A, true, false, Answer::whole_eax,
       [](povrtns::Processor p) { return povrtns::unlockFlash(p, kPassword); }},
  };
  return all;
}

TEST(SmiRoutines, LoadTheRegisterContract) {
  for (const Routine& r : routines()) {
    SCOPED_TRACE(r.name);
    FakeMachine m;
    std::copy(kPasswordBytes.begin(), kPasswordBytes.end(), m.mem.begin() + kPassword.physical());
    Cpu cpu = caller_registers();
    const Cpu caller = cpu;
    r.call({m, cpu});
    ASSERT_EQ(m.smis.size(), 1u);
    const Cpu& s = m.smis[0];

    EXPECT_EQ(s.eax, 0x534D0000u | (std::uint32_t{r.function} << 8) | 0x20u);
    EXPECT_EQ(firmware::low16(s.edx), 0x00B2);
    if (r.password) {
      EXPECT_EQ(s.ebx, 0x13121110u);  // bytes 0-3, byte 0 lowest
      EXPECT_EQ(s.ecx, 0x00161514u);  // bytes 4-7, the eighth (zero) highest
      EXPECT_EQ(s.ds, kPassword.seg);
      EXPECT_EQ(firmware::low16(s.esi), kPassword.off);
    } else {
      EXPECT_EQ(s.ebx, caller.ebx);
      EXPECT_EQ(s.ecx, caller.ecx);
    }
    if (r.record) {
      EXPECT_EQ(s.edi, kRecord.physical());
      EXPECT_EQ(s.edi, 0x33448u);
      EXPECT_EQ(s.es, kRecord.seg);
    } else {
      EXPECT_EQ(s.edi, caller.edi);
      EXPECT_EQ(s.es, caller.es);
    }
    EXPECT_EQ(s.ebp, caller.ebp);
    EXPECT_EQ(s.esp, caller.esp);

    // Only the change request is announced on port 8000h, before its SMI; no routine touches the
    // interrupt flag.
    if (r.function == 0x04) {
      ASSERT_EQ(m.writes.size(), 1u);
      EXPECT_EQ(m.writes[0].port, 0x8000);
      EXPECT_EQ(m.writes[0].smis_before, 0u);
    } else {
      EXPECT_TRUE(m.writes.empty());
    }
    EXPECT_EQ(m.interrupt_flag_changes, 0);
  }
}

TEST(SmiRoutines, RestoreEverythingButTheAnswer) {
  for (const Routine& r : routines()) {
    SCOPED_TRACE(r.name);
    FakeMachine m;
    m.on_smi = [](Cpu& c) { scribble(c, 0x0044); };
    Cpu cpu = caller_registers();
    const Cpu caller = cpu;
    const std::uint32_t result = r.call({m, cpu});

    Cpu expected = caller;
    if (r.answer == Answer::whole_eax) {
      EXPECT_EQ(result, 0xBEEF0044u);
      expected.eax = 0xBEEF0044u;
    } else {
      EXPECT_EQ(result, 0x0044u);
      expected.eax = 0xA1A20044u;  // the caller's upper half kept
    }
    EXPECT_EQ(cpu.eax, expected.eax);
    EXPECT_EQ(cpu.ebx, expected.ebx);
    EXPECT_EQ(cpu.ecx, expected.ecx);
    EXPECT_EQ(cpu.edx, expected.edx);
    EXPECT_EQ(cpu.esi, expected.esi);
    EXPECT_EQ(cpu.edi, expected.edi);
    EXPECT_EQ(cpu.ebp, expected.ebp);
    EXPECT_EQ(cpu.esp, expected.esp);
    EXPECT_EQ(cpu.ds, expected.ds);
    EXPECT_EQ(cpu.es, expected.es);
    EXPECT_TRUE(cpu == expected) << "a segment register or the carry was not restored";
  }
}

TEST(SmiRoutines, UnansweredSmisLeaveTheCallAsLoaded) {
  // No handler answers: AX reads back as the function code * 100h + 20h.
  firmware::sim::SimMachine m(testkit::make_machine({{"services", {{"smi", false}}}}));
  const FarPtr record{m.program_segment(), 0x0000};
  const FarPtr password{m.program_segment(), 0x0200};
  Cpu cpu = caller_registers();
  const povrtns::Processor p{m, cpu};

  EXPECT_EQ(povrtns::isPAPinst(p), 0x534D0320u);  // bit 0 clear: read as "a password is installed"
  EXPECT_EQ(cpu.eax, 0x534D0320u);
  EXPECT_EQ(povrtns::chkPAP(p, password), 0x534D0520u);  // bit 2 clear: read as "accepted"
  cpu.eax = 0xA1A2A3A4;
  EXPECT_EQ(povrtns::Make_request(p, record, password), 0x0420);  // bits 2 and 6 clear
  EXPECT_EQ(cpu.eax, 0xA1A20420u);
  EXPECT_EQ(povrtns::Request_PAP(p, record, password), 0x0820);
  EXPECT_EQ(cpu.eax, 0xA1A20820u);
  EXPECT_EQ(povrtns::unlockFlash(p, password), 0x534D0A20u);

  // The record was not touched by anyone.
  const auto bytes = m.memory(record, 379);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(SmiRoutines, TheFirmwareWorksOnTheRecordInPlace) {
  // A record far above FFFFh: the firmware reaches it only through the 32-bit physical address.
  testkit::Json doc = testkit::make_machine();
  const Bytes firmware_boot = testkit::boot_sequence(doc);
  firmware::sim::SimMachine m(doc);
  const FarPtr record{0x3000, 0x0010};
  const FarPtr password{0x3000, 0x0400};  // all zero: no password, as none is installed
  Cpu cpu;
  const povrtns::Processor p{m, cpu};

  EXPECT_EQ(povrtns::Request_PAP(p, record, password), 0x0000);
  const auto rec = m.memory(record, 379);
  EXPECT_EQ(Bytes(rec.begin() + 256, rec.begin() + 288), firmware_boot);
  EXPECT_TRUE(std::all_of(rec.begin(), rec.begin() + 256, [](std::uint8_t b) { return b == 0; }));

  // The change request takes the record's boot sequence as the firmware's own and fills the packet.
  Bytes wanted(32);
  for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::copy(wanted.begin(), wanted.end(), rec.begin() + 256);
  EXPECT_EQ(povrtns::Make_request(p, record, password), 0x0000);
  EXPECT_EQ(Bytes(m.state().boot_sequence.begin(), m.state().boot_sequence.end()), wanted);
  EXPECT_EQ(rec[288], 0x01) << "the change packet's request type was not filled";
}

TEST(TFlash, ClearsTheFlashControlBits) {
  struct Case {
    std::uint32_t before, after;
  };
  for (const Case c : {Case{0xFFFFFFFF, 0x1BEF0000}, Case{0x12345678, 0x12240000}, Case{0x0000FFFF, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.before);
    FakeMachine m;
    m.in32_value = c.before;
    povrtns::tFlash(m);
    ASSERT_EQ(m.writes.size(), 1u);
    EXPECT_EQ(m.writes[0].port, 0x118C);
    EXPECT_EQ(m.writes[0].value, c.after);
    EXPECT_TRUE(m.smis.empty());
  }
}

}  // namespace
