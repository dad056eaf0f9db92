// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration record and the 309-byte image: reading the CMOS one interrupt window per byte,
// the conversions both ways, the checksum, and the fixed bytes of a freshly captured image.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "firmware/forwarding_machine.h"
#include "firmware/sim/data_file.h"
#include "firmware/sim/sim_machine.h"
#include "testkit/testkit.h"
#include "utils/cmosutil/tembra.h"

namespace {

using firmware::Cpu;
using firmware::FarPtr;
using testkit::Bytes;
using testkit::Json;

// A machine that passes everything to a simulated one and logs the interrupt flag changes and the
// BIOS calls in the order they come.
class FlagLog final : public firmware::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  std::vector<std::string> log;

  void interrupt(std::uint8_t v, Cpu& c) override {
    log.push_back("int");
    ForwardingMachine::interrupt(v, c);
  }
  void cli() override {
    log.push_back("cli");
    ForwardingMachine::cli();
  }
  void sti() override {
    log.push_back("sti");
    ForwardingMachine::sti();
  }
  [[noreturn]] void exit(int code) override { throw firmware::ProcessExit{code}; }
};

struct Program {
  firmware::sim::SimMachine sim;
  FlagLog m{sim};
  std::FILE* con = std::tmpfile();
  firmware::sim::DataFile file;
  cmosutil::Tembra t{m, con, file};

  explicit Program(const Json& doc = testkit::make_machine()) : sim(doc) { t.place_records(); }
  ~Program() { std::fclose(con); }

  std::span<std::uint8_t> image() { return {t.records.cmos_data, layout::kImageSize}; }
  std::span<std::uint8_t> record() { return {reinterpret_cast<std::uint8_t*>(t.records.Cfg_Chg), 379}; }
};

void fill(std::span<std::uint8_t> bytes, std::uint8_t seed, std::uint8_t step) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * step);
}

