// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated desktop in memory: its INT 15h services, the DOS memory services, the ports, the
// key read, the memory map, the security firmware behind port B2h, the trace of what was done, and
// the built-in default profile.
#include "firmware/sim/sim_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/sim/history.h"
#include "firmware/sim/security_firmware.h"
#include "testkit/testkit.h"

namespace {

using firmware::Cpu;
using firmware::FarPtr;
using firmware::high8;
using firmware::low16;
using firmware::low8;
using firmware::sim::SimMachine;
using testkit::Bytes;
using testkit::Json;

constexpr FarPtr kBuffer{0x3000, 0x0100};  // a caller's buffer in conventional memory

// Registers that a call does not name hold values of their own, so that a service that changes one
// shows.
Cpu registers(std::uint16_t ax, std::uint16_t bx = 0x7777, std::uint16_t cx = 0x6666, std::uint16_t es = 0,
              std::uint16_t di = 0) {
  Cpu c;
  c.eax = 0xAAAA0000u | ax;  // the upper halves must come back as they went in
  c.ebx = 0xBBBB0000u | bx;
  c.ecx = 0xCCCC0000u | cx;
  c.edx = 0xDDDD1357u;
  c.esi = 0x55552468u;
  c.edi = 0xEEEE0000u | di;
  c.es = es;
  c.ds = 0x0D5D;
  return c;
}

// The default desktop with a merge patch; an empty brace in a table (null) changes nothing.
Json machine(const Json& patch) {
  return testkit::make_machine(patch.is_null() ? Json::object() : patch);
}

// CMOS byte n holds n ^ 5Ah, so every byte has a value of its own and the checksum at 2Eh-2Fh is
// wrong until recomputed.
Json patterned_machine(const Json& patch = Json::object()) {
  Json doc = machine(patch);
  Bytes c(256);
  for (unsigned a = 0; a < 256; ++a) c[a] = static_cast<std::uint8_t>(a ^ 0x5A);
  testkit::set_cmos(doc, 0, c);
  return doc;
}

struct Int15Case {
  const char* name;
  Json patch;  // over the patterned machine
  Cpu in;
  std::uint8_t ah;
  bool cf;
  // What else the call hands back (every other register must come back as it went in).
  std::optional<std::uint8_t> al{};
  std::optional<std::uint16_t> es{};
  std::optional<std::uint16_t> di{};
};

TEST(Int15, ServicesAnswerOnTheirRegisterContracts) {
  const Json no_cmos = {{"services", {{"cmos", false}}}};
  const Json no_eeprom = {{"services", {{"eeprom", false}}}};
  const Int15Case cases[] = {
      {"CA00 bank 0", {}, registers(0xCA00, 0x0045), 0x00, false, 0x45 ^ 0x5A},
      {"CA00 bank 1", {}, registers(0xCA00, 0x0145), 0x00, false, 0xC5 ^ 0x5A},
      {"CA00 last byte of bank 1", {}, registers(0xCA00, 0x017F), 0x00, false, 0xFF ^ 0x5A},
      {"CA00 bank 2 is a bad argument", {}, registers(0xCA00, 0x0245), 0x01, true, 0x00},
      {"CA00 index 80h is a bad argument", {}, registers(0xCA00, 0x0080), 0x01, true, 0x00},
      {"CA01 bank 1", {}, registers(0xCA01, 0x017F, 0x0099), 0x00, false, 0x01},
      {"CA01 bank 2 is a bad argument", {}, registers(0xCA01, 0x0200, 0x0099), 0x01, true, 0x01},
      {"CA04 recomputes the checksum", {}, registers(0xCA04), 0x00, false, 0x04},
      {"CA02 is not a CMOS function", {}, registers(0xCA02), 0x86, true, 0x02},
      {"CA00 without the CMOS service", no_cmos, registers(0xCA00, 0x0045), 0x86, true, 0x00},
      {"CA04 without the CMOS service", no_cmos, registers(0xCA04), 0x86, true, 0x04},
      {"C1 gives the EBDA segment",
       {},
       registers(0xC100, 0x7777, 0x6666, 0x1234),
       0x00,
       false,
       std::nullopt,
       0x9FC0},
      {"C1 follows memory_kb",
       {{"memory_kb", 512}, {"ebda_kb", 4}},
       registers(0xC100),
       0x00,
       false,
       std::nullopt,
       0x8000},
      {"C1 without an EBDA",
       {{"ebda_kb", 0}},
       registers(0xC100, 0x7777, 0x6666, 0x1234),
       0x86,
       true,
       std::nullopt,
       0x1234},
      {"C1 without the EBDA service",
       {{"services", {{"ebda", false}}}},
       registers(0xC100, 0x7777, 0x6666, 0x1234),
       0x86,
       true,
       std::nullopt,
       0x1234},
      {"D202 two bytes at 0", {}, registers(0xD202, 0x0000, 0x0002, kBuffer.seg, kBuffer.off), 0x00, false},
      {"D202 up to the last byte",
       {},
       registers(0xD202, 0x00FE, 0x0002, kBuffer.seg, kBuffer.off),
       0x00,
       false},
      {"D202 past the end", {}, registers(0xD202, 0x00FF, 0x0002, kBuffer.seg, kBuffer.off), 0x01, true},
      {"D202 too many bytes", {}, registers(0xD202, 0x0000, 0x0101, kBuffer.seg, kBuffer.off), 0x01, true},
      {"D202 without the EEPROM service", no_eeprom, registers(0xD202, 0, 2, kBuffer.seg, kBuffer.off), 0x86,
       true},
      {"D203 writes", {}, registers(0xD203, 0x0080, 0x0040, kBuffer.seg, kBuffer.off), 0x00, false},
      {"D203 past the end", {}, registers(0xD203, 0x00C1, 0x0040, kBuffer.seg, kBuffer.off), 0x01, true},
      {"D203 without the EEPROM service", no_eeprom, registers(0xD203, 0, 2, kBuffer.seg, kBuffer.off), 0x86,
       true},
      {"D204", {}, registers(0xD204), 0x00, false},
      {"D204 without the EEPROM service", no_eeprom, registers(0xD204), 0x86, true},
      {"D207 gives the VPD", {}, registers(0xD207), 0x00, false, std::nullopt, 0xF000, 0x0E40},
      {"D207 follows rom.vpd.offset",
       {{"rom", {{"vpd", {{"offset", "0x2000"}}}}}},
       registers(0xD207),
       0x00,
       false,
       std::nullopt,
       0xF000,
       0x2000},
      {"D207 without a VPD", {{"rom", {{"vpd", nullptr}}}}, registers(0xD207), 0x86, true},
      {"D207 without the VPD service", {{"services", {{"vpd", false}}}}, registers(0xD207), 0x86, true},
      {"D207 under enhanced security",
       {{"firmware", {{"enhanced_security", true}}}},
       registers(0xD207),
       0x86,
       true},
      {"D205 is not supported", {}, registers(0xD205), 0x86, true},
      {"AH 86h is not supported", {}, registers(0x8600), 0x86, true},
      {"AH 00h is not supported", {}, registers(0x0000), 0x86, true},
  };
  for (const Int15Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = patterned_machine(c.patch);
    SimMachine m(doc);
    const auto eeprom_before = m.state().eeprom;
    const auto cmos_before = m.state().cmos;
    auto buffer = m.memory(kBuffer, 0x40);
    std::fill(buffer.begin(), buffer.end(), 0xEE);

    Cpu cpu = c.in;
    cpu.cf = !c.cf;  // the carry must be set or cleared, not left
    m.interrupt(0x15, cpu);

    EXPECT_EQ(high8(cpu.eax), c.ah);
    EXPECT_EQ(cpu.cf, c.cf);
    EXPECT_EQ(low8(cpu.eax), c.al.value_or(low8(c.in.eax)));
    EXPECT_EQ(cpu.eax >> 16, c.in.eax >> 16);
    EXPECT_EQ(cpu.es, c.es.value_or(c.in.es));
    EXPECT_EQ(low16(cpu.edi), c.di.value_or(low16(c.in.edi)));
    EXPECT_EQ(cpu.edi >> 16, c.in.edi >> 16);
    EXPECT_EQ(cpu.ebx, c.in.ebx);
    EXPECT_EQ(cpu.ecx, c.in.ecx);
    EXPECT_EQ(cpu.edx, c.in.edx);
    EXPECT_EQ(cpu.esi, c.in.esi);
    EXPECT_EQ(cpu.ds, c.in.ds);

    // What the call moved, and nothing else.
    const std::uint16_t ax = low16(c.in.eax);
    const bool ok = c.ah == 0x00;
    auto cmos_after = m.state().cmos;
    if (ax == 0xCA01 && ok) {
      EXPECT_EQ(cmos_after[0xFF], 0x99);
      cmos_after[0xFF] = cmos_before[0xFF];
    }
    if (ax == 0xCA04 && ok) {
      std::uint16_t sum = 0;
      for (unsigned a = 0x10; a <= 0x2D; ++a) sum = static_cast<std::uint16_t>(sum + cmos_before[a]);
      EXPECT_EQ(cmos_after[0x2E], sum >> 8);
      EXPECT_EQ(cmos_after[0x2F], sum & 0xFF);
      cmos_after[0x2E] = cmos_before[0x2E];
      cmos_after[0x2F] = cmos_before[0x2F];
    }
    EXPECT_EQ(cmos_after, cmos_before) << "a CMOS byte changed that the call does not name";

    const std::uint16_t offset = low16(c.in.ebx), count = low16(c.in.ecx);
    if (ax == 0xD202 && ok) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count),
                Bytes(eeprom_before.begin() + offset, eeprom_before.begin() + offset + count));
      EXPECT_EQ(buffer[count], 0xEE) << "read past CX bytes";
    } else {
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }))
          << "the buffer was written";
    }
    auto eeprom_after = m.state().eeprom;
    if (ax == 0xD203 && ok) {
      EXPECT_EQ(Bytes(eeprom_after.begin() + offset, eeprom_after.begin() + offset + count),
                Bytes(count, 0xEE));
      std::copy_n(eeprom_before.begin() + offset, count, eeprom_after.begin() + offset);
    }
    EXPECT_EQ(eeprom_after, eeprom_before) << "an EEPROM byte changed that the call does not name";
  }
}

