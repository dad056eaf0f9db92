// SPDX-License-Identifier: GPL-2.0-or-later
// The register blocks and far addresses that every firmware call rests on: the word and byte views
// of REGS are one storage, and a far address maps to segment * 16 + offset with the offset wrapping
// inside its segment.
#include "firmware/regs.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using firmware::FarPtr;
using firmware::REGS;

TEST(Regs, ByteViewIsTheHalvesOfTheWordView) {
  REGS r;
  r.x.ax = 0x1234;
  r.x.bx = 0x5678;
  r.x.cx = 0x9ABC;
  r.x.dx = 0xDEF0;
  EXPECT_EQ(r.h.al, 0x34);
  EXPECT_EQ(r.h.ah, 0x12);
  EXPECT_EQ(r.h.bl, 0x78);
  EXPECT_EQ(r.h.bh, 0x56);
  EXPECT_EQ(r.h.cl, 0xBC);
  EXPECT_EQ(r.h.ch, 0x9A);
  EXPECT_EQ(r.h.dl, 0xF0);
  EXPECT_EQ(r.h.dh, 0xDE);

  // And the other way: a byte write changes only its half of the word.
  r.h.ah = 0xCA;
  EXPECT_EQ(r.x.ax, 0xCA34);
  r.h.al = 0x01;
  EXPECT_EQ(r.x.ax, 0xCA01);
  r.h.bh = 0x01;
  r.h.bl = 0x7F;
  EXPECT_EQ(r.x.bx, 0x017F);
  r.h.cl = 0x00;
  EXPECT_EQ(r.x.cx, 0x9A00);
  r.h.dh = 0x00;
  EXPECT_EQ(r.x.dx, 0x00F0);
}

TEST(Regs, WordsAreIndependentAndStartAtZero) {
  REGS r;
  EXPECT_EQ(r.x.ax + r.x.bx + r.x.cx + r.x.dx + r.x.si + r.x.di + r.x.cflag, 0);
  r.x.si = 0xFFFF;
  r.x.di = 0x1111;
  r.x.cflag = 1;
  EXPECT_EQ(r.x.ax, 0);
  EXPECT_EQ(r.x.dx, 0);
  EXPECT_EQ(r.x.si, 0xFFFF);
  EXPECT_EQ(r.x.di, 0x1111);
  EXPECT_EQ(r.x.cflag, 1);
  // The byte view ends with DX: SI, DI and the carry have no byte fields to disturb.
  EXPECT_EQ(r.h.dl, 0);
  EXPECT_EQ(r.h.dh, 0);
}

TEST(Regs, CopiesCarryValuesAndKeepTheirOwnStorage) {
  REGS a;
  a.x.ax = 0xD202;
  a.x.cflag = 1;
  REGS b(a);
  EXPECT_EQ(b.h.ah, 0xD2);
  EXPECT_EQ(b.x.cflag, 1);
  b.h.ah = 0x00;  // the copy's views point into the copy, not into the original
  EXPECT_EQ(a.x.ax, 0xD202);
  EXPECT_EQ(b.x.ax, 0x0002);

  REGS c;
  c = b;
  c.h.al = 0xFF;
  EXPECT_EQ(b.x.ax, 0x0002);
  EXPECT_EQ(c.x.ax, 0x00FF);

  // A register assigned from another register takes its value.
  c.x.bx = a.x.ax;
  EXPECT_EQ(c.x.bx, 0xD202);
  c.h.cl = a.h.ah;
  EXPECT_EQ(c.x.cx, 0x00D2);
}

TEST(FarPtr, PhysicalAddressIsSegmentTimesSixteenPlusOffset) {
  struct Case {
    FarPtr p;
    std::uint32_t physical;
  };
  const Case cases[] = {
      {{0x0000, 0x0000}, 0x00000},  {{0x0040, 0x0072}, 0x00472}, {{0xF000, 0x0000}, 0xF0000},
      {{0xF000, 0xFFFF}, 0xFFFFF},  {{0x1000, 0x0000}, 0x10000}, {{0x0FFF, 0x0010}, 0x10000},
      {{0xFFFF, 0xFFFF}, 0x10FFEF},  // beyond 1 MiB, computed in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.p.seg << ":" << c.p.off);
    EXPECT_EQ(c.p.physical(), c.physical);
  }
}

TEST(FarPtr, NullOnlyWhenBothHalvesAreZero) {
  EXPECT_TRUE((FarPtr{}).null());
  EXPECT_TRUE((FarPtr{0, 0}).null());
  EXPECT_FALSE((FarPtr{0, 1}).null());
  EXPECT_FALSE((FarPtr{1, 0}).null());
  // 0000:0010 and 0001:0000 name the same byte but only the first pair of zeros is null.
  EXPECT_FALSE((FarPtr{0x0001, 0x0000}).null());
}

TEST(FarPtr, OffsetArithmeticWrapsInsideTheSegment) {
  const FarPtr end{0xF000, 0xFFFE};
  EXPECT_EQ(end + 1, (FarPtr{0xF000, 0xFFFF}));
  EXPECT_EQ(end + 2, (FarPtr{0xF000, 0x0000}));
  EXPECT_EQ((end + 10).physical(), 0xF0008u);  // not 100008h: the segment does not move
  EXPECT_EQ((FarPtr{0x1000, 0x0100} + 0x10).physical(), 0x10110u);
  EXPECT_NE((FarPtr{0x0FFF, 0x0010}), (FarPtr{0x1000, 0x0000}));  // same byte, different far address
}

TEST(Cpu, HalfRegisterHelpersTouchOnlyTheirBits) {
  std::uint32_t r = 0x12345678;
  firmware::set_low16(r, 0xABCD);
  EXPECT_EQ(r, 0x1234ABCDu);
  firmware::set_high8(r, 0x86);
  EXPECT_EQ(r, 0x123486CDu);
  firmware::set_low8(r, 0x00);
  EXPECT_EQ(r, 0x12348600u);
  EXPECT_EQ(firmware::low16(0x534D0320u), 0x0320);
  EXPECT_EQ(firmware::high8(0x534D0320u), 0x03);
  EXPECT_EQ(firmware::low8(0x534D0320u), 0x20);
}

}  // namespace