Bytes bytes(std::span<const std::uint8_t> s, std::size_t from, std::size_t to) {
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(CaptureCMOS, ReadsTenToFFhOneInterruptWindowEach) {
  Json doc = testkit::make_machine();
  Bytes cmos(256);
  fill(cmos, 0x11, 0x3D);
  testkit::set_cmos(doc, 0, cmos);
  Program r(doc);
  fill(r.record(), 0xA5, 0);  // so that what is not read shows

  r.t.captureCMOS();

  const auto rec = r.record();
  EXPECT_EQ(bytes(rec, 0, 16), Bytes(16, 0xA5)) << "CMOS 00h-0Fh must not be read";
  EXPECT_EQ(bytes(rec, 16, 256), bytes(cmos, 16, 256));
  EXPECT_EQ(bytes(rec, 256, 379), Bytes(123, 0xA5)) << "only CMOSData is filled";

  std::vector<std::string> window;
  for (int i = 0; i < 240; ++i) window.insert(window.end(), {"cli", "int", "sti"});
  EXPECT_EQ(r.m.log, window);

  const auto calls = testkit::int_calls(r.sim.document(), "15");
  ASSERT_EQ(calls.size(), 240u);
  for (unsigned a = 0x10; a <= 0xFF; ++a) {
    SCOPED_TRACE(a);
    const Json& e = calls[a - 0x10];
    EXPECT_EQ(e["if"], 0);
    EXPECT_EQ(e["in"]["ax"].get<std::string>().substr(0, 2), "ca");
    char bx[16];
    std::snprintf(bx, sizeof bx, "%02x%02x", a >> 7, a & 0x7F);
    EXPECT_EQ(e["in"]["bx"], bx);
  }
}

TEST(ImageConversions, RecordToImageToRecordGivesBackTheBytes) {
  Program r;
  auto rec = r.record();
  auto img = r.image();
  fill(rec, 0x01, 0x07);
  fill(img, 0xC0, 0x00);
  const Bytes original(rec.begin(), rec.end());

  r.t.Cfg_Chgtocmosimage();
  EXPECT_EQ(bytes(img, 16, 256), bytes(original, 16, 256));
  EXPECT_EQ(bytes(img, 277, 309), bytes(original, 256, 288));
  EXPECT_EQ(bytes(img, 0, 16), Bytes(16, 0xC0)) << "image bytes 0-15 are not the record's";
  EXPECT_EQ(bytes(img, 256, 277), Bytes(21, 0xC0)) << "the stamp and checksum bytes are not the record's";

  // Scramble the record, CMOS 00h-0Fh and the change packet included, and convert back.
  fill(rec, 0x80, 0x0B);
  const Bytes scrambled(rec.begin(), rec.end());
  r.t.cmosimagetoCfg_Chg();
  EXPECT_EQ(bytes(rec, 16, 288), bytes(original, 16, 288)) << "CMOS 10h-FFh and the boot sequence come back";
  EXPECT_EQ(bytes(rec, 0, 16), bytes(scrambled, 0, 16)) << "CMOSData[00h-0Fh] keeps what it held";
  EXPECT_EQ(bytes(rec, 288, 379), bytes(scrambled, 288, 379)) << "the change packet keeps what it held";
  EXPECT_EQ(bytes(img, 0, 16), Bytes(16, 0xC0));
}

TEST(ComputeCksum, IsTheEightBitSumOfBytesZeroTo275) {
  Program r;
  auto img = r.image();
  fill(img, 0x37, 0x59);
  img[276] = 0;
  const auto expected = static_cast<std::uint8_t>(std::accumulate(img.begin(), img.begin() + 276, 0u));
  r.t.computeCksum();
  EXPECT_EQ(img[276], expected);

  // The boot-sequence bytes are outside the sum; every byte of 0-275 is inside it.
  for (std::size_t k : {0u, 15u, 16u, 255u, 256u, 265u, 266u, 274u, 275u, 277u, 300u, 308u}) {
    SCOPED_TRACE(k);
    const std::uint8_t saved = img[k];
    img[k] = static_cast<std::uint8_t>(saved + 1);
    img[276] = 0;
    r.t.computeCksum();
    EXPECT_EQ(img[276], k < 276 ? static_cast<std::uint8_t>(expected + 1) : expected);
    img[k] = saved;
  }
}

// --- A fresh capture, in-process, read back from its data file.

Bytes captured_image(const Json& doc) {
  testkit::TempDir dir;
  const auto run = testkit::run_in_process(doc, {"F.DAT", "/c", "/q"}, {}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.console << run.err;
  const Bytes file = testkit::read_file(dir.file("F.DAT"));
  EXPECT_GE(file.size(), 309u);
  return Bytes(file.begin(), file.begin() + std::min<std::size_t>(309, file.size()));
}

TEST(FreshCapture, ImageHoldsItsFixedBytesAndChecksum) {
  struct Case {
    const char* name;
    std::string level;
  };
  for (const Case& c : {Case{"nine characters", "2C0105XEU"}, Case{"a short level", "2C01"},
                        Case{"lower-case build", "2c7"}}) {
    SCOPED_TRACE(c.name);
    Json doc = testkit::make_machine({{"rom", {{"vpd", {{"build_level", c.level}}}}}});
    Bytes cmos(256);
    fill(cmos, 0x02, 0x11);
    cmos[0xB8] = cmos[0xB9] = cmos[0xBA] = cmos[0xBB] = cmos[0xBC] = cmos[0xBD] = cmos[0xBE] = 0xFF;
    testkit::set_cmos(doc, 0, cmos);
    const Bytes img = captured_image(doc);
    ASSERT_EQ(img.size(), 309u);

    EXPECT_EQ(bytes(img, 0, 16), Bytes(16, 0x00));
    EXPECT_EQ(bytes(img, 16, 256), bytes(cmos, 16, 256));
    Bytes level(10, 0x00);
    std::copy(c.level.begin(), c.level.end(), level.begin());
    EXPECT_EQ(bytes(img, 256, 266), level) << "the level, zero-padded, byte 265 zero";
    EXPECT_EQ(img[266], 0x03);
    EXPECT_EQ(std::string(img.begin() + 267, img.begin() + 275), "TEMBRA2C");
    EXPECT_EQ(img[275], 0x05);
    EXPECT_EQ(img[276], static_cast<std::uint8_t>(std::accumulate(img.begin(), img.begin() + 276, 0u)));
    EXPECT_EQ(bytes(img, 277, 309), testkit::boot_sequence(doc)) << "the firmware's boot sequence";
  }
}

}  // namespace