TEST(Int15, EachCallIsTracedWithItsRegistersAndTheInterruptFlag) {
  SimMachine m(patterned_machine());
  Cpu cpu = registers(0xCA00, 0x0110);
  m.cli();
  m.interrupt(0x15, cpu);
  m.sti();
  Cpu bad = registers(0xCA00, 0x0210);
  m.interrupt(0x15, bad);
  ASSERT_EQ(m.trace().size(), 2u);
  EXPECT_EQ(m.trace()[0], Json::parse(R"({"int": "15", "if": 0,
      "in":  {"ax": "ca00", "bx": "0110", "cx": "6666", "dx": "1357", "si": "2468", "di": "0000", "es": "0000", "ds": "0d5d"},
      "out": {"ax": "00ca", "bx": "0110", "cx": "6666", "dx": "1357", "si": "2468", "di": "0000", "es": "0000", "ds": "0d5d", "cf": 0}})"));
  EXPECT_EQ(m.trace()[1]["if"], 1);
  EXPECT_EQ(m.trace()[1]["out"]["ax"], "0100");
  EXPECT_EQ(m.trace()[1]["out"]["cf"], 1);
}

TEST(Int21, AllocatesAndReleasesParagraphsFromTheArena) {
  SimMachine m(testkit::make_machine());  // 639 KiB: the arena ends at segment 9FC0h
  auto call = [&m](std::uint16_t ax, std::uint16_t bx, std::uint16_t es = 0) {
    Cpu c = registers(ax, bx, 0, es);
    m.interrupt(0x21, c);
    return c;
  };
  const Cpu a = call(0x4800, 0x0010);
  ASSERT_FALSE(a.cf);
  const std::uint16_t first = low16(a.eax);
  EXPECT_GE((FarPtr{first, 0}.physical()), 0x10000u);
  const Cpu b = call(0x4800, 0x0020);
  ASSERT_FALSE(b.cf);
  EXPECT_EQ(low16(b.eax), first + 0x10) << "blocks are handed out in order";

  // A request that does not fit: error 8 and the largest block that would.
  const Cpu big = call(0x4800, 0xFFFF);
  EXPECT_TRUE(big.cf);
  EXPECT_EQ(low16(big.eax), 0x0008);
  EXPECT_EQ(low16(big.ebx), 0x9FC0 - (first + 0x30));
  const Cpu exact = call(0x4800, low16(big.ebx));
  EXPECT_FALSE(exact.cf) << "the largest block named must be available";
  EXPECT_EQ(m.refused_allocations(), 1u);

  // Release: the block's segment in ES; an unknown segment or a second release is error 9.
  EXPECT_FALSE(call(0x4900, 0, first).cf);
  const Cpu again = call(0x4900, 0, first);
  EXPECT_TRUE(again.cf);
  EXPECT_EQ(low16(again.eax), 0x0009);
  EXPECT_TRUE(call(0x4900, 0, 0x1234).cf);
  // The freed room is found again.
  const Cpu reuse = call(0x4800, 0x0008);
  EXPECT_FALSE(reuse.cf);
  EXPECT_EQ(low16(reuse.eax), first);
  // Other DOS functions: error 1.
  const Cpu other = call(0x3000, 0);
  EXPECT_TRUE(other.cf);
  EXPECT_EQ(low16(other.eax), 0x0001);
}

