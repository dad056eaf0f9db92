// SPDX-License-Identifier: GPL-2.0-or-later
// The whole-file reading behind tembra-tool inspect (read_layout, find_faults), and the probe that
// the tool makes of a machine with the program's own code (find_bios_level).
#include "tools/sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "firmware/sim/sim_machine.h"
#include "testkit/testkit.h"
#include "utils/cmosutil/datafile.h"
#include "utils/cmosutil/probe.h"

namespace {

using testkit::Bytes;
using testkit::Json;

Bytes captured() {
  return testkit::read_file(testkit::fixture("tool/captured.dat"));
}

std::vector<std::string> kinds(const std::vector<tool::Fault>& faults) {
  std::vector<std::string> out;
  for (const auto& f : faults) out.push_back(f.kind);
  return out;
}

// --- read_layout

TEST(ReadLayout, FollowsEverySectionOfACapturedFile) {
  const Bytes f = captured();
  const auto lay = tool::read_layout(f);
  EXPECT_EQ(lay.size, f.size());
  EXPECT_EQ(lay.image_held, 309u);
  EXPECT_TRUE(std::equal(lay.image.begin(), lay.image.end(), f.begin()));
  EXPECT_EQ(lay.image_sum, lay.image[276]);
  ASSERT_EQ(lay.sections.size(), 4u);

  // Each section starts where the one before it ends: 28 bytes of fields around its block.
  std::size_t at = 309;
  const char* names[] = {"EEPROM", "VPD", "BDA", "EBDA"};
  const std::size_t lengths[] = {0, 0x30, 0x11E, 0x400};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& s = lay.sections[k];
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(s.offset, at);
    EXPECT_TRUE(s.complete && s.begin_tag_ok() && s.end_tag_ok() && s.sum_ok());
    ASSERT_TRUE(s.length.has_value());
    EXPECT_EQ(*s.length, lengths[k]);
    EXPECT_EQ(s.block_offset, at + 12);
    EXPECT_TRUE(std::equal(s.block.begin(), s.block.end(), f.begin() + static_cast<long>(at + 12)));
    EXPECT_EQ(s.computed_sum, layout::block_sum(s.block));
    at += 28 + lengths[k];
  }
  EXPECT_EQ(lay.end, f.size());
  EXPECT_EQ(lay.trailing, 0u);
  EXPECT_TRUE(tool::find_faults(lay).empty()) << testing::PrintToString(kinds(tool::find_faults(lay)));
}

TEST(ReadLayout, ReadsThePastTheEndImageBytesAsTheUpdateDoes) {
  // Whatever the cut, the image holds what an update's own reading holds: FFh past the end.
  const Bytes f = captured();
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{276}, std::size_t{308}}) {
    SCOPED_TRACE(n);
    const Bytes cut(f.begin(), f.begin() + static_cast<long>(n));
    const auto lay = tool::read_layout(cut);
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    if (!cut.empty()) std::fwrite(cut.data(), 1, cut.size(), fp);
    std::rewind(fp);
    std::array<std::uint8_t, 309> image{};
    struct Ignored final : cmosutil::BlockSink {
      void reserve(std::uint16_t) override {}
      void store(std::span<const std::uint8_t>) override {}
    } block;
    const auto rb = cmosutil::read_back(fp, image, block);
    std::fclose(fp);
    EXPECT_EQ(lay.image, image);
    EXPECT_EQ(lay.image_sum, rb.checksum2);
    EXPECT_EQ(lay.image_held, n);
    EXPECT_TRUE(lay.sections.empty());
  }
}

TEST(ReadLayout, EveryCutOfTheFileIsReportedWithoutReadingPastIt) {
  // Each prefix of a captured file: no crash (the sanitizer build watches), the bytes held never
  // more than the file, and a fault for every cut but the whole file.
  const Bytes f = captured();
  for (std::size_t n = 0; n <= f.size(); ++n) {
    const Bytes cut(f.begin(), f.begin() + static_cast<long>(n));
    const auto lay = tool::read_layout(cut);
    const auto faults = tool::find_faults(lay);
    std::size_t held = lay.image_held;
    for (const auto& s : lay.sections) held += std::min(s.begin_tag.size(), std::size_t{8}) + s.block.size();
    ASSERT_LE(held, n) << "at " << n;
    if (n == f.size()) {
      EXPECT_TRUE(faults.empty()) << n;
    } else {
      ASSERT_FALSE(faults.empty()) << "a file cut after " << n << " bytes was found sound";
      const std::set<std::string> cut_kinds{"image_short", "begin_tag", "length_field", "block_short",
                                            "sum_field",   "end_tag",   "file_ends"};
      EXPECT_TRUE(cut_kinds.count(faults.back().kind) || cut_kinds.count(faults.front().kind))
          << "at " << n << ": " << testing::PrintToString(kinds(faults));
    }
  }
}

