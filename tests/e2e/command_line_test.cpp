// SPDX-License-Identifier: GPL-2.0-or-later
// The command line as the built program reads it: the option scans and their prefix rule, the
// banner, the missing-mode message, the usage screen's probe item, the check of a trailing
// "/newpap", the open failures, the CMOS refusal, and the chipset bit around a run.
#include <gtest/gtest.h>

#include <optional>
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

using testkit::kBanner;
using testkit::kSuccess;
const std::string kMissingMode = "\nMissing parameter: /CAPTURE or /UPDATE.\n";
const std::string kCannotRead = "\nCould not open File :  F.DAT  for reading. \n";

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " \"" + a + "\"";
  return s;
}

// --- Mode and quiet scans: one table of command lines after the file name "F.DAT".

enum class Mode { capture, update, none };

struct ScanCase {
  std::vector<std::string> options;
  Mode mode;
  bool quiet;
};

TEST(OptionScans, SelectTheModeAndTheQuietFlagByPrefix) {
  const ScanCase cases[] = {
      {{"/c"}, Mode::capture, false},
      {{"/C"}, Mode::capture, false},
      {{"/Capture"}, Mode::capture, false},
      {{"/CAPTURE"}, Mode::capture, false},
      {{"-c"}, Mode::capture, false},
      {{"-C"}, Mode::capture, false},
      {{"/cx"}, Mode::capture, false},  // only the first two characters count
      {{"/u"}, Mode::update, false},
      {{"/U"}, Mode::update, false},
      {{"-u"}, Mode::update, false},
      {{"/Update"}, Mode::update, false},
      {{"/c", "/u"}, Mode::update, false},  // update wins, in either order
      {{"/u", "/c"}, Mode::update, false},
      {{"-U", "/CAPTURE"}, Mode::update, false},
      {{"/c", "/BootSeq"}, Mode::capture, false},  // accepted silently, changes nothing
      {{"/c", "/x", "banana"}, Mode::capture, false},
      {{"/"}, Mode::none, false},  // one character matches no option
      {{"-"}, Mode::none, false},
      {{"/BootSeq"}, Mode::none, false},
      {{"c"}, Mode::none, false},
      {{"\\c"}, Mode::none, false},
      {{"--c"}, Mode::none, false},
      {{"/x"}, Mode::none, false},
      {{"/q", "/c"}, Mode::capture, true},
      {{"/c", "-q"}, Mode::capture, true},
      {{"/c", "/x", "/Quiet"}, Mode::capture, true},
      {{"-Q", "/u"}, Mode::update, true},
      {{"/q"}, Mode::none, true},
      {{"/c", "/q", "/n", "/m", "/s"}, Mode::capture, true},  // six arguments in all: the most
      // The value after "/pap" is only skipped by the gate; the other scans still read it.
      {{"/c", "/pap", "/u"}, Mode::update, false},
  };
  for (const ScanCase& c : cases) {
    std::vector<std::string> args{"F.DAT"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(joined(args));
    Workspace ws;
    const RunResult r = ws.tembra(args);
    const std::string banner = c.quiet ? "" : kBanner;
    switch (c.mode) {
      case Mode::capture:
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(r.out, c.quiet ? "" : banner + kSuccess) << r;
        EXPECT_TRUE(fs::exists(ws.file("F.DAT")));
        break;
      case Mode::update:  // there is no F.DAT to read
        EXPECT_EQ(r.exit_code, 4) << r;
        EXPECT_EQ(r.out, c.quiet ? "" : banner + kCannotRead) << r;
        break;
      case Mode::none:
        EXPECT_EQ(r.exit_code, 1) << r;
        EXPECT_EQ(r.out, c.quiet ? "" : banner + kMissingMode) << r;
        EXPECT_FALSE(fs::exists(ws.file("F.DAT")));
        break;
    }
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(ws.machine()["resets"], 0) << "only an update restarts";
  }
}

// --- The restart after an update, and what stops it.

TEST(OptionScans, NoRestartByAnyArgumentBeginningWithSlashOrDashN) {
  struct Case {
    std::vector<std::string> options;
    bool restart;
  };
  const Case cases[] = {
      {{}, true},
      {{"/n"}, false},
      {{"/N"}, false},
      {{"/Noreboot"}, false},
      {{"-nor"}, false},
      {{"-N"}, false},
      {{"/nonsense"}, false},
      {{"/newpap", "1e"}, false},  // a new password never restarts
      {{"/q"}, true},
      {{"n"}, true},
      {{"/"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"F.DAT", "/u"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(joined(args));
    Workspace ws;
    ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q"}).exit_code, 0);
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    const Json after = ws.machine();
    EXPECT_EQ(after["resets"], c.restart ? 1 : 0);
    const auto events = testkit::trace(after);
    ASSERT_GE(events.size(), 2u);
    if (c.restart) {
      // After the chipset bit is set again, the restart with the cold-start word.
      EXPECT_EQ(events.back(), (Json{{"reset", "0000"}})) << testkit::describe(events.back());
      EXPECT_EQ(events[events.size() - 2], (Json{{"out", "1031"}, {"value", "40"}}));
    } else {
      EXPECT_TRUE(testkit::resets(after).empty());
      EXPECT_EQ(events.back(), (Json{{"out", "1031"}, {"value", "40"}}));
    }
    const bool quiet = c.options.size() == 1 && c.options[0] == "/q";
    EXPECT_TRUE(quiet ? r.out.empty() : r.out.ends_with(kSuccess)) << r;
  }
}

TEST(OptionScans, LevelOptionByAnyArgumentBeginningWithSlashOrDashM) {
  // A file captured on level 2C0105XEU, applied to a machine of level 2C0199.
  struct Case {
    std::vector<std::string> options;
    int exit_code;
  };
  const Case cases[] = {{{}, 3},       {{"/m"}, 0},       {{"/M"}, 0}, {{"/Man"}, 0},
                        {{"-man"}, 0}, {{"/mystery"}, 0}, {{"m"}, 3}};
  for (const Case& c : cases) {
    std::vector<std::string> args{"F.DAT", "/u", "/n", "/q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(joined(args));
    Workspace ws;
    ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q"}).exit_code, 0);
    ws.set_machine(testkit::make_machine({{"rom", {{"vpd", {{"build_level", "2C0199"}}}}}}));
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
  }
}

// --- Console texts, byte for byte.

TEST(Console, BannerThenMissingMode) {
  Workspace ws;
  const RunResult r = ws.tembra({"F.DAT", "/n"});
  EXPECT_EQ(r.exit_code, 1) << r;
  testkit::expect_golden("cli/banner_missing_mode.txt", r.out);
  EXPECT_EQ(r.err, "");
}

TEST(Console, UsageScreenWithoutTheProbeItem) {
  Workspace ws(testkit::make_machine({{"services", {{"eeprom", false}}}}));
  const RunResult r = ws.tembra({"F.DAT"});
  EXPECT_EQ(r.exit_code, 1) << r;
  testkit::expect_golden("cli/usage_without_bootseq.txt", r.out);
  EXPECT_NE(r.out.find("[/Man] [/Ski]\n\n"), std::string::npos) << "the line ends with [/Ski]";
}

TEST(Console, UsageScreenIgnoresQuiet) {
  // The same screen as on the default machine, probe item included.
  Workspace ws;
  const RunResult r = ws.tembra({"/q"});
  EXPECT_EQ(r.exit_code, 1) << r;
  testkit::expect_golden("usage_default_machine.txt", r.out);
  EXPECT_NE(r.out.find("[/Man] [/Ski][/BootSeq ] \n\n"), std::string::npos);
}

TEST(UsageScreen, ProbesTheEepromThenWaitsForAKeyAndTouchesNothingElse) {
  for (const bool eeprom : {true, false}) {
    SCOPED_TRACE(eeprom ? "EEPROM service" : "no EEPROM service");
    Workspace ws(testkit::make_machine({{"services", {{"eeprom", eeprom}}}}));
    const RunResult r = ws.tembra({"A", "B", "C", "D", "E", "F", "G"}, "k");
    EXPECT_EQ(r.exit_code, 1) << r;
    const Json after = ws.machine();
    const auto events = testkit::trace(after);
    ASSERT_EQ(events.size(), 2u) << after["trace"].dump();
    const Json& probe = events[0];
    EXPECT_EQ(probe["int"], "15");
    EXPECT_EQ(probe["in"]["ax"], "d202");
    EXPECT_EQ(probe["in"]["bx"], "0000");
    EXPECT_EQ(probe["in"]["cx"], "0002");
    const auto es = std::stoul(probe["in"]["es"].get<std::string>(), nullptr, 16);
    const auto di = std::stoul(probe["in"]["di"].get<std::string>(), nullptr, 16);
    EXPECT_GT(es * 16 + di, 0xFFFFu) << "the probe's buffer lives at a true far address";
    EXPECT_EQ(probe["out"]["ax"].get<std::string>().substr(0, 2), eeprom ? "00" : "86");
    EXPECT_EQ(events[1], (Json{{"key", true}}));
    EXPECT_EQ(after["chipset_1031"], "0x40") << "the chipset bit is not touched";
    EXPECT_EQ(r.out.find("[/BootSeq ] ") != std::string::npos, eeprom);
    EXPECT_EQ(testkit::cmos(after), testkit::cmos(testkit::make_machine()));
  }
}

// --- "/newpap" in an update: its value must be a password as typed, or the command line is refused
// before the machine is touched, whatever /q says. A capture takes it only as "no restart".

TEST(NewPap, ValuesAreCheckedBeforeTheMachineIsTouched) {
  const std::string refused = kBanner +
                              "/NEWPAP must be followed by the new password: 1 to 7 scan codes in hex, two "
                              "digits each, none of them 00 or F0.\n";
  struct Case {
    std::vector<std::string> options;
    std::optional<std::vector<std::uint8_t>> installed;  // the scan codes installed; none: refused
  };
  using Codes = std::vector<std::uint8_t>;
  const Case cases[] = {
      {{"/u", "/newpap", "10"}, Codes{0x10}},
      {{"/u", "/newpap", "1E1f20"}, Codes{0x1E, 0x1F, 0x20}},
      {{"/u", "/newpap", "10111213141516"}, Codes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}},
      {{"/u", "/newpap", "0f"}, Codes{0x0F}},
      {{"/u", "/newpap"}, std::nullopt},                      // no value
      {{"/u", "/newpap", "/q", "/n"}, std::nullopt},          // "/q" would decode to BAh
      {{"/u", "/newpap", "-n"}, std::nullopt},                // an option, dash form
      {{"/u", "/q", "/newpap", "/newpap"}, std::nullopt},     // refused under /q too
      {{"/u", "/newpap", ""}, std::nullopt},                  // empty
      {{"/u", "/newpap", "F011"}, std::nullopt},              // F0h encodes to 00h, which ends it
      {{"/u", "/newpap", "1f0"}, std::nullopt},               // odd: "f0" would not be its second code
      {{"/u", "/newpap", "0010"}, std::nullopt},              // 00h ends it before it begins
      {{"/u", "/newpap", "1000"}, std::nullopt},              // ... or anywhere
      {{"/u", "/newpap", "101"}, std::nullopt},               // half a scan code
      {{"/u", "/newpap", "1011121314151617"}, std::nullopt},  // 8 scan codes
      {{"/u", "/newpap", "10g1"}, std::nullopt},              // not hex
      {{"/u", "/newpap", "10 11"}, std::nullopt},
      {{"/u", "/newpap", "101112", "/newpap", "f0"}, std::nullopt},  // every one counts
      {{"/c", "/newpap", "/u"}, std::nullopt},                       // update wins: "/u" is its value
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"F.DAT"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (testkit::dos_build() && !testkit::dos_can_carry(args)) continue;
    SCOPED_TRACE(joined(args));
    Workspace ws;
    ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q"}).exit_code, 0);
    const std::string before = testkit::read_text(ws.machine_path());
    const RunResult r = ws.tembra(args, "k");
    if (!c.installed) {
      EXPECT_EQ(r.exit_code, 1) << r;
      EXPECT_EQ(r.out, refused) << r;
      EXPECT_EQ(r.err, "") << r;
      EXPECT_EQ(testkit::read_text(ws.machine_path()), before) << "the machine was touched";
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r;
    Json expected = testkit::make_machine();
    testkit::set_password(expected, *c.installed);
    const Bytes cmos = testkit::cmos(ws.machine()), want = testkit::cmos(expected);
    EXPECT_EQ(Bytes(cmos.begin() + 0xB8, cmos.begin() + 0xBF),
              Bytes(want.begin() + 0xB8, want.begin() + 0xBF));
  }
}

TEST(NewPap, IsOnlyNoRestartInACapture) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  const Case cases[] = {
      {{"F.DAT", "/c", "/newpap"}, false},           // last: no value, and none needed
      {{"F.DAT", "/q", "/c", "/newpapers"}, false},  // whatever /q says
      {{"F.DAT", "/newpap", "F011", "/c"}, false},   // a value is not looked at
      {{"F.DAT", "/newpap"}, false},                 // no mode: the missing mode is said later
      {{"F.DAT", "/u", "/newpa"}, false},            // six characters are not the option
      {{"F.DAT", "-u", "/NEWPAP"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    testkit::TempDir dir;
    const RunResult r = testkit::tembra(
        c.args, {.env = {{"TEMBRA_MACHINE", dir.file("absent.json").string()}}, .cwd = dir.path()});
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 1) << r;
      EXPECT_EQ(r.err, "") << r;
    } else {
      EXPECT_EQ(r.exit_code, 2) << "the run went on to open the (missing) machine\n" << r;
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing may be created";
  }
}

// --- The data file cannot be opened.

TEST(OpenFailures, ReadingAMissingFile) {
  Workspace ws;
  const RunResult r = ws.tembra({"F.DAT", "/u"});
  EXPECT_EQ(r.exit_code, 4) << r;
  testkit::expect_golden("cli/open_for_reading_failed.txt", r.out);
}

TEST(OpenFailures, WritingIntoAMissingFolder) {
  Workspace ws;
  const RunResult r = ws.tembra({"nodir/F.DAT", "/c"});
  EXPECT_EQ(r.exit_code, 4) << r;
  testkit::expect_golden("cli/open_for_writing_failed.txt", r.out);
  EXPECT_FALSE(fs::exists(ws.file("nodir")));
}

TEST(OpenFailures, AFolderIsNoDataFileAndQuietSilencesTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"D", "/c"}, kBanner + "\nCould not open File :  D for writing.\n"},
      {{"D", "/u"}, kBanner + "\nCould not open File :  D  for reading. \n"},
      {{"D", "/c", "/q"}, ""},
      {{"F.DAT", "/u", "/q"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Workspace ws;
    fs::create_directory(ws.file("D"));
    const RunResult r = ws.tembra(c.args);
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_EQ(r.out, c.out) << r;
    EXPECT_TRUE(fs::is_empty(ws.file("D")));
    // The failure comes after the CMOS is untouched and leaves the chipset bit clear.
    EXPECT_TRUE(testkit::int_calls(ws.machine(), "15").empty());
    EXPECT_EQ(ws.machine()["chipset_1031"], "0x00");
  }
}

// --- The CMOS byte service refused: exit 2 with its message, even when quiet.

TEST(CmosRefusal, EndsTheCaptureWithExitTwoEvenWhenQuiet) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    Workspace ws(testkit::make_machine({{"services", {{"cmos", false}}}}));
    testkit::write_file(ws.file("OLD.DAT"), std::string_view("an earlier capture"));
    std::vector<std::string> args{"OLD.DAT", "/c"};
    if (quiet) args.push_back("/q");
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, (quiet ? "" : kBanner) + "\nThis program only supports Desktop machines.\n") << r;
    EXPECT_EQ(testkit::read_text(ws.file("OLD.DAT")), "an earlier capture")
        << "no partial capture replaces it";
    // The first CMOS read was the last BIOS call.
    const auto calls = testkit::int_calls(ws.machine(), "15");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["in"]["ax"], "ca00");
    EXPECT_EQ(calls[0]["in"]["bx"], "0010");
    EXPECT_EQ(ws.machine()["chipset_1031"], "0x00");
    // Nothing but the old file and the machine's own files is left in the folder.
    for (const auto& entry : fs::directory_iterator(ws.dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "OLD.DAT" || name.starts_with("machine.json")) << name;
    }
  }
}