// A run whose events no one reads has them counted, the same events as a run that writes them;
// a machine backed by a file, whose trace is saved, cannot be told to.
TEST(Trace, EventsCountedOnlyAreTheEventsWritten) {
  auto run = [](SimMachine& m) {
    Cpu c = registers(0x4800, 0xFFFF, 0, 0);
    m.interrupt(0x21, c);
    c = registers(0xCA00, 0x0040, 0, 0);
    m.interrupt(0x15, c);
    m.out8(0x1031, 0x40);
    static_cast<void>(m.in32(0x8000));
  };
  SimMachine kept(testkit::make_machine()), counted(testkit::make_machine());
  counted.count_events_only();
  run(kept);
  run(counted);
  EXPECT_EQ(kept.event_count(), 4u);
  EXPECT_EQ(counted.event_count(), 4u);
  EXPECT_EQ(counted.refused_allocations(), kept.refused_allocations());
  EXPECT_EQ(kept.take_trace().size(), 4u);
  EXPECT_EQ(counted.take_trace().size(), 0u);
  EXPECT_EQ(counted.state().cmos, kept.state().cmos);

  testkit::TempDir dir;
  testkit::write_machine(dir.path() / "machine.json", testkit::make_machine());
  SimMachine file_backed(firmware::sim::MachineChoice{dir.path() / "machine.json", false, {}});
  EXPECT_THROW(file_backed.count_events_only(), std::logic_error);
}

