// SPDX-License-Identifier: GPL-2.0-or-later
// The BIOS identification through machine files: the VPD search over segment F000h (start offsets
// 0001h to FFF1h, the first signature wins), the build identifier "2C" in either case, the BIOS
// level as the image carries it, and the refusal: its message, exit code 2, before the mode test
// and before any data file is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/texts.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using testkit::Workspace;

const std::string kRefused = testkit::kBanner + "\nThis program only supports machines with BIOS build 2C.\n";

std::string ascii_hex(std::string_view text) {
  return testkit::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A VPD structure as ROM bytes: the signature, its length, seven bytes, then the level text.
std::string vpd_hex(std::string_view level) {
  std::string padded(level);
  padded.resize(9, '\0');
  return "aa55565044"
         "30"
         "00000000000000" +
         ascii_hex(padded);
}

Json patch(std::uint32_t offset, const std::string& hex) {
  char at[8];
  std::snprintf(at, sizeof at, "0x%04x", offset);
  return Json{{"offset", at}, {"hex", hex}};
}

// A machine whose ROM has no VPD of the profile's, only the given patches.
Json rom_with(std::vector<Json> patches, std::string_view fill = "ff") {
  return testkit::make_machine({{"rom", {{"fill", fill}, {"vpd", nullptr}, {"patches", patches}}}});
}

Json level_machine(std::string_view level) {
  return testkit::make_machine({{"rom", {{"vpd", {{"build_level", level}}}}}});
}

struct SearchCase {
  const char* name;
  Json machine;
  std::string level;  // the level the image carries; empty: the machine is refused
};

TEST(BiosIdentification, FindsTheFirstVpdAndChecksTheBuild) {
  const Json default_vpd = testkit::make_machine()["rom"]["vpd"];
  const SearchCase cases[] = {
      {"the profile's VPD", testkit::make_machine(), "2C0105XEU"},
      {"lower-case build", level_machine("2c0105xeu"), "2c0105xeu"},
      {"mixed case build", level_machine("2cX"), "2cX"},
      {"any seven characters after 2C", level_machine("2C!~zz 9Q"), "2C!~zz 9Q"},
      {"a short level", level_machine("2C01"), "2C01"},
      {"just the build", level_machine("2C"), "2C"},
      {"build 2D", level_machine("2D0105XEU"), ""},
      {"build C2", level_machine("C20105XEU"), ""},
      {"a one-character level", level_machine("2"), ""},
      {"no VPD at all", testkit::make_machine({{"rom", {{"vpd", nullptr}}}}), ""},
      {"the BIOS's VPD service plays no part", testkit::make_machine({{"services", {{"vpd", false}}}}),
       "2C0105XEU"},
      {"nor does enhanced security", testkit::make_machine({{"firmware", {{"enhanced_security", true}}}}),
       "2C0105XEU"},
      {"a signature without its last byte",
       rom_with({patch(0x0100,
                       "aa555650"
                       "45"
                       "30")}),
       ""},
      {"two signatures: the lower wins (2C)",
       rom_with({patch(0x0200, vpd_hex("2C0105XEU")), patch(0x8000, vpd_hex("2D0000000"))}), "2C0105XEU"},
      {"two signatures: the lower wins (2D)",
       rom_with({patch(0x0200, vpd_hex("2D0000000")), patch(0x8000, vpd_hex("2C0105XEU"))}), ""},
      {"a signature at 0000h is never examined", rom_with({patch(0x0000, vpd_hex("2C0105XEU"))}), ""},
      {"nor does one there hide the next",
       rom_with({patch(0x0000, vpd_hex("2D0000000")), patch(0x0E40, vpd_hex("2C0199ABC"))}), "2C0199ABC"},
      {"0001h is examined", rom_with({patch(0x0001, vpd_hex("2C0101AAA"))}), "2C0101AAA"},
      // At FFF1h the level text starts at FFFEh and runs on at 0000h: offsets wrap inside the segment.
      {"FFF1h is examined, its level wrapping to the segment's start",
       rom_with({patch(0xFFF1,
                       "aa55565044"
                       "30"
                       "00000000000000" +
                           ascii_hex("2C")),
                 patch(0x0000, ascii_hex("0105XEU"))}),
       "2C0105XEU"},
      {"FFF2h is not examined",
       rom_with({patch(0xFFF2,
                       "aa55565044"
                       "30"
                       "00000000000000" +
                           ascii_hex("2")),
                 patch(0x0000, ascii_hex("C0105XEU"))}),
       ""},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(c.machine);
    const RunResult r = ws.tembra({"F.DAT", "/c", "/q"});
    const Json after = ws.machine();
    if (c.level.empty()) {
      EXPECT_EQ(r.exit_code, 2) << r;
      EXPECT_EQ(r.out, "") << r;
      EXPECT_FALSE(fs::exists(ws.file("F.DAT")));
      EXPECT_TRUE(testkit::int_calls(after, "15").empty())
          << "the ROM is read as memory, before any BIOS call";
      EXPECT_EQ(after["chipset_1031"], "0x00");
    } else {
      ASSERT_EQ(r.exit_code, 0) << r;
      const Bytes file = testkit::read_file(ws.file("F.DAT"));
      ASSERT_GE(file.size(), 309u);
      Bytes level(10, 0);
      std::copy(c.level.begin(), c.level.end(), level.begin());
      EXPECT_EQ(Bytes(file.begin() + 256, file.begin() + 266), level) << testkit::hex_dump(level);
    }
  }
}

TEST(BiosIdentification, RefusalMessageComesAfterTheBannerAndBeforeTheModeTest) {
  struct Case {
    const char* name;
    Json machine;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"capture", level_machine("2D0105XEU"), {"F.DAT", "/c"}},
      {"update", level_machine("2D0105XEU"), {"F.DAT", "/u"}},
      {"the level option does not help", level_machine("2D0105XEU"), {"F.DAT", "/man", "/c"}},
      {"no mode given", level_machine("2D0105XEU"), {"F.DAT", "/n"}},
      {"no VPD", testkit::make_machine({{"rom", {{"vpd", nullptr}}}}), {"F.DAT", "-u", "/M"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(c.machine);
    testkit::write_file(ws.file("F.DAT"), std::string_view("earlier data"));
    const RunResult r = ws.tembra(c.args);
    EXPECT_EQ(r.exit_code, 2) << r;
    testkit::expect_golden("bios_id/refused.txt", r.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::read_text(ws.file("F.DAT")), "earlier data") << "the data file was opened";

    // With the quiet option: the same exit, nothing printed.
    std::vector<std::string> quiet = c.args;
    quiet.push_back("-q");
    const RunResult q = ws.tembra(quiet);
    EXPECT_EQ(q.exit_code, 2) << q;
    EXPECT_EQ(q.out, "") << q;
  }
}

TEST(BiosIdentification, ComesAfterThePasswordGate) {
  Json doc = level_machine("2D0105XEU");
  testkit::set_password(doc, Bytes{0x10, 0x11, 0x12});
  Workspace ws(doc);
  const RunResult missing = ws.tembra({"F.DAT", "/c"});
  EXPECT_EQ(missing.exit_code, 9) << missing;
  EXPECT_EQ(missing.out, "Password required\n");

  const RunResult right = ws.tembra({"F.DAT", "/c", "/pap", "101112"});
  EXPECT_EQ(right.exit_code, 2) << right;
  EXPECT_EQ(right.out, kRefused);
}

TEST(BiosIdentification, RefusesBeforeTheDataFileIsOpened) {
  // Data files that cannot be opened: were they opened first, the run would end with 4.
  Workspace ws(level_machine("2D0105XEU"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nodir/F.DAT", "/c"}, std::vector<std::string>{"MISSING.DAT", "/u"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, kRefused);
  }
}

}  // namespace
