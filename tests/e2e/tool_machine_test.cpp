// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool machine new, show and trace. A machine that `machine new` makes must behave under
// tembra as its options say; `show` and `trace` never give away the password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/pc_cmos.h"
#include "firmware/sim/security_firmware.h"
#include "firmware/sim/sim_machine.h"
#include "testkit/testkit.h"
#include "tools/sections.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

// The expected messages and the folder check below spell out made.json literally, so a change here
// has to be made there too. The name is relative: the tool finds it in the workspace folder it
// runs in.
constexpr const char* kMachine = "made.json";

// Builds the seven-byte password field a machine should hold: the encoded scan codes first, then
// FFh in the places left over. {0x1E} gives one encoded byte and six FFh; seven codes leave no
// filler. The index is not checked, so at most seven codes may be passed.
Bytes encoded_password(std::initializer_list<std::uint8_t> scan) {
  Bytes out(7, 0xFF);
  std::size_t k = 0;
  for (std::uint8_t s : scan) out[k++] = firmware::sim::encode_scan_code(s);
  return out;
}

// Takes count bytes of the machine's CMOS from address first, so (0xB8, 7) gives B8h to BEh. The
// range must lie inside the CMOS, as nothing here checks it.
Bytes cmos_range(const Json& doc, unsigned first, unsigned count) {
  const Bytes c = testkit::cmos(doc);
  return Bytes(c.begin() + first, c.begin() + first + count);
}

// Computes the checksum afresh from the CMOS bytes as they stand, whatever the machine has stored.
// Comparing it with stored_sum() shows whether the tool brought the stored value up to date. The
// fixed-size span needs testkit::cmos() to give at least 256 bytes.
std::uint16_t standard_sum(const Json& doc) {
  const Bytes c = testkit::cmos(doc);
  return firmware::pc_cmos::checksum(std::span<const std::uint8_t, 256>(c.data(), 256));
}

// Reads the checksum the machine itself holds, high byte first: 12h at 2Eh and 34h at 2Fh read as
// 1234h.
std::uint16_t stored_sum(const Json& doc) {
  const Bytes c = testkit::cmos(doc);
  return static_cast<std::uint16_t>((c[0x2E] << 8) | c[0x2F]);
}

// The captured file's section of one kind.
tool::SectionRead section(const Bytes& file, layout::Section which) {
  // The section's enum value serves as its index, so this relies on read_layout() listing the
  // sections in enum order. The check is an EXPECT because gtest's ASSERT macros cannot be used in
  // a function that returns a value; when the section is missing, at() then throws and the test
  // fails instead of reading past the end.
  const auto lay = tool::read_layout(file);
  EXPECT_GT(lay.sections.size(), static_cast<std::size_t>(which));
  return lay.sections.at(which);
}

// --- machine new: the options, and what tembra then finds on the machine

struct NewCase {
  // Becomes the last part of the gtest test name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> options;                          // after "machine new made.json"
  // A null function skips this check; the machine must still be made and must still parse.
  std::function<void(const Json&)> file;                     // the machine file made
  // An empty list means that tembra is not run at all, and then code and then below play no part.
  std::vector<std::string> run;                              // a run of tembra on it ("" when none)
  int code;                                                  // its exit code
  // May be null when the exit code says enough. The data is empty when the run left no x.dat, so a
  // function that indexes into it belongs to a case whose run writes the file.
  std::function<void(const RunResult&, const Bytes&)> then;  // its output and the data file written
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of NewCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const NewCase& c, std::ostream* os) {
  *os << c.name;
}

// The file name must stay x.dat, which is what the test body reads back after the run. The list is
// copied into the table below during static initialisation, so it has to be defined before the
// table.
const std::vector<std::string> kCapture{"x.dat", "/c"};