TEST(Ports, ChipsetByteOthersAllOnesAndWritesRecorded) {
  SimMachine m(testkit::make_machine({{"chipset_1031", "0x5a"}}));
  EXPECT_EQ(m.in8(0x1031), 0x5A);
  m.out8(0x1031, 0x1A);
  EXPECT_EQ(m.in8(0x1031), 0x1A);
  EXPECT_EQ(m.in8(0x0060), 0xFF);
  EXPECT_EQ(m.in32(0x118C), 0xFFFFFFFFu);
  m.out8(0x8000, 0x20);
  m.out32(0x118C, 0x1BEF0000);
  m.out8(0x64, 0xAD);  // another command to the keyboard controller is only recorded
  EXPECT_EQ(m.document()["chipset_1031"], "0x1a");
  EXPECT_EQ(m.state().resets, 0u);
  const std::vector<Json> expected = {
      {{"in", "1031"}, {"value", "5a"}},        {{"out", "1031"}, {"value", "1a"}},
      {{"in", "1031"}, {"value", "1a"}},        {{"in", "0060"}, {"value", "ff"}},
      {{"in", "118c"}, {"value", "ffffffff"}},  {{"out", "8000"}, {"value", "20"}},
      {{"out", "118c"}, {"value", "1bef0000"}}, {{"out", "0064"}, {"value", "ad"}},
  };
  EXPECT_EQ(m.trace(), expected);
}

TEST(Ports, RestartCommandCountsAndRecordsTheResetFlagWord) {
  SimMachine m(testkit::make_machine({{"resets", 3}}));
  m.poke16({0x0040, 0x0072}, 0x1234);
  m.out8(0x64, 0xFE);
  m.poke16({0x0040, 0x0072}, 0x0000);
  m.out8(0x64, 0xFE);
  EXPECT_EQ(m.state().resets, 5u);
  EXPECT_EQ(m.trace(), (std::vector<Json>{{{"reset", "1234"}}, {{"reset", "0000"}}}));
  EXPECT_EQ(m.document()["resets"], 5);
}

// The count goes past 32 bits and stops at the top of 64, so a saved count always loads again.
TEST(Ports, TheRestartCountNeverMakesTheMachineFileInvalid) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t start : {std::uint64_t{0xFFFFFFFFu}, kTop - 1, kTop}) {
    SimMachine m(testkit::make_machine({{"resets", start}}));
    m.out8(0x64, 0xFE);
    m.out8(0x64, 0xFE);
    const std::uint64_t expected = start == 0xFFFFFFFFu ? start + 2 : kTop;
    EXPECT_EQ(m.state().resets, expected) << start;
    const Json saved = Json::parse(m.document().dump());
    EXPECT_EQ(firmware::sim::parse_machine(saved).resets, expected) << "the saved count loads again";
  }
}

TEST(Keyboard, OneKeyPerReadAndTheEndOfInputCounts) {
  SimMachine m(testkit::make_machine());
  std::string keys = "x";
  m.set_keyboard([&keys]() -> int {
    if (keys.empty()) return -1;
    const int k = keys[0];
    keys.erase(0, 1);
    return k;
  });
  EXPECT_EQ(m.read_key(), 'x');
  EXPECT_EQ(m.read_key(), -1);
  EXPECT_EQ(m.trace(), (std::vector<Json>{{{"key", true}}, {{"key", true}}}));
}