// --- find_faults: one fault per departure from a capture, at the right place

struct FaultCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::vector<std::string> kinds;
  std::size_t offset;  // of the first fault
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

void reseal(Bytes& f) {
  f[276] = layout::image_checksum(std::span<const std::uint8_t, 309>(f.data(), 309));
}

void put(Bytes& f, std::size_t at, std::string_view s) {
  std::copy(s.begin(), s.end(), f.begin() + static_cast<long>(at));
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreFoundWhereTheyAre) {
  Bytes f = captured();
  GetParam().damage(f);
  const auto faults = tool::find_faults(tool::read_layout(f));
  EXPECT_EQ(kinds(faults), GetParam().kinds);
  if (!faults.empty()) {
    EXPECT_EQ(faults.front().offset, GetParam().offset);
    for (const auto& x : faults) {
      EXPECT_FALSE(x.where.empty());
      EXPECT_FALSE(x.what.empty());
      EXPECT_EQ(x.what.find('\n'), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Departures, Faults,
    ::testing::Values(
        FaultCase{"ZeroArea",
                  [](Bytes& f) {
                    f[7] = 1;
                    reseal(f);
                  },
                  {"zero_area"},
                  7},
        FaultCase{"BuildOtherThan2C",
                  [](Bytes& f) {
                    put(f, 256, "2D");
                    reseal(f);
                  },
                  {"build_id"},
                  256},
        FaultCase{"BuildInLowerCaseIsACapture",
                  [](Bytes& f) {
                    put(f, 256, "2c");
                    reseal(f);
                  },
                  {},
                  0},
        FaultCase{"LevelEnd",
                  [](Bytes& f) {
                    f[265] = 'Q';
                    reseal(f);
                  },
                  {"level_end"},
                  265},
        FaultCase{"Constants",
                  [](Bytes& f) {
                    f[266] = 0;
                    f[275] = 0;
                    reseal(f);
                  },
                  {"constant_03", "constant_05"},
                  266},
        FaultCase{"Mark",
                  [](Bytes& f) {
                    f[272] = 'c';
                    reseal(f);
                  },
                  {"creator_mark"},
                  272},
        FaultCase{"Checksum", [](Bytes& f) { f[276] ^= 0x80; }, {"image_checksum"}, 276},
        FaultCase{"BootSequenceIsOutsideTheChecksum", [](Bytes& f) { f[300] ^= 0xFF; }, {}, 0},
        FaultCase{"VpdBeginTag", [](Bytes& f) { put(f, 337, "VPD_X   "); }, {"begin_tag"}, 337},
        FaultCase{"VpdLengthNotHex", [](Bytes& f) { put(f, 345, "00g0"); }, {"length_field"}, 345},
        FaultCase{"VpdLengthTooLongForTheFile", [](Bytes& f) { put(f, 345, "ffff"); }, {"block_short"}, 349},
        FaultCase{"BdaSumNotHex",
                  [](Bytes& f) { put(f, 413 + 12 + 0x11E, "0000028G"); },
                  {"sum_field"},
                  413 + 12 + 0x11E},
        FaultCase{"BdaSum",
                  [](Bytes& f) { put(f, 413 + 12 + 0x11E, "00000289"); },
                  {"block_sum"},
                  413 + 12 + 0x11E},
        FaultCase{"EepromSumInUpperCaseIsSound",
                  [](Bytes& f) {
                    // A one-byte block 0Ah: its sum is the length 1 plus 0Ah, 0000000Bh.
                    const std::string section = std::string("EEPROM_B0001\x0a") + "0000000B" + "EEPROM_E";
                    f.erase(f.begin() + 309, f.begin() + 337);
                    f.insert(f.begin() + 309, section.begin(), section.end());
                  },
                  {},
                  0},
        FaultCase{"EbdaBlockByte", [](Bytes& f) { f[727 + 12 + 5] ^= 1; }, {"block_sum"}, 727 + 12 + 0x400},
        FaultCase{"EbdaEndTag", [](Bytes& f) { put(f, f.size() - 8, "EBDA_X  "); }, {"end_tag"}, 1771},
        FaultCase{
            "EepromTooLong", [](Bytes& f) { put(f, 317, "fff1"); }, {"block_too_long", "block_short"}, 317},
        FaultCase{"Trailing", [](Bytes& f) { f.push_back('\n'); }, {"trailing_bytes"}, 1779},
        FaultCase{"NothingAfterTheImage", [](Bytes& f) { f.resize(309); }, {"file_ends"}, 309},
        FaultCase{"NothingAfterTheBda", [](Bytes& f) { f.resize(727); }, {"file_ends"}, 727},
        FaultCase{"CutInTheEepromEndTag", [](Bytes& f) { f.resize(333); }, {"end_tag"}, 329}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Printable, EscapesWhatATerminalWouldNotShow) {
  const std::uint8_t bytes[] = {'A', ' ', 0x00, 0x7F, 0xFF, '"', '\\', '~'};
  EXPECT_EQ(tool::printable(std::span(bytes)), "A \\x00\\x7f\\xff\"\\~");
  EXPECT_EQ(tool::printable(std::string(300, 'x')), std::string(300, 'x'));  // never cut
  EXPECT_EQ(tool::printable(std::string_view("VPD_B   ")), "VPD_B   ");
}

TEST(LevelText, EndsAtTheFirstZeroAndNeverReadsTheTenthByte) {
  std::array<std::uint8_t, 309> img{};
  const char level[] = "2C01";
  std::copy(level, level + 4, img.begin() + 256);
  EXPECT_EQ(tool::level_text(img), "2C01");
  std::fill_n(img.begin() + 256, 10, 'Z');
  EXPECT_EQ(tool::level_text(img), "ZZZZZZZZZ");
}

// --- The machine probes

Json with_level(const char* level) {
  Json doc = testkit::make_machine();
  doc["rom"]["vpd"]["build_level"] = level;
  return doc;
}

std::string level_of(const cmosutil::BiosLevel& b) {
  return std::string(b.level.data(), strnlen(b.level.data(), b.level.size()));
}

TEST(FindBiosLevel, IsTheLevelTheProgramFinds) {
  struct Case {
    const char* name;
    Json doc;
    bool supported;
    std::string level;
    std::uint16_t counter;  // the search's: the offsets it passed over
  };
  Json none = testkit::make_machine();
  none["rom"]["vpd"] = nullptr;
  // A second signature below the VPD record, whose level the program's search meets first.
  Json two = testkit::make_machine();
  Bytes rec(22, 0);
  const std::string sig = "\xAA\x55VPD";
  std::copy(sig.begin(), sig.end(), rec.begin());
  rec[5] = 22;
  const std::string lvl = "2C0999ABC";
  std::copy(lvl.begin(), lvl.end(), rec.begin() + 13);
  two["rom"]["patches"] = Json::array({{{"offset", "0x0100"}, {"hex", testkit::to_hex(rec)}}});
  const std::vector<Case> cases = {
      {"Default", testkit::make_machine(), true, "2C0105XEU", 0x0E3F},
      {"LowerCaseBuild", with_level("2c0105XEU"), true, "2c0105XEU", 0x0E3F},
      {"ShortLevel", with_level("2C01"), true, "2C01", 0x0E3F},
      {"OtherBuild", with_level("2D0105XEU"), false, "", 0x0E3F},
      {"NoVpd", none, false, "", 0xFFF1},
      {"FirstOfTwoSignatures", two, true, "2C0999ABC", 0x00FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware::sim::SimMachine m(c.doc);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const cmosutil::BiosLevel b = cmosutil::find_bios_level(m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the probe printed";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b.supported, c.supported);
    EXPECT_EQ(level_of(b), c.level);
    EXPECT_EQ(b.level[9], '\0');
    EXPECT_EQ(b.off_val, c.counter);
    // The ROM laid out alone, as the tool lays it out where it needs no machine, gives the same.
    std::vector<std::uint8_t> rom(0x10000);
    firmware::sim::lay_out_rom(firmware::sim::parse_machine(c.doc), std::span<std::uint8_t, 0x10000>(rom));
    const cmosutil::BiosLevel alone = cmosutil::find_bios_level(cmosutil::RomSegment(rom.data(), 0x10000));
    EXPECT_EQ(alone.supported, b.supported);
    EXPECT_EQ(level_of(alone), level_of(b));
    EXPECT_EQ(alone.off_val, b.off_val);
  }
}

}  // namespace