// Each row pairs options with what must follow from them twice over: in the JSON that the tool
// writes, and in what tembra does on that machine. An option that only altered the file without
// reaching tembra's behaviour would pass the first half and fail the second.
const NewCase kNew[] = {
    {"DefaultDesktop",
     {},
     [](const Json& m) {
       // The comparison goes part by part, against the profile the simulator builds in, so that a
       // change in that profile is followed here without new literals. The EBDA size is the
       // exception and is pinned to 1 KB.
       const Json def = firmware::sim::default_machine();
       EXPECT_EQ(testkit::cmos(m), testkit::cmos(def));
       EXPECT_EQ(m["rom"], def["rom"]);
       EXPECT_EQ(m["services"], def["services"]);
       EXPECT_EQ(m["firmware"], def["firmware"]);
       EXPECT_EQ(m["ebda_kb"], 1);
     },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) {
       // The capture has to equal the stored fixture in each byte, which ties the default options
       // to the file the inspect tests start from.
       EXPECT_EQ(f, testkit::read_file(testkit::fixture("tool/captured.dat"))) << "not the fixture's desktop";
     }},
    {"Level",
     {"--level", "2C0106XEU"},
     [](const Json& m) { EXPECT_EQ(m["rom"]["vpd"]["build_level"], "2C0106XEU"); },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) {
       // The level follows the 256-byte CMOS image: nine characters at 256 to 264 and a zero byte
       // at 265. The length 10 is given to the string because a plain literal would end before
       // that zero.
       EXPECT_EQ(std::string(f.begin() + 256, f.begin() + 266), std::string("2C0106XEU\0", 10));
     }},
    {"LevelOfAnotherBuild",
     {"--level", "2D0105XEU"},
     nullptr,
     kCapture,
     2,
     [](const RunResult& r, const Bytes&) {
       // machine new accepts this level, since it has nine characters; the refusal comes from
       // tembra, which exits with 2 because the level does not begin with 2C.
       EXPECT_NE(r.out.find("This program only supports machines with BIOS build 2C."), std::string::npos)
           << r;
     }},
    {"PasswordRequired",
     {"--password", "101112"},
     [](const Json& m) {
       // The password is stored in encoded form, three bytes and four FFh here, and the stored
       // checksum must still agree with the bytes. The run below gives no /pap, hence exit code 9.
       EXPECT_EQ(cmos_range(m, 0xB8, 7), encoded_password({0x10, 0x11, 0x12}));
       EXPECT_EQ(stored_sum(m), standard_sum(m));
     },
     kCapture,
     9,
     [](const RunResult& r, const Bytes&) { EXPECT_NE(r.out.find("Password required"), std::string::npos); }},
    {"PasswordAccepted",
     {"--password", "101112"},
     nullptr,
     {"x.dat", "/c", "/pap", "101112"},
     0,
     [](const RunResult&, const Bytes& f) {
       // The data file begins with the CMOS image, so a CMOS address is also an offset in the
       // file. The end 0xBF is exclusive: the seven bytes are B8h to BEh, still in their encoded
       // form.
       EXPECT_EQ(Bytes(f.begin() + 0xB8, f.begin() + 0xBF), encoded_password({0x10, 0x11, 0x12}));
     }},
    {"PasswordInUpperCaseIsTheSame",
     {"--password", "1E1F20"},
     [](const Json& m) {
       // The option is typed as 1E1F20 and tembra is given 1e1f20; both must come to the same
       // three scan codes, or the capture would end with 9.
       EXPECT_EQ(cmos_range(m, 0xB8, 7), encoded_password({0x1E, 0x1F, 0x20}));
     },
     {"x.dat", "/c", "/pap", "1e1f20"},
     0,
     nullptr},
    {"PasswordRejected", {"--password", "101112"}, nullptr, {"x.dat", "/c", "/pap", "101113"}, 9, nullptr},
    {"SevenKeyPassword",
     {"--password", "10111213141516"},
     [](const Json& m) {
       // Seven codes are the longest password: they fill the field, with no FFh left at its end.
       EXPECT_EQ(cmos_range(m, 0xB8, 7), encoded_password({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));
     },
     {"x.dat", "/c", "/pap", "10111213141516"},
     0,
     nullptr},
    {"Ebda",
     {"--ebda-kb", "4"},
     [](const Json& m) {
       EXPECT_EQ(m["ebda_kb"], 4);
       // The EBDA is taken out of the 640 KB of base memory, so 640 - 4 leaves 636. The section
       // captured below is then 4 * 1024 bytes, which is 1000h.
       EXPECT_EQ(m["memory_kb"], 636);
     },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) { EXPECT_EQ(section(f, layout::kEBDA).length, 0x1000); }},
    {"NoEbda",
     {"--ebda-kb", "0"},
     [](const Json& m) { EXPECT_EQ(m["memory_kb"], 640); },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) { EXPECT_EQ(section(f, layout::kEBDA).length, 0); }},
    {"EbdaServiceOff",
     {"--no-ebda"},
     [](const Json& m) { EXPECT_EQ(m["services"]["ebda"], false); },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) { EXPECT_EQ(section(f, layout::kEBDA).length, 0); }},
    {"EnhancedSecurity",
     {"--enhanced-security"},
     [](const Json& m) { EXPECT_EQ(m["firmware"]["enhanced_security"], true); },
     kCapture,
     0,
     [](const RunResult& r, const Bytes& f) {
       // Enhanced security does not stop a capture: tembra says so and still exits with 0. The VPD
       // section comes out empty although the options did not turn the VPD service off.
       EXPECT_NE(r.out.find("This system has enhanced security installed."), std::string::npos) << r;
       EXPECT_EQ(section(f, layout::kVPD).length, 0);
     }},
    {"VpdServiceOff",
     {"--no-vpd"},
     [](const Json& m) { EXPECT_EQ(m["services"]["vpd"], false); },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) { EXPECT_EQ(section(f, layout::kVPD).length, 0); }},
    {"CmosServiceOff",
     {"--no-cmos"},
     [](const Json& m) { EXPECT_EQ(m["services"]["cmos"], false); },
     kCapture,
     2,
     [](const RunResult& r, const Bytes&) {
       // The machine is made without complaint; it is tembra that turns it down, with exit code 2,
       // when the CMOS service does not answer.
       EXPECT_NE(r.out.find("This program only supports Desktop machines."), std::string::npos) << r;
     }},
    // The usage screen offers "[/BootSeq ]" only when the EEPROM read service answers.
    {"EepromServiceOn",
     {},
     nullptr,
     {"x.dat"},
     1,
     [](const RunResult& r, const Bytes&) { EXPECT_NE(r.out.find("[/BootSeq ]"), std::string::npos) << r; }},
    {"EepromServiceOff",
     {"--no-eeprom"},
     [](const Json& m) { EXPECT_EQ(m["services"]["eeprom"], false); },
     {"x.dat"},
     1,
     [](const RunResult& r, const Bytes&) { EXPECT_EQ(r.out.find("[/BootSeq ]"), std::string::npos) << r; }},
    // Without an SMI handler the password query goes unanswered, which reads as "installed".
    {"SmiOff",
     {"--no-smi"},
     [](const Json& m) { EXPECT_EQ(m["services"]["smi"], false); },
     kCapture,
     9,
     nullptr},
    {"CmosByte",
     {"--cmos", "14=07"},
     [](const Json& m) {
       // 14h is one of the summed bytes, so the stored checksum has to move with it. The last of
       // the three checks shows that the sum really differs from the default machine's; were 07h
       // already the default value, the other two would pass without proving anything.
       EXPECT_EQ(testkit::cmos_byte(m, 0x14), 0x07);
       EXPECT_EQ(stored_sum(m), standard_sum(m)) << "the checksum did not follow";
       EXPECT_NE(stored_sum(m), stored_sum(firmware::sim::default_machine()));
     },
     kCapture,
     0,
     [](const RunResult&, const Bytes& f) { EXPECT_EQ(f[0x14], 0x07); }},
    {"CmosBytesInOtherForms",
     {"--cmos", "0x41=0Ch", "--cmos", "f0=ff"},
     [](const Json& m) {
       // Addresses and values may carry a 0x prefix or an h suffix and are hex either way: 0Ch is
       // 12. The option may also be given more than once.
       EXPECT_EQ(testkit::cmos_byte(m, 0x41), 0x0C);
       EXPECT_EQ(testkit::cmos_byte(m, 0xF0), 0xFF);
       EXPECT_EQ(stored_sum(m), stored_sum(firmware::sim::default_machine()))
           << "41h and F0h are outside the sum";
     },
     {},
     0,
     nullptr},
    {"CmosChecksumGiven",
     {"--cmos", "14=07", "--cmos", "2f=11"},
     [](const Json& m) {
       // A checksum byte given by hand is kept, even though 14h changes the sum in the same
       // command. 2Eh is expected to hold the default machine's byte.
       EXPECT_EQ(testkit::cmos_byte(m, 0x2F), 0x11);
       EXPECT_EQ(testkit::cmos_byte(m, 0x2E), testkit::cmos_byte(firmware::sim::default_machine(), 0x2E));
     },
     {},
     0,
     nullptr},
    {"Everything",
     {"--level", "2C0107ABC", "--password", "1e", "--ebda-kb", "2", "--enhanced-security", "--no-vpd",
      "--cmos", "48=00"},
     [](const Json& m) {
       // All the options in one command, to show that none undoes another. The one-key password
       // fills a single byte of its field and leaves six FFh, and the run must be let in with that
       // same key.
       EXPECT_EQ(m["rom"]["vpd"]["build_level"], "2C0107ABC");
       EXPECT_EQ(cmos_range(m, 0xB8, 7), encoded_password({0x1E}));
       EXPECT_EQ(m["ebda_kb"], 2);
       EXPECT_EQ(m["firmware"]["enhanced_security"], true);
       EXPECT_EQ(m["services"]["vpd"], false);
       EXPECT_EQ(testkit::cmos_byte(m, 0x48), 0x00);
     },
     {"x.dat", "/c", "/q", "/pap", "1e"},
     0,
     nullptr},
};