TEST(Memory, MapHoldsTheBdaEbdaRomAndProgramData) {
  struct Case {
    const char* name;
    Json patch;
    std::uint16_t ebda_segment, memory_kb;
    std::uint8_t ebda_kb;
  };
  const Case cases[] = {
      {"default", {}, 0x9FC0, 639, 1},
      {"smaller memory, larger EBDA", {{"memory_kb", 600}, {"ebda_kb", 40}}, 0x9600, 600, 40},
      {"no EBDA", {{"memory_kb", 640}, {"ebda_kb", 0}}, 0x0000, 640, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m(machine(c.patch));
    EXPECT_EQ(m.peek16({0x0040, 0x000E}), c.ebda_segment);
    EXPECT_EQ(m.peek16({0x0040, 0x0013}), c.memory_kb);
    if (c.ebda_kb != 0) {
      EXPECT_EQ(m.peek8({c.ebda_segment, 0}), c.ebda_kb);
      EXPECT_EQ(FarPtr({c.ebda_segment, 0}).physical(), c.memory_kb * 1024u);
    }
    // The program's data lies above FFFFh, and a whole segment of it is there.
    EXPECT_GT(FarPtr({m.program_segment(), 0}).physical(), 0xFFFFu);
    EXPECT_EQ(m.memory({m.program_segment(), 0}, firmware::kProgramDataSize).size(),
              firmware::kProgramDataSize);
  }

  // The BDA's own bytes come from the file, with the two words set over them.
  SimMachine m(testkit::make_machine({{"bda", "0102030405060708090a0b0c0d0e0f101112131415"}}));
  EXPECT_EQ(m.peek8({0x0040, 0x0000}), 0x01);
  EXPECT_EQ(m.peek8({0x0040, 0x000D}), 0x0E);
  EXPECT_EQ(m.peek16({0x0040, 0x000E}), 0x9FC0);
  EXPECT_EQ(m.peek8({0x0040, 0x0010}), 0x11);
  EXPECT_EQ(m.peek16({0x0040, 0x0013}), 639);
  EXPECT_EQ(m.peek8({0x0040, 0x0015}), 0x00) << "a short bda leaves the rest zero";
}

TEST(Memory, RomHoldsTheFillTheVpdAndThePatches) {
  SimMachine m(testkit::make_machine(
      {{"rom",
        {{"fill", "5a"},
         {"vpd", {{"offset", "0x0100"}, {"length", 48}, {"build_level", "2C01"}}},
         {"patches",
          {{{"offset", "0xfff0"}, {"hex", "EA5BE000F0"}}, {{"offset", 0x0104}, {"hex", "45"}}}}}}}));
  const auto rom = m.memory({0xF000, 0}, 0x10000);
  ASSERT_EQ(rom.size(), 0x10000u);
  EXPECT_EQ(rom[0x0000], 0x5A);
  EXPECT_EQ(rom[0x00FF], 0x5A);
  // The patch comes last: it overwrites the signature's last byte.
  EXPECT_EQ(Bytes(rom.begin() + 0x100, rom.begin() + 0x106), (Bytes{0xAA, 0x55, 'V', 'P', 0x45, 0x30}));
  EXPECT_EQ(Bytes(rom.begin() + 0x10D, rom.begin() + 0x116), (Bytes{'2', 'C', '0', '1', 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(rom.begin() + 0xFFF0, rom.begin() + 0xFFF6), (Bytes{0xEA, 0x5B, 0xE0, 0x00, 0xF0, 0x5A}));
  EXPECT_EQ(rom[0xFFFF], 0x5A);
}

// Every machine starts from a blank address space, whatever a machine before it, or one beside it,
// wrote into its own: zero bytes but for the BDA, the EBDA and the ROM it describes.
TEST(Memory, EachMachineStartsBlankWhateverOthersWrote) {
  const Json patched =
      testkit::make_machine({{"rom", {{"patches", {{{"offset", "0x8000"}, {"hex", "12"}}}}}}});
  const Json moved_vpd = testkit::make_machine(
      {{"rom", {{"vpd", {{"offset", "0x4000"}, {"length", 48}, {"build_level", "2C02"}}}}}});
  const auto scribble = [](SimMachine& m) {
    for (const FarPtr at : {FarPtr{0x3000, 0}, FarPtr{0xF000, 0}, FarPtr{0xFFFF, 0x10}}) {
      const auto bytes = m.memory(at, 0x10000);
      std::fill(bytes.begin(), bytes.end(), 0x77);
    }
  };
  const auto expect_blank = [](SimMachine& m) {
    const auto zero = [](std::span<const std::uint8_t> bytes) {
      return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    };
    EXPECT_TRUE(zero(m.memory({0x3000, 0}, 0x10000)));
    EXPECT_TRUE(zero(m.memory({0xFFFF, 0x10}, 0x10000)));
    const auto rom = m.memory({0xF000, 0}, 0x10000);
    ASSERT_EQ(rom.size(), 0x10000u);
    Bytes expected(0x10000, 0xFF);
    std::fill_n(expected.begin() + 0x4000, 48, 0);
    const Bytes vpd_head{0xAA, 0x55, 'V', 'P', 'D', 0x30};
    std::copy(vpd_head.begin(), vpd_head.end(), expected.begin() + 0x4000);
    const Bytes level{'2', 'C', '0', '2'};
    std::copy(level.begin(), level.end(), expected.begin() + 0x400D);
    EXPECT_TRUE(Bytes(rom.begin(), rom.end()) == expected)
        << "the ROM is its fill, its VPD record and no patch";
    EXPECT_EQ(m.peek16({0x0040, 0x0013}), 639);
  };

  std::optional<SimMachine> before(std::in_place, patched);
  EXPECT_EQ(before->peek8({0xF000, 0x8000}), 0x12);
  scribble(*before);
  before.reset();
  SimMachine after(moved_vpd);
  expect_blank(after);
  {
    SimMachine beside(patched);
    scribble(beside);
    SimMachine also_beside(moved_vpd);
    expect_blank(also_beside);
  }
  expect_blank(after);
  scribble(after);
  SimMachine last(moved_vpd);
  expect_blank(last);
}

// --- The security firmware behind port B2h.

const Bytes kQwe{0x10, 0x11, 0x12};  // the scan codes of q, w, e

Cpu smi_call(std::uint8_t function, std::uint32_t ebx = 0, std::uint32_t ecx = 0, std::uint32_t edi = 0) {
  Cpu c;
  c.eax = 0x534D0020u | (std::uint32_t{function} << 8);
  c.ebx = ebx;
  c.ecx = ecx;
  c.edx = 0x000000B2;
  c.esi = 0x12345678;
  c.edi = edi;
  c.ds = 0x1111;
  c.es = 0x2222;
  return c;
}

struct SmiCase {
  const char* name;
  bool installed;  // qwe installed
  Json patch;      // over the machine
  std::uint8_t function;
  std::uint32_t ebx, ecx;
  std::uint32_t eax;      // the whole EAX that comes back
  bool boot_to_record;    // 08h: the firmware's boot sequence copied into the record
  bool boot_from_record;  // 04h: the record's boot sequence taken as the firmware's
};

TEST(SecurityFirmware, AnswersByFunctionCodeAndPassword) {
  constexpr std::uint32_t kQweEbx = 0x00121110;
  const Json no_smi = {{"services", {{"smi", false}}}};
  const SmiCase cases[] = {
      {"03 none installed", false, {}, 0x03, 0, 0, 0x534D0001, false, false},
      {"03 installed", true, {}, 0x03, 0, 0, 0x534D0000, false, false},
      {"05 right", true, {}, 0x05, kQweEbx, 0, 0x534D0000, false, false},
      {"05 wrong", true, {}, 0x05, 0x00131110, 0, 0x534D0004, false, false},
      {"05 a prefix is not the password", true, {}, 0x05, 0x00001110, 0, 0x534D0004, false, false},
      {"05 bytes after a zero do not count", true, {}, 0x05, kQweEbx, 0x44000000, 0x534D0000, false, false},
      {"05 empty when none installed", false, {}, 0x05, 0, 0, 0x534D0000, false, false},
      {"05 empty when one is installed", true, {}, 0x05, 0, 0, 0x534D0004, false, false},
      {"0A as 05, right", true, {}, 0x0A, kQweEbx, 0, 0x534D0000, false, false},
      {"0A as 05, wrong", true, {}, 0x0A, 0, 0, 0x534D0004, false, false},
      {"08 right", true, {}, 0x08, kQweEbx, 0, 0x534D0000, true, false},
      {"08 wrong leaves the record", true, {}, 0x08, 0x00000011, 0, 0x534D0004, false, false},
      {"08 none installed, any password", false, {}, 0x08, 0x00000011, 0, 0x534D0000, true, false},
      {"04 right", true, {}, 0x04, kQweEbx, 0, 0x534D0000, false, true},
      {"04 wrong changes nothing", true, {}, 0x04, 0, 0, 0x534D0004, false, false},
      {"04 under enhanced security",
       false,
       {{"firmware", {{"enhanced_security", true}}}},
       0x04,
       0,
       0,
       0x534D0040,
       false,
       true},
      {"04 change_status overrides",
       false,
       {{"firmware", {{"change_status", "0x0100"}}}},
       0x04,
       0,
       0,
       0x534D0100,
       false,
       true},
      {"04 change_status refusing changes nothing",
       false,
       {{"firmware", {{"change_status", 4}}}},
       0x04,
       0,
       0,
       0x534D0004,
       false,
       false},
      {"04 change_status does not open a wrong password",
       true,
       {{"firmware", {{"change_status", 0}}}},
       0x04,
       0,
       0,
       0x534D0000,
       false,
       false},
      {"06 is no function", false, {}, 0x06, 0, 0, 0x534D0620, false, false},
      {"no SMI handler: 03", false, no_smi, 0x03, 0, 0, 0x534D0320, false, false},
      {"no SMI handler: 05", true, no_smi, 0x05, kQweEbx, 0, 0x534D0520, false, false},
      {"no SMI handler: 08", false, no_smi, 0x08, 0, 0, 0x534D0820, false, false},
      {"no SMI handler: 04", false, no_smi, 0x04, 0, 0, 0x534D0420, false, false},
  };
  for (const SmiCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = machine(c.patch);
    if (c.installed) testkit::set_password(doc, kQwe);
    SimMachine m(doc);
    const FarPtr record{0x3000, 0x0000};
    auto rec = m.memory(record, 379);
    for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes rec_before(rec.begin(), rec.end());
    const auto boot_before = m.state().boot_sequence;
    const auto cmos_before = m.state().cmos;

    Cpu cpu = smi_call(c.function, c.ebx, c.ecx, record.physical());
    const Cpu in = cpu;
    m.smi(cpu);

    EXPECT_EQ(cpu.eax, c.eax) << std::hex << cpu.eax;
    Cpu rest = cpu;
    rest.eax = in.eax;
    EXPECT_TRUE(rest == in) << "the firmware answers in AX only";
    EXPECT_EQ(m.state().cmos, cmos_before) << "the CMOS is the caller's to write";

    const Bytes boot_now(m.state().boot_sequence.begin(), m.state().boot_sequence.end());
    const Bytes rec_boot(rec.begin() + 256, rec.begin() + 288);
    if (c.boot_to_record) {
      EXPECT_EQ(rec_boot, Bytes(boot_before.begin(), boot_before.end()));
    }
    if (c.boot_from_record) {
      EXPECT_EQ(boot_now, Bytes(rec_before.begin() + 256, rec_before.begin() + 288));
      EXPECT_EQ(rec[288], 0x01) << "the change packet was not filled";
      // The packet carries the current encoded password.
      EXPECT_EQ(Bytes(rec.begin() + 288 + 62, rec.begin() + 288 + 69),
                Bytes(cmos_before.begin() + 0xB8, cmos_before.begin() + 0xBF));
    } else {
      EXPECT_EQ(boot_now, Bytes(boot_before.begin(), boot_before.end()));
    }
    if (!c.boot_to_record && !c.boot_from_record) {
      EXPECT_EQ(Bytes(rec.begin(), rec.end()), rec_before) << "the record was touched";
    } else {
      EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 256), Bytes(rec_before.begin(), rec_before.begin() + 256))
          << "the record's CMOS bytes were touched";
    }
  }
}

TEST(SecurityFirmware, OnlyACallWithTheSignatureIsAnswered) {
  for (const std::uint32_t eax : {0x00000320u, 0x534E0320u, 0x534D0321u}) {
    SCOPED_TRACE(testing::Message() << std::hex << eax);
    SimMachine m(testkit::make_machine());
    Cpu cpu = smi_call(0x03);
    cpu.eax = eax;
    m.smi(cpu);
    EXPECT_EQ(cpu.eax, eax);
  }
}

TEST(SecurityFirmware, TraceMasksThePasswordBytes) {
  Json doc = testkit::make_machine();
  testkit::set_password(doc, kQwe);
  SimMachine m(doc);
  Cpu cpu = smi_call(0x05, 0x00121110, 0x00000000, 0x00010000);
  m.smi(cpu);
  ASSERT_EQ(m.trace().size(), 1u);
  EXPECT_EQ(m.trace()[0], Json::parse(R"({"smi": {"eax": "534d0520", "ebx": "00******", "ecx": "00000000",
      "edx": "000000b2", "esi": "12345678", "edi": "00010000", "ds": "1111", "es": "2222"}, "eax": "534d0000"})"));
}

