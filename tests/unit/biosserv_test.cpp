// SPDX-License-Identifier: GPL-2.0-or-later
// The BIOS and DOS wrappers on their register contracts, against a machine whose answers the test
// chooses: the CMOS byte service's bank mapping and refusal, the EBDA segment, the EEPROM probe and
// transfers, the restart, and dos_malloc/dos_free with their rounding, zero fill and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "firmware/sim/data_file.h"
#include "testkit/fake_machine.h"
#include "utils/cmosutil/tembra.h"

namespace {

using firmware::Cpu;
using firmware::FarPtr;

// The fake machine takes no SMI here: only BIOS and DOS calls.
struct FakeBios : testkit::FakeMachine {
  FakeBios() { smis_expected = false; }
};

// One run's program state on the fake machine, with its console captured.
struct Harness {
  FakeBios m;
  std::FILE* con = std::tmpfile();
  firmware::sim::DataFile file;
  cmosutil::Tembra t{m, con, file};

  Harness() { t.place_records(); }
  ~Harness() { std::fclose(con); }

  std::string console() {
    std::fflush(con);
    std::string out;
    std::rewind(con);
    for (int c; (c = std::fgetc(con)) != EOF;) out += static_cast<char>(c);
    return out;
  }
  // Runs `f` and gives the exit code it ends the run with, or -1 when it returns.
  int exit_code(const std::function<void()>& f) {
    try {
      f();
    } catch (const firmware::ProcessExit& e) {
      return e.code;
    }
    return -1;
  }
};

void bios_answers(FakeBios& m, std::uint8_t ah, bool cf, std::uint8_t al = 0) {
  m.on_interrupt = [=](std::uint8_t, Cpu& c) {
    firmware::set_high8(c.eax, ah);
    firmware::set_low8(c.eax, al);
    c.cf = cf;
  };
}

TEST(CmosByteService, MapsTheAddressToBankAndIndex) {
  struct Case {
    std::int16_t index;
    std::uint8_t bh, bl;
  };
  const Case cases[] = {
      {0x10, 0x00, 0x10},   {0x7F, 0x00, 0x7F}, {0x80, 0x01, 0x00},
      {0xB8, 0x01, 0x38},   {0xFF, 0x01, 0x7F}, {0x110, 0x00, 0x10},  // bits above bit 7 play no part
      {0x7FFF, 0x01, 0x7F}, {-1, 0x01, 0x7F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << std::hex << c.index);
    Harness h;
    bios_answers(h.m, 0x00, false, 0x5A);
    EXPECT_EQ(h.t.SysServRdCmosByte(c.index), 0x5A);
    h.t.SysServWtCmosByte(c.index, 0xC3);
    ASSERT_EQ(h.m.calls.size(), 2u);
    for (const auto& call : h.m.calls) {
      EXPECT_EQ(call.vector, 0x15);
      EXPECT_EQ(firmware::high8(call.in.ebx), c.bh);
      EXPECT_EQ(firmware::low8(call.in.ebx), c.bl);
    }
    EXPECT_EQ(firmware::low16(h.m.calls[0].in.eax), 0xCA00);
    EXPECT_EQ(firmware::low16(h.m.calls[1].in.eax), 0xCA01);
    EXPECT_EQ(firmware::low8(h.m.calls[1].in.ecx), 0xC3);
    EXPECT_EQ(h.console(), "");
  }
}

TEST(CmosByteService, OnlyStatus86hIsARefusal) {
  // Any other answer, even with the carry set, is a success: a read gives AL.
  for (const std::uint8_t ah : {0x00, 0x01, 0x80, 0x87}) {
    SCOPED_TRACE(testing::Message() << "AH " << std::hex << int{ah});
    Harness h;
    bios_answers(h.m, ah, true, 0x77);
    EXPECT_EQ(h.t.SysServRdCmosByte(0x40), 0x77);
    EXPECT_EQ(h.exit_code([&] { h.t.SysServWtCmosByte(0x40, 1); }), -1);
    EXPECT_EQ(h.console(), "");
  }
}

TEST(CmosByteService, RefusalEndsTheRunWithItsMessageEvenWhenQuiet) {
  for (const bool read : {true, false}) {
    for (const std::int16_t quiet : {0, 1}) {
      SCOPED_TRACE(testing::Message() << (read ? "read" : "write") << ", quiet " << quiet);
      Harness h;
      h.t.options.quiet = quiet;
      bios_answers(h.m, 0x86, false);  // the carry is not what counts
      const int code = h.exit_code([&] {
        if (read) {
          h.t.SysServRdCmosByte(0x10);
        } else {
          h.t.SysServWtCmosByte(0x10, 0);
        }
      });
      EXPECT_EQ(code, 2);
      EXPECT_EQ(h.console(), "\nThis program only supports Desktop machines.\n");
      EXPECT_EQ(h.m.calls.size(), 1u);
    }
  }
}

TEST(ReadSizeOfEBDA, GivesTheSegmentAndKeepsES) {
  Harness h;
  h.t.registers.cpu.es = 0x1234;
  h.m.on_interrupt = [](std::uint8_t, Cpu& c) {
    c.es = 0x9FC0;
    firmware::set_high8(c.eax, 0x00);
    c.cf = false;
  };
  const firmware::REGS regs_before = h.t.registers.regs;
  EXPECT_EQ(h.t.readsizeofEBDA(), 0x9FC0);
  ASSERT_EQ(h.m.calls.size(), 1u);
  EXPECT_EQ(firmware::high8(h.m.calls[0].in.eax), 0xC1);
  EXPECT_EQ(h.t.registers.cpu.es, 0x1234);
  EXPECT_EQ(h.t.registers.regs.x.ax, regs_before.x.ax) << "regs must be left alone";
}

TEST(ReadSizeOfEBDA, GivesZeroWhenTheServiceFails) {
  for (const bool cf : {true, false}) {
    SCOPED_TRACE(cf ? "carry set" : "AH 86h alone");
    Harness h;
    h.m.on_interrupt = [cf](std::uint8_t, Cpu& c) {
      c.es = 0x9FC0;  // whatever ES holds after a failure is not a segment
      firmware::set_high8(c.eax, 0x86);
      c.cf = cf;
    };
    EXPECT_EQ(h.t.readsizeofEBDA(), 0);
  }
}

TEST(BootSeqSupported, AsksForTwoBytesAtOffsetZeroIntoItsOwnBuffer) {
  struct Case {
    std::uint8_t ah;
    bool cf;
    std::uint16_t result;
  };
  for (const Case c : {Case{0x00, false, 1}, Case{0x00, true, 1}, Case{0x86, true, 0}, Case{0x01, true, 0}}) {
    SCOPED_TRACE(testing::Message() << "AH " << std::hex << int{c.ah});
    Harness h;
    bios_answers(h.m, c.ah, c.cf, 0xEE);
    EXPECT_EQ(h.t.BootSeqSupported(), c.result);
    ASSERT_EQ(h.m.calls.size(), 1u);
    const Cpu& in = h.m.calls[0].in;
    const FarPtr buffer = h.t.far(h.t.records.data->probe_buffer);
    EXPECT_EQ(firmware::low16(in.eax), 0xD202);
    EXPECT_EQ(firmware::low16(in.ebx), 0x0000);
    EXPECT_EQ(firmware::low16(in.ecx), 0x0002);
    EXPECT_EQ(in.es, buffer.seg);
    EXPECT_EQ(firmware::low16(in.edi), buffer.off);
    EXPECT_GT((FarPtr{in.es, firmware::low16(in.edi)}.physical()), 0xFFFFu);
  }
}

TEST(EepromTransfers, LoadTheRegistersDirectlyAndKeepES) {
  struct Case {
    const char* name;
    std::uint16_t ax;
    std::function<void(cmosutil::Tembra&, FarPtr, std::uint16_t, std::uint16_t)> call;
  };
  const Case cases[] = {
      {"WriteEEPROM", 0xD203,
       [](cmosutil::Tembra& t, FarPtr p, std::uint16_t n, std::uint16_t o) { t.WriteEEPROM(p, n, o); }},
      {"ReadEEPROM", 0xD202,
       [](cmosutil::Tembra& t, FarPtr p, std::uint16_t n, std::uint16_t o) { t.ReadEEPROM(p, n, o); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.t.registers.cpu.es = 0x4321;
    h.t.registers.regs.x.ax = 0x1111;
    bios_answers(h.m, 0x86, true);  // the outcome is not examined
    EXPECT_EQ(h.exit_code([&] { c.call(h.t, {0x1000, 0x0120}, 0x0040, 0x0080); }), -1);
    ASSERT_EQ(h.m.calls.size(), 1u);
    const Cpu& in = h.m.calls[0].in;
    EXPECT_EQ(firmware::low16(in.eax), c.ax);
    EXPECT_EQ(in.es, 0x1000);
    EXPECT_EQ(firmware::low16(in.edi), 0x0120);
    EXPECT_EQ(firmware::low16(in.ecx), 0x0040);
    EXPECT_EQ(firmware::low16(in.ebx), 0x0080);
    EXPECT_EQ(h.t.registers.cpu.es, 0x4321);
    EXPECT_EQ(h.t.registers.regs.x.ax, 0x1111);
  }
}

TEST(CrcEEPROM, AsksForTheRecomputation) {
  Harness h;
  h.t.CrcEEPROM();
  ASSERT_EQ(h.m.calls.size(), 1u);
  EXPECT_EQ(firmware::low16(h.m.calls[0].in.eax), 0xD204);
  EXPECT_EQ(firmware::low16(h.m.calls[0].in.ebx), 0x0000);
}

TEST(Reboot, ClearsTheResetFlagThenPulsesTheResetLine) {
  Harness h;
  h.m.mem[0x472] = 0x34;
  h.m.mem[0x473] = 0x12;
  h.t.reboot();
  ASSERT_EQ(h.m.writes.size(), 1u);
  EXPECT_EQ(h.m.writes[0].port, 0x64);
  EXPECT_EQ(h.m.writes[0].value, 0xFE);
  EXPECT_EQ(h.m.writes[0].reset_word, 0x0000) << "the cold-start word must be in place before the reset";
  EXPECT_TRUE(h.m.calls.empty());
}

TEST(DosMalloc, RoundsUpToParagraphsAndZeroFills) {
  struct Case {
    std::uint16_t size, paragraphs;
  };
  for (const Case c :
       {Case{1, 1}, Case{15, 1}, Case{16, 1}, Case{17, 2}, Case{0x100, 0x10}, Case{0xFFF0, 0x0FFF}}) {
    SCOPED_TRACE(testing::Message() << "size " << std::hex << c.size);
    Harness h;
    std::fill(h.m.mem.begin() + 0x30000, h.m.mem.begin() + 0x40000, 0xCC);
    h.m.on_interrupt = [](std::uint8_t, Cpu& c) {
      firmware::set_low16(c.eax, 0x3000);
      c.cf = false;
    };
    const FarPtr block = h.t.dos_malloc(c.size);
    EXPECT_EQ(block, (FarPtr{0x3000, 0x0000}));
    ASSERT_EQ(h.m.calls.size(), 1u);
    EXPECT_EQ(h.m.calls[0].vector, 0x21);
    EXPECT_EQ(firmware::high8(h.m.calls[0].in.eax), 0x48);
    EXPECT_EQ(firmware::low16(h.m.calls[0].in.ebx), c.paragraphs);
    const auto first = h.m.mem.begin() + 0x30000;
    EXPECT_TRUE(std::all_of(first, first + c.size, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(h.m.handle0, "");
  }
}

TEST(DosMalloc, RefusesWithItsMessageOnHandleZero) {
  struct Case {
    const char* name;
    std::uint16_t size;
    bool requested;
  };
  const Case cases[] = {
      {"the system has no room", 0x0100, true},
      {"FFF1h does not fit 16-bit paragraphs", 0xFFF1, false},
      {"FFFFh neither", 0xFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.t.options.quiet = 1;  // the message goes out whatever quiet says
    h.m.on_interrupt = [](std::uint8_t, Cpu& c) {
      firmware::set_low16(c.eax, 0x0008);
      c.cf = true;
    };
    EXPECT_TRUE(h.t.dos_malloc(c.size).null());
    EXPECT_EQ(h.m.calls.size(), c.requested ? 1u : 0u);
    EXPECT_EQ(h.m.handle0, std::string("\n\rdos_allocmem failed"));
    EXPECT_EQ(h.m.handle0.size(), 21u);
    EXPECT_EQ(h.console(), "") << "not through the console stream";
  }
}

TEST(DosMalloc, ZeroBytesIsNullWithoutARequest) {
  Harness h;
  EXPECT_TRUE(h.t.dos_malloc(0).null());
  EXPECT_TRUE(h.m.calls.empty());
  EXPECT_EQ(h.m.handle0, "");
}

TEST(DosFree, ReleasesTheBlockBySegment) {
  Harness h;
  h.t.registers.cpu.es = 0x0ABC;
  h.t.dos_free({0x3000, 0x0008});  // the offset plays no part
  ASSERT_EQ(h.m.calls.size(), 1u);
  EXPECT_EQ(h.m.calls[0].vector, 0x21);
  EXPECT_EQ(firmware::high8(h.m.calls[0].in.eax), 0x49);
  EXPECT_EQ(h.m.calls[0].in.es, 0x3000);
  EXPECT_EQ(h.t.registers.cpu.es, 0x0ABC);
  EXPECT_EQ(h.m.handle0, "");
}

TEST(DosFree, NullMakesNoRequestAndARefusalOnlyWarns) {
  Harness h;
  h.t.dos_free({});
  EXPECT_TRUE(h.m.calls.empty());
  EXPECT_EQ(h.m.handle0, "");

  h.m.on_interrupt = [](std::uint8_t, Cpu& c) {
    firmware::set_low16(c.eax, 0x0009);
    c.cf = true;
  };
  EXPECT_EQ(h.exit_code([&] { h.t.dos_free({0x3000, 0}); }), -1);
  EXPECT_EQ(h.m.handle0, std::string("\n\rdos_freemem failed "));
  EXPECT_EQ(h.m.handle0.size(), 21u);
  EXPECT_EQ(h.console(), "");
}

}  // namespace