class MachineNew : public ::testing::TestWithParam<NewCase> {};

// Makes the machine, checks its file, then runs tembra on it. The file is read and checked before
// the run, because the run itself writes to the machine file, its trace for one.
TEST_P(MachineNew, MakesAMachineThatBehavesAsAsked) {
  const NewCase& c = GetParam();
  testkit::Workspace ws;
  std::vector<std::string> args{"machine", "new", kMachine};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const RunResult made = ws.tool(args);
  ASSERT_EQ(made.exit_code, 0) << made;
  EXPECT_EQ(made.err, "") << made;
  // rfind() with position 0 finds the text only at the very start, so this is a prefix test; the
  // level that follows depends on the case.
  EXPECT_EQ(made.out.rfind("Made machine made.json: BIOS level ", 0), 0u) << made;

  const Json doc = testkit::read_machine(ws.file(kMachine));
  // parse_machine() is the simulator's own reader, so a file that passes here is one that a run
  // can load. The trace must be an empty list because no run has taken place yet.
  EXPECT_NO_THROW(firmware::sim::parse_machine(doc));
  EXPECT_EQ(doc["trace"], Json::array());
  if (c.file) c.file(doc);

  if (!c.run.empty()) {
    // The workspace has a machine.json of its own. TEMBRA_MACHINE points the run at the machine
    // just made, without which the options under test would not be exercised.
    const RunResult r = ws.tembra(c.run, "k", {{"TEMBRA_MACHINE", ws.file(kMachine).string()}});
    EXPECT_EQ(r.exit_code, c.code) << r;
    // A refused capture need not leave a data file, so a missing one is passed on as empty data
    // instead of failing the read.
    const Bytes data = fs::exists(ws.file("x.dat")) ? testkit::read_file(ws.file("x.dat")) : Bytes{};
    if (c.then) c.then(r, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, MachineNew, ::testing::ValuesIn(kNew),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MachineNewFile, IsNeverReplacedWithoutForce) {
  testkit::Workspace ws;
  // The level differs from the default on purpose. The second command gives no level, so had it
  // replaced the file, the build level would have gone from 2C0106XEU back to 2C0105XEU and the
  // byte comparison would fail.
  ASSERT_EQ(ws.tool({"machine", "new", kMachine, "--level", "2C0106XEU"}).exit_code, 0);
  const Bytes first = testkit::read_file(ws.file(kMachine));

  const RunResult again = ws.tool({"machine", "new", kMachine});
  EXPECT_EQ(again.exit_code, 2) << again;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tembra-tool: machine file made.json: exists already (--force replaces it)\n");
  EXPECT_EQ(testkit::read_file(ws.file(kMachine)), first);

  const RunResult forced = ws.tool({"machine", "new", kMachine, "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced;
  // The default level shows that --force made a new machine from the options of this command and
  // kept nothing of the old one's level.
  EXPECT_EQ(testkit::read_machine(ws.file(kMachine))["rom"]["vpd"]["build_level"], "2C0105XEU");

  // No temporary file is left beside it, whatever the outcome.
  for (const auto& e : fs::directory_iterator(ws.dir())) {
    const std::string name = e.path().filename().string();
    // The machine, the lock file beside it and the workspace's own machine.json are all that may
    // be there. The loop comes last so that it covers a first write, a refusal and a forced
    // replacement together.
    EXPECT_TRUE(name == kMachine || name == "made.json.lock" || name == "machine.json") << name;
  }
}

TEST(MachineNewFile, MakesMissingFolders) {
  testkit::Workspace ws;
  // Two folders are missing on this path, one of them with a blank in its name, so both the
  // nesting and the quoting of names are put to the test.
  const RunResult r = ws.tool({"machine", "new", "lab/room 2/m.json"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(fs::is_regular_file(ws.file("lab/room 2/m.json")));
}

TEST(MachineNewFile, RefusesOptionsItCannotHonour) {
  struct Case {
    std::vector<std::string> options;
    // The beginning of the error line, not necessarily all of it; several rows stop before the
    // part that an earlier row has already spelled out.
    std::string err;
  };
  // The password rows cover an odd number of digits, eight codes where seven is the limit, a digit
  // that is not hex, the two codes ruled out and an empty value. The numbers sit just past their
  // limits: ten characters of level, 256 KB of EBDA and the address 100h. bbh is refused because
  // it lies within the password bytes B8h to BEh.
  const Case cases[] = {
      {{"--password", "10111"},
       "tembra-tool: --password: expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0, "
       "e.g. 101112"},
      {{"--password", "1011121314151617"}, "tembra-tool: --password: expected 1 to 7 scan codes"},
      {{"--password", "10zz"}, "tembra-tool: --password: expected 1 to 7 scan codes"},
      {{"--password", "1000"},
       "tembra-tool: --password: expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0"},
      {{"--password", "10f0"},
       "tembra-tool: --password: expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0"},
      {{"--password", ""}, "tembra-tool: --password: expected 1 to 7 scan codes"},
      {{"--level", "2C0105XEUX"}, "tembra-tool: --level: expected 1 to 9 characters"},
      {{"--level", ""}, "tembra-tool: --level: expected 1 to 9 characters"},
      {{"--ebda-kb", "256"}, "tembra-tool: --ebda-kb: expected a number from 0 to 255"},
      {{"--ebda-kb", "x1"}, "tembra-tool: --ebda-kb: expected a number from 0 to 255"},
      {{"--cmos", "14"}, "tembra-tool: --cmos \"14\": expected ADDRESS=VALUE"},
      {{"--cmos", "100=01"}, "tembra-tool: --cmos address \"100\" is not a hex byte (00-ff)"},
      {{"--cmos", "14=xyz"}, "tembra-tool: --cmos value \"xyz\" is not a hex byte (00-ff)"},
      {{"--cmos", "bb=00"}, "tembra-tool: --cmos bbh: the password bytes are set by --password"},
      {{"--bogus"}, "tembra-tool: unexpected argument \"--bogus\""},
  };
  for (const Case& c : cases) {
    // A new workspace for each case, so that a machine made by mistake in one cannot show up in
    // the next.
    testkit::Workspace ws;
    std::vector<std::string> args{"machine", "new", kMachine};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = ws.tool(args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r;
    // The text above is matched as a prefix, so the newline count is what holds the message to a
    // single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    EXPECT_FALSE(fs::exists(ws.file(kMachine))) << "a machine was made";
  }
}

TEST(MachineNewJson, IsTheNewMachineAsShowGivesIt) {
  testkit::Workspace ws;
  const RunResult made = ws.tool({"machine", "new", kMachine, "--password", "101112", "--json"});
  ASSERT_EQ(made.exit_code, 0) << made;
  Json doc = Json::parse(made.out);
  EXPECT_EQ(doc["command"], "machine new");
  EXPECT_EQ(doc["password_installed"], true);
  Json shown = Json::parse(ws.tool({"machine", "show", kMachine, "--json"}).out);
  // The name of the command is the one difference allowed between the two documents. It is taken
  // out of both, so that any other member that differs, is missing or is extra fails the
  // comparison.
  doc.erase("command");
  shown.erase("command");
  EXPECT_EQ(doc, shown);
}

// --- machine show

TEST(MachineShow, ShowsTheFixtures) {
  testkit::Workspace ws;
  for (const char* name : {"machine-a", "machine-b"}) {
    // The fixtures are copied into the workspace and named without a folder, because the output
    // names the machine file and the golden text must not depend on where the sources lie.
    fs::copy_file(testkit::fixture(std::string("tool/") + name + ".json"),
                  ws.file(std::string(name) + ".json"));
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"machine", "show", std::string(name) + ".json"};
      if (json) args.push_back("--json");
      const RunResult r = ws.tool(args);
      EXPECT_EQ(r.exit_code, 0) << r;
      EXPECT_EQ(r.err, "") << r;
      testkit::expect_golden(std::string("tool/machine/show_") + name + (json ? ".json" : ".txt"), r.out);
    }
  }
}

TEST(MachineShow, SaysWhyTheProgramRefusesAMachine) {
  struct Case {
    // Laid over the default test machine by make_machine(), so a case states just what differs
    // from it.
    Json patch;
    std::string line;
  };
  for (const Case& c :
       {Case{{{"rom", {{"vpd", {{"build_level", "2D0105XEU"}}}}}},
             "  BIOS level          none: the VPD record names \"2D0105XEU\", not build 2C; tembra refuses "
             "this machine\n"},
        Case{{{"rom", {{"vpd", nullptr}}}},
             "  BIOS level          none: the ROM has no VPD record; tembra refuses this machine\n"}}) {
    testkit::Workspace ws(testkit::make_machine(c.patch));
    const RunResult r = ws.tool({"machine", "show", "machine.json"});
    // That tembra would refuse the machine is something show reports, not a failure of show
    // itself, so the exit code stays 0.
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r;
    EXPECT_EQ(Json::parse(ws.tool({"machine", "show", "machine.json", "--json"}).out)["bios_level"], nullptr);
  }
}

TEST(MachineShow, NeverShowsThePassword) {
  // Two machines alike but for their passwords, of the same length: shown alike.
  testkit::Workspace ws;
  ASSERT_EQ(ws.tool({"machine", "new", "one.json", "--password", "101112"}).exit_code, 0);
  ASSERT_EQ(ws.tool({"machine", "new", "two.json", "--password", "1e1f20"}).exit_code, 0);
  for (const bool json : {false, true}) {
    std::vector<std::string> one{"machine", "show", "one.json"}, two{"machine", "show", "two.json"};
    if (json) {
      one.push_back("--json");
      two.push_back("--json");
    }
    std::string a = ws.tool(one).out, b = ws.tool(two).out;
    // Both names are eight characters long, so one replace() length fits either. The condition
    // looks for one.json first and tries two.json only when that is gone, leaving the position in
    // at. NAME contains neither, so each pass removes one occurrence and the loop ends.
    for (std::string* s : {&a, &b}) {
      // The file names aside.
      for (std::size_t at; (at = s->find("one.json")) != std::string::npos ||
                           (at = s->find("two.json")) != std::string::npos;) {
        s->replace(at, 8, "NAME");
      }
    }
    EXPECT_EQ(a, b);
  }

  // After an update under enhanced security, the EEPROM holds the change packet: its new password
  // (81h-87h), its digests of the new and the old CMOS 10h-FFh (90h-B7h) and the start of its
  // current password (BEh-BFh) are masked.
  testkit::Workspace up;
  ASSERT_EQ(up.tool({"machine", "new", "m.json", "--password", "101112", "--enhanced-security"}).exit_code,
            0);
  const testkit::Env on_m{{"TEMBRA_MACHINE", up.file("m.json").string()}};
  // The capture has to come first, since it writes the x.dat that the update then reads. Both runs
  // need /pap because the machine has a password.
  ASSERT_EQ(up.tembra({"x.dat", "/c", "/q", "/pap", "101112"}, {}, on_m).exit_code, 0);
  ASSERT_EQ(up.tembra({"x.dat", "/u", "/n", "/q", "/pap", "101112"}, {}, on_m).exit_code, 0);
  const Json doc = Json::parse(up.tool({"machine", "show", "m.json", "--json"}).out);
  const Json& bytes = doc["eeprom"]["bytes"];
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // The comparison works in both directions: a secret byte shown in clear fails, and so does a
    // harmless byte that is masked. The ranges come to 7 + 40 + 2 = 49 masked bytes.
    const bool mask = (k >= 0x81 && k <= 0x87) || (k >= 0x90 && k <= 0xB7) || k == 0xBE || k == 0xBF;
    EXPECT_EQ(bytes[k] == "**", mask) << "EEPROM byte " << k;
  }
  EXPECT_EQ(doc["password_installed"], true);
}

// --- machine trace

TEST(MachineTrace, NamesEveryKindOfEvent) {
  // trace: every kind of event; trace_layouts: events as a hand-edited file may hold them, in any
  // layout and member order, members given twice, numbers of every form, escapes, other values.
  for (const std::string name : {"trace", "trace_layouts"}) {
    SCOPED_TRACE(name);
    testkit::Workspace ws;
    fs::copy_file(testkit::fixture("tool/" + name + ".json"), ws.file(name + ".json"));
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"machine", "trace", name + ".json"};
      if (json) args.push_back("--json");
      const RunResult r = ws.tool(args);
      EXPECT_EQ(r.exit_code, 0) << r;
      testkit::expect_golden("tool/machine/" + name + (json ? ".json" : ".txt"), r.out);
    }
  }
}

TEST(MachineTrace, ReadsEventsInTheMachinesOwnLayoutAsTheLibraryReadsThem) {
  // The same events laid out as a run writes them, one compact object per line, which the tool
  // reads at their places rather than through the JSON library: the same lines.
  testkit::Workspace ws;
  Json doc = Json::parse(testkit::read_text(testkit::fixture("tool/trace.json")));
  std::string events;
  // Builds the list by hand, since dump(2) would spread each event over several lines. The first
  // event is preceded by a line break alone and each later one by a comma and a line break, so no
  // comma is left at the end.
  for (const Json& e : doc["trace"]) events += (events.empty() ? "\n    " : ",\n    ") + e.dump();
  doc["trace"] = Json::array();
  std::string text = doc.dump(2);
  // With the trace emptied, dump(2) writes it as this exact text, which marks the place for the
  // events. The assertion matters because replace() throws when it is given the position of a text
  // that was not found.
  const std::string empty = "\"trace\": []";
  ASSERT_NE(text.find(empty), std::string::npos);
  text.replace(text.find(empty), empty.size(), "\"trace\": [" + events + "\n  ]");
  testkit::write_file(ws.file("trace.json"), text);
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"machine", "trace", "trace.json"};
    if (json) args.push_back("--json");
    const RunResult r = ws.tool(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    // The golden files are those of the test above, not a second set, which is what proves that
    // both ways of reading give the same lines. The file must therefore also be called trace.json,
    // as its name is in the heading.
    testkit::expect_golden(std::string("tool/machine/trace") + (json ? ".json" : ".txt"), r.out);
  }
}

TEST(MachineTrace, OfARealRunHasOneLinePerEventAndNoPassword) {
  testkit::Workspace ws;
  Json m = testkit::make_machine();
  const std::uint8_t qwe[] = {0x10, 0x11, 0x12};
  testkit::set_password(m, qwe);
  ws.set_machine(m);
  ASSERT_EQ(ws.tembra({"x.dat", "/c", "/q", "/pap", "101112"}).exit_code, 0);
  // The events are taken from the machine file directly, so the tool's listing is measured against
  // what the run recorded and not against itself.
  const std::vector<Json> events = testkit::trace(ws.machine());
  ASSERT_FALSE(events.empty());

  const RunResult r = ws.tool({"machine", "trace", "machine.json"});
  EXPECT_EQ(r.exit_code, 0) << r;
  std::vector<std::string> lines;
  // Splits the output at its newlines. Text after the last newline would not be counted, so a
  // final line without one makes the count below come out short.
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  // One heading and then one line per event, so event k (from 0) stands in lines[k + 1].
  ASSERT_EQ(lines.size(), events.size() + 1);
  EXPECT_EQ(lines[0],
            "Trace of machine machine.json: " + std::to_string(events.size()) + " events of the last run");
  int password_reads = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].find("unrecognised"), std::string::npos) << lines[k];
    if (lines[k].find("(administrative password)") != std::string::npos) {
      ++password_reads;
      EXPECT_TRUE(lines[k].ends_with("-> **  [interrupts off]")) << lines[k];
    }
  }
  // tembra reads the whole field B8h to BEh, one event per byte, although this password has three
  // keys. The count also makes sure that the masking check in the loop was reached at all.
  EXPECT_EQ(password_reads, 7);
  EXPECT_NE(r.out.find("SMI 05h  check the password, with a password"), std::string::npos);
  EXPECT_NE(r.out.find("SMI 08h  security information request, with a password"), std::string::npos);

  const Json doc = Json::parse(ws.tool({"machine", "trace", "machine.json", "--json"}).out);
  EXPECT_EQ(doc["count"], events.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    // Events are numbered from 1 in the JSON as in the text, while the list itself is indexed from
    // 0.
    EXPECT_EQ(doc["events"][k]["n"], k + 1);
    EXPECT_NE(doc["events"][k]["kind"], "unknown");
    // The line is the event's number, right-aligned, two blanks and the text.
    const std::string& line = lines[k + 1];
    // For a line such as "   7  text", the number starts at 3 and ends at the next blank, and the
    // text starts two places after the double blank that follows it. Searching from the number
    // onward keeps the leading blanks from being taken for that separator.
    const std::size_t number = line.find_first_not_of(' ');
    EXPECT_EQ(line.substr(number, line.find(' ', number) - number), std::to_string(k + 1));
    EXPECT_EQ(line.substr(line.find("  ", number) + 2), doc["events"][k]["text"]);
  }
}