// --- The built-in desktop.

TEST(DefaultMachine, IsAPlausibleDesktopOfTheSupportedBuild) {
  const Json doc = firmware::sim::default_machine();
  const auto st = firmware::sim::parse_machine(doc);
  const auto& c = st.cmos;
  EXPECT_EQ(Bytes(c.begin() + 0x0A, c.begin() + 0x0E), (Bytes{0x26, 0x02, 0x00, 0x80}));
  std::uint16_t sum = 0;
  for (unsigned a = 0x10; a <= 0x2D; ++a) sum = static_cast<std::uint16_t>(sum + c[a]);
  EXPECT_EQ(c[0x2E] << 8 | c[0x2F], sum) << "CMOS checksum at 2Eh-2Fh";
  EXPECT_EQ(c[0x32], 0x20) << "century";
  EXPECT_TRUE(std::all_of(c.begin() + 0xB8, c.begin() + 0xBF, [](std::uint8_t b) { return b == 0xFF; }))
      << "no password";

  // Floppy, equipment and memory size agree with the BDA.
  SimMachine m(doc);
  const std::uint16_t equipment = m.peek16({0x0040, 0x0010});
  EXPECT_EQ(c[0x14] & 0xC3, equipment & 0xC3) << "diskette present, coprocessor, drive count";
  EXPECT_NE(c[0x10] >> 4, 0) << "drive A: present";
  EXPECT_EQ(c[0x15] | c[0x16] << 8, m.peek16({0x0040, 0x0013}) + st.ebda_kb) << "base memory, EBDA included";

  ASSERT_TRUE(st.vpd.has_value());
  EXPECT_EQ(st.vpd->length, 0x30);
  EXPECT_TRUE(st.vpd->build_level.starts_with("2C"));
  EXPECT_EQ(st.ebda_kb, 1u);
  EXPECT_EQ(st.eeprom.size(), 256u);
  EXPECT_TRUE(
      std::any_of(st.boot_sequence.begin(), st.boot_sequence.end(), [](std::uint8_t b) { return b != 0; }));
  EXPECT_TRUE(st.services.cmos && st.services.eeprom && st.services.vpd && st.services.ebda &&
              st.services.smi);
  EXPECT_FALSE(st.enhanced_security);
  EXPECT_FALSE(st.change_status.has_value());
}