// --- The chipset bit at port 1031h: cleared at the start, set again only by a successful end.

TEST(ChipsetBit, ClearedForTheRunAndSetAgainOnlyOnSuccess) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* initial;
    std::vector<std::string> written;  // the values written to port 1031h, in order
    int exit_code;
  };
  const Case cases[] = {
      {"capture", {"F.DAT", "/c"}, "0x40", {"00", "40"}, 0},
      {"capture keeps the other bits", {"F.DAT", "/c"}, "0xff", {"bf", "ff"}, 0},
      {"capture sets a bit that was clear", {"F.DAT", "/c"}, "0x81", {"81", "c1"}, 0},
      {"missing mode leaves it clear", {"F.DAT", "/q"}, "0xff", {"bf"}, 1},
      {"open failure leaves it clear", {"F.DAT", "/u"}, "0x40", {"00"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(testkit::make_machine({{"chipset_1031", c.initial}}));
    const RunResult r = ws.tembra(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
    const Json after = ws.machine();
    std::vector<std::string> written;
    for (const Json& e : testkit::port_writes(after, "1031")) written.push_back(e["value"]);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(after["chipset_1031"], "0x" + c.written.back());
    // The first thing the run does at the machine's boundary is read the chipset byte.
    EXPECT_EQ(testkit::trace(after).front(),
              (Json{{"in", "1031"}, {"value", std::string(c.initial).substr(2)}}));
  }
}

}  // namespace