TEST(MachineTrace, OfAMachineNoRunHasReached) {
  testkit::Workspace ws;
  const RunResult r = ws.tool({"machine", "trace", "machine.json"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out,
            "Machine machine.json: the trace is empty: no run of tembra has reached this machine yet\n");
  EXPECT_EQ(Json::parse(ws.tool({"machine", "trace", "machine.json", "--json"}).out)["events"],
            Json::array());
}

TEST(MachineDefault, ShowAndTraceUseTheMachineTembraWouldUse) {
  testkit::Workspace ws;
  // TEMBRA_MACHINE names it.
  for (const char* sub : {"show", "trace"}) {
    SCOPED_TRACE(sub);
    const RunResult chosen = ws.tool({"machine", sub});
    EXPECT_EQ(chosen.exit_code, 0) << chosen;
    // Naming no file must give the same output, heading included, as naming the path of the
    // workspace's machine.
    EXPECT_EQ(chosen.out, ws.tool({"machine", sub, ws.machine_path().string()}).out);
  }
  // Without it, the default machine: its built-in profile until a run creates the file.
  const testkit::Env unset{{"TEMBRA_MACHINE", std::nullopt}};
  const std::string path = testkit::sandbox_default_machine().string();
  const RunResult before = ws.tool({"machine", "show"}, {}, unset);
  EXPECT_EQ(before.exit_code, 0) << before;
  EXPECT_TRUE(before.out.starts_with("Machine " + path + " (built-in default, not created yet)\n")) << before;
  EXPECT_EQ(Json::parse(ws.tool({"machine", "show", "--json"}, {}, unset).out)["machine_builtin"], true);
  EXPECT_EQ(ws.tool({"machine", "trace"}, {}, unset).out,
            "Machine " + path + ": the trace is empty: no run of tembra has reached this machine yet\n");
  // This has to be checked before the tembra run below, which does create the file. From then on
  // show must no longer call the machine built-in.
  EXPECT_FALSE(fs::exists(path)) << "looking at the default machine created it";

  ASSERT_EQ(ws.tembra({"CONFIG1.DAT", "/c", "/q"}, {}, unset).exit_code, 0);
  const RunResult after = ws.tool({"machine", "trace"}, {}, unset);
  EXPECT_EQ(after.exit_code, 0) << after;
  EXPECT_TRUE(after.out.starts_with("Trace of machine " + path + ": ")) << after;
  EXPECT_EQ(Json::parse(ws.tool({"machine", "show", "--json"}, {}, unset).out)["machine_builtin"], false);
}

// --- Machine files that cannot be read: one line, exit 2, for every subcommand that reads one.

TEST(MachineFiles, ThatCannotBeReadEndInOneLine) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    // Compared as a prefix. The row for invalid JSON ends at the colon, since what follows is the
    // JSON parser's own wording.
    std::string err;
  };
  const Case cases[] = {
      {"missing", "", "tembra-tool: machine file m.json: cannot open: No such file or directory\n"},
      {"not json", "{", "tembra-tool: machine file m.json: not valid JSON: "},
      {"no format", "{}", "tembra-tool: machine file m.json: format: missing\n"},
      {"bad hex", "{\"format\": 1, \"eeprom\": \"0g\"}",
       "tembra-tool: machine file m.json: eeprom: not a hex digit: 'g' at position 1\n"},
      {"not an object", "[1]",
       "tembra-tool: machine file m.json: machine file: expected a JSON object, got array\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Workspace ws;
    if (!c.content.empty()) testkit::write_file(ws.file("m.json"), c.content);
    // x.dat is never created here, yet the line expected from check and diff is about the machine
    // file. They must therefore report the machine's fault ahead of the missing data file.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"machine", "show", "m.json"},
                                                 {"machine", "trace", "m.json", "--json"},
                                                 {"check", "x.dat", "--machine", "m.json"},
                                                 {"diff", "x.dat", "--machine", "m.json"}}) {
      const RunResult r = ws.tool(args);
      EXPECT_EQ(r.exit_code, 2) << r;
      EXPECT_EQ(r.out, "") << r;
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    }
    if (!c.content.empty()) {
      EXPECT_EQ(testkit::read_text(ws.file("m.json")), c.content) << "the file was changed";
    }
  }
}

}  // namespace

namespace {

TEST(MachineTrace, TakesEventsOfAnyShape) {
  // The machine file does not check its trace's events: whatever they hold, each is one line.
  Json m = testkit::make_machine();
  // Fourteen elements: numbers where strings are usual, members of the wrong type, members
  // missing, and entries that are not objects at all. The two counts below depend on this number,
  // so an event added here changes both.
  m["trace"] = Json::parse(R"([
    {"int": 21}, {"int": "15"}, {"int": "15", "in": [], "out": 7, "if": "x"},
    {"smi": "x"}, {"smi": {"eax": 5}, "eax": null}, {"in": 1031}, {"out": "zz", "value": 3},
    {"reset": 1}, {"write": null}, [], "text", 42, null, {}
  ])");
  testkit::Workspace ws(m);
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"machine", "trace", "machine.json"};
    if (json) args.push_back("--json");
    const RunResult r = ws.tool(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    if (json) {
      EXPECT_EQ(Json::parse(r.out)["count"], 14);
    } else {
      // One line for each of the 14 events and one for the heading.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 15) << r;
    }
  }
}

}  // namespace