TEST(DefaultMachine, FillsEveryFieldThatAFileLeavesOut) {
  const auto full = firmware::sim::parse_machine(firmware::sim::default_machine());
  const auto bare = firmware::sim::parse_machine(Json{{"format", 1}});
  EXPECT_EQ(bare.cmos, full.cmos);
  EXPECT_EQ(bare.eeprom, full.eeprom);
  EXPECT_EQ(bare.bda, full.bda);
  EXPECT_EQ(bare.boot_sequence, full.boot_sequence);
  ASSERT_TRUE(bare.vpd.has_value());
  EXPECT_EQ(bare.vpd->build_level, full.vpd->build_level);
  EXPECT_EQ(bare.vpd->offset, full.vpd->offset);
  EXPECT_EQ(bare.memory_kb, full.memory_kb);
  EXPECT_EQ(bare.ebda_kb, full.ebda_kb);
  EXPECT_EQ(bare.chipset_1031, full.chipset_1031);
}

// A fault names the kind of value it met, in a document built in memory too, whose numbers the
// library holds signed even where they are not negative.
TEST(MachineFile, FaultsNameTheKindOfValueMet) {
  const auto with_entry = [](const char* key, Json value) {
    Json entry = {{"time", "2026-12-30T08:00:00Z"},
                  {"arguments", Json::array()},
                  {"exit_code", 0},
                  {"restarted", false},
                  {"events", 1}};
    entry[key] = std::move(value);
    return Json{{"format", 1}, {"history", Json::array({entry})}};
  };
  const std::pair<Json, const char*> cases[] = {
      {{{"format", 1}, {"services", {{"cmos", 5}}}}, "services.cmos: expected true or false, got number"},
      {{{"format", 1}, {"services", {{"cmos", -5}}}},
       "services.cmos: expected true or false, got a negative number"},
      {with_entry("restarted", 1), "history[0].restarted: expected true or false, got number"},
      {with_entry("events", 1e30),
       "history[0].events: expected a non-negative integer, got a number too large"},
      {with_entry("events", 0.5), "history[0].events: expected a non-negative integer, got a fraction"},
  };
  for (const auto& [doc, fault] : cases) {
    try {
      firmware::sim::parse_machine(doc);
      ADD_FAILURE() << "accepted " << doc.dump();
    } catch (const firmware::sim::MachineFileError& e) {
      EXPECT_STREQ(e.what(), fault);
    }
  }
}

}  // namespace

namespace {

// The history's clock: SOURCE_DATE_EPOCH's seconds as UTC calendar time, leap days and the last
// second of a day included.
TEST(History, TimeIsTheUtcCalendarOfTheClock) {
  const char* before = std::getenv("SOURCE_DATE_EPOCH");
  const std::string saved = before != nullptr ? before : "";
  const std::pair<const char*, const char*> cases[] = {
      {"0", "1970-01-01T00:00:00Z"},
      {"951782400", "2000-02-29T00:00:00Z"},
      {"1798617600", "2026-12-30T08:00:00Z"},
      {"4102444799", "2099-12-31T23:59:59Z"},
      {"253402300799", "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) {
    ::setenv("SOURCE_DATE_EPOCH", seconds, 1);
    EXPECT_EQ(firmware::sim::detail::utc_now(), text) << seconds;
  }
  if (before != nullptr) {
    ::setenv("SOURCE_DATE_EPOCH", saved.c_str(), 1);
  } else {
    ::unsetenv("SOURCE_DATE_EPOCH");
  }
}

}  // namespace
