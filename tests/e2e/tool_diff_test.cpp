// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool diff: what differs between two data files, or what an update with a data file would
// change on a machine. Exit 0 when equal, 1 when they differ; the password never shown; the CMOS
// map only on a terminal (or when asked for).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

Bytes captured() {
  return testkit::read_file(testkit::fixture("tool/captured.dat"));
}

Bytes changed(std::function<void(Bytes&)> change) {
  Bytes f = captured();
  change(f);
  update_files::reseal(f);
  return f;
}

// A workspace holding the fixtures: captured.dat, machine-a.json, machine-b.json.
struct Fixtures {
  testkit::Workspace ws;
  Fixtures() {
    for (const char* name : {"captured.dat", "machine-a.json", "machine-b.json"}) {
      fs::copy_file(testkit::fixture(std::string("tool/") + name), ws.file(name));
    }
  }
  void write(const char* name, const Bytes& bytes) const { testkit::write_file(ws.file(name), bytes); }
  RunResult tool(const std::vector<std::string>& args, std::string_view input = {},
                 const testkit::Env& env = {}) const {
    return ws.tool(args, input, env);
  }
};

struct DiffCase {
  const char* name;
  std::function<Bytes()> other;   // written as other.dat; null: no other file
  std::vector<std::string> args;  // after "diff"
  int code;
};

void PrintTo(const DiffCase& c, std::ostream* os) {
  *os << c.name;
}

const DiffCase kDiffs[] = {
    {"SameFile", nullptr, {"captured.dat", "captured.dat"}, 0},
    // The fixture was captured on machine-a: an update would change nothing there.
    {"FileOnItsOwnMachine", nullptr, {"captured.dat", "--machine", "machine-a.json"}, 0},
    // machine-b: another level, a password, EBDA and two CMOS bytes of its own.
    // An update that would not complete is trouble, whatever the comparison finds.
    {"FileOnAnotherMachine", nullptr, {"captured.dat", "--machine", "machine-b.json"}, 2},
    {"WrongPasswordOnAnotherMachine",
     nullptr,
     {"captured.dat", "--machine", "machine-b.json", "--pap", "101113"},
     2},
    {"OneCmosField",
     [] { return changed([](Bytes& f) { f[0x14] = 0x07; }); },
     {"captured.dat", "other.dat"},
     1},
    {"WordsAndUnnamedBytes",
     [] {
       return changed([](Bytes& f) {
         f[0x15] = 0x7F;  // base memory, low byte
         f[0x2E] = 0x03;  // checksum, high byte
         f[0x48] = 0x00;  // a byte of this BIOS build's own
       });
     },
     {"captured.dat", "other.dat"},
     1},
    {"PasswordBytes",
     [] {
       return changed([](Bytes& f) {
         f[0xB8] = 0x11;
         f[0xBC] = 0x22;
       });
     },
     {"captured.dat", "other.dat"},
     1},
    {"BootSequence",
     [] {
       return changed([](Bytes& f) {
         f[277] = 0x80;
         f[281] = 0x01;
       });
     },
     {"captured.dat", "other.dat"},
     1},
    {"BiosLevel", [] { return changed([](Bytes& f) { f[261] = '6'; }); }, {"captured.dat", "other.dat"}, 1},
    // Only the CMOS, the boot sequence and the level count: a damaged section is no difference.
    {"DamagedSectionOnly",
     [] {
       Bytes f = captured();
       f[400] ^= 0xFF;
       return f;
     },
     {"captured.dat", "other.dat"},
     0},
};

class Diff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Diff, ShowsWhatDiffers) {
  const DiffCase& c = GetParam();
  Fixtures fx;
  if (c.other) fx.write("other.dat", c.other());
  std::vector<std::string> args{"diff"};
  args.insert(args.end(), c.args.begin(), c.args.end());

  const RunResult text = fx.tool(args);
  EXPECT_EQ(text.exit_code, c.code) << text;
  if (c.code == 2) {  // the one line names the update's own code
    EXPECT_TRUE(text.err.starts_with("tembra-tool: the update would not complete: tembra captured.dat /u"))
        << text;
  } else {
    EXPECT_EQ(text.err, "") << text;
  }
  EXPECT_EQ(text.out.find("CMOS map"), std::string::npos) << "a map on a pipe";
  testkit::expect_golden(std::string("tool/diff/") + c.name + ".txt", text.out);

  args.push_back("--json");
  const RunResult json = fx.tool(args);
  EXPECT_EQ(json.exit_code, c.code) << json;
  testkit::expect_golden(std::string("tool/diff/") + c.name + ".json", json.out);
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["equal"], c.code == 0);
  for (const Json& e : doc["cmos"]) {
    const bool password = e["address"] == "b8";
    EXPECT_EQ(e["length"], password ? 7 : 1);
    if (password) {
      EXPECT_EQ(e["old"], "**");
      EXPECT_EQ(e["new"], "**");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Diff, ::testing::ValuesIn(kDiffs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiffMachine, IsTheOldSideAndTheFileTheNew) {
  Fixtures fx;
  const Json doc =
      Json::parse(fx.tool({"diff", "captured.dat", "--machine", "machine-b.json", "--json"}).out);
  EXPECT_EQ(doc["old"], (Json{{"kind", "machine"}, {"path", "machine-b.json"}}));
  EXPECT_EQ(doc["new"], (Json{{"kind", "machine"}, {"path", "machine-b.json"}}));
  // machine-b has a password and no --pap is given: the update stops before it writes anything.
  EXPECT_EQ(doc["update"]["exit_code"], 9);
  EXPECT_EQ(doc["cmos"], Json::array());
  EXPECT_EQ(doc["bios_level"], (Json{{"old", "2C0106XEU"}, {"new", "2C0105XEU"}, {"equal", false}}));
}

TEST(DiffMachine, AfterSideIsWhatTheUpdateLeaves) {
  Fixtures fx;
  Json target = testkit::read_machine(fx.ws.file("machine-b.json"));
  target["rom"]["vpd"]["build_level"] = "2C0105XEU";
  fx.ws.set_machine(target);
  const Json doc = Json::parse(
      fx.tool({"diff", "captured.dat", "--machine", "machine.json", "--pap", "101112", "--json"}).out);
  EXPECT_EQ(doc["update"]["exit_code"], 0) << doc;
  EXPECT_EQ(doc["update"]["password"], "removed") << doc;
  EXPECT_EQ(doc.dump().find("101112"), std::string::npos) << doc;
  // machine-b was made with --cmos 14=07: the file writes 03 there.
  bool seen = false;
  for (const Json& e : doc["cmos"]) {
    if (e["address"] == "14") {
      seen = true;
      EXPECT_EQ(e["old"], "07");
      EXPECT_EQ(e["new"], "03");
      EXPECT_EQ(e["field"], "equipment");
    }
  }
  EXPECT_TRUE(seen);
  // plan says the same of the same run, in the same dialect: bare hex, null for no name.
  const Json plan = Json::parse(
      fx.tool({"plan", "--machine", "machine.json", "--json", "--", "captured.dat", "/u", "/pap", "101112"})
          .out);
  Json from_diff = Json::array();
  for (const Json& e : doc["cmos"]) {
    if (e["length"] == 1)
      from_diff.push_back(
          {{"address", e["address"]}, {"field", e["field"]}, {"before", e["old"]}, {"after", e["new"]}});
  }
  EXPECT_EQ(plan["changes"]["cmos"], from_diff);
}

TEST(DiffFiles, SkiLeavesCmos48hOutOfTheComparison) {
  Fixtures fx;
  Bytes other = testkit::read_file(fx.ws.file("captured.dat"));
  other[0x48] ^= 0x01;  // image byte 48h is CMOS 48h
  fx.write("other.dat", other);
  EXPECT_EQ(fx.tool({"diff", "captured.dat", "other.dat"}).exit_code, 1);
  const RunResult r = fx.tool({"diff", "captured.dat", "other.dat", "--ski"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.out.find("CMOS 10h-ffh: same\n"), std::string::npos) << r;
}

TEST(DiffMachine, SkiLeavesCmos48hAsTheUpdateDoes) {
  Fixtures fx;
  Json target = testkit::read_machine(fx.ws.file("machine-b.json"));
  target["rom"]["vpd"]["build_level"] = "2C0105XEU";
  fx.ws.set_machine(target);
  const auto has_48 = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"diff",  "captured.dat", "--machine", "machine.json",
                                  "--pap", "101112",       "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Json doc = Json::parse(fx.tool(args).out);
    EXPECT_EQ(doc["update"]["exit_code"], 0) << doc;
    for (const Json& e : doc["cmos"])
      if (e["address"] == "48") return true;
    return false;
  };
  EXPECT_TRUE(has_48({}));
  EXPECT_FALSE(has_48({"--ski"}));
}

TEST(DiffMachine, AfterTheUpdateFindsNothingLeft) {
  // What diff predicts is what the update does: machine-b less its other level takes the file,
  // and afterwards the two agree.
  Fixtures fx;
  Json target = testkit::read_machine(fx.ws.file("machine-b.json"));
  target["rom"]["vpd"]["build_level"] = "2C0105XEU";
  fx.ws.set_machine(target);
  const RunResult before = fx.tool({"diff", "captured.dat", "--machine", "machine.json", "--pap", "101112"});
  EXPECT_EQ(before.exit_code, 1) << before;
  ASSERT_EQ(fx.ws.tembra({"captured.dat", "/u", "/n", "/q", "/pap", "101112"}).exit_code, 0);
  const RunResult after = fx.tool({"diff", "captured.dat", "--machine", "machine.json"});
  EXPECT_EQ(after.exit_code, 0) << after;
}

// The machine file is never a data file: the update refuses to open it, and so does its rehearsal.
TEST(DiffMachine, ItsOwnFileAsTheDataFileIsRefusedAsTheUpdateRefusesIt) {
  Fixtures fx;
  const Json doc = Json::parse(fx.tool({"diff", "machine.json", "--machine", "machine.json", "--json"}).out);
  const RunResult real = fx.ws.tembra({"machine.json", "/u", "/n"});
  EXPECT_EQ(real.exit_code, 4) << real;
  EXPECT_EQ(doc["update"]["exit_code"], real.exit_code) << doc;
}

TEST(DiffMachine, ThatTheProgramRefusesHasNoLevel) {
  Fixtures fx;
  fx.ws.set_machine(update_files::target_machine(update_files::with_level("2D0105XEU")));
  const RunResult r = fx.tool({"diff", "captured.dat", "--machine", "machine.json"});
  EXPECT_EQ(r.exit_code, 2) << r;
  EXPECT_NE(r.out.find("BIOS level: none (not a supported machine) -> 2C0105XEU\n"), std::string::npos) << r;
  const Json doc = Json::parse(fx.tool({"diff", "captured.dat", "--machine", "machine.json", "--json"}).out);
  EXPECT_EQ(doc["bios_level"]["old"], nullptr);
}

TEST(DiffMap, IsDrawnWhenAskedForAndOnATerminal) {
  Fixtures fx;
  fx.write("other.dat", changed([](Bytes& f) {
             f[0x14] = 0x07;
             f[0xB9] = 0x33;
           }));
  // Off a terminal there is no colour unless asked for: the changed bytes are marked instead.
  const RunResult always = fx.tool({"diff", "captured.dat", "other.dat", "--map", "always"});
  EXPECT_EQ(always.exit_code, 1) << always;
  testkit::expect_golden("tool/diff/map.txt", always.out);
  EXPECT_EQ(always.out.find('\x1b'), std::string::npos);

  // In colour the changed byte and the whole password are in reverse video, and nothing else;
  // --color=always wins over NO_COLOR.
  for (const testkit::Env& env : {testkit::Env{}, testkit::Env{{"NO_COLOR", "1"}}}) {
    const RunResult color =
        fx.tool({"diff", "captured.dat", "other.dat", "--map", "always", "--color=always"}, {}, env);
    EXPECT_EQ(color.exit_code, 1) << color;
    testkit::expect_golden("tool/diff/map_color.txt", color.out);
    EXPECT_NE(color.out.find("\x1b[7m07\x1b[0m"), std::string::npos);
    EXPECT_EQ(std::count(color.out.begin(), color.out.end(), '\x1b'), 2 * 8);
  }

  EXPECT_EQ(fx.tool({"diff", "captured.dat", "other.dat", "--map", "never"}).out,
            fx.tool({"diff", "captured.dat", "other.dat"}).out);
  // Nothing differs in the CMOS: nothing to map.
  EXPECT_EQ(fx.tool({"diff", "captured.dat", "captured.dat", "--map", "always"}).out,
            fx.tool({"diff", "captured.dat", "captured.dat", "--map", "never"}).out);

  // On a terminal the map comes by itself, in colour unless NO_COLOR is set or --color=never is
  // given: script(1) gives the run one.
  const RunResult which = testkit::run("/bin/sh", {"-c", "command -v script"});
  if (which.exit_code != 0) GTEST_SKIP() << "no script(1)";
  const std::string script = which.out.substr(0, which.out.find('\n'));
  const struct {
    const char* prefix;
    const char* options;
    bool color;
  } terminals[] = {
      {"", "", true},
      {"NO_COLOR=1 ", "", false},
      {"NO_COLOR= ", "", true},  // set but empty: as if not set
      {"", " --color never", false},
  };
  for (const auto& t : terminals) {
    SCOPED_TRACE(std::string(t.prefix) + t.options);
    const std::string command = "cd '" + fx.ws.dir().string() + "' && " + t.prefix + "'" +
                                testkit::tool_bin() + "' diff captured.dat other.dat" + t.options;
    const RunResult tty = testkit::run(script, {"-qec", command, "/dev/null"});
    EXPECT_EQ(tty.exit_code, 1) << tty;
    EXPECT_NE(tty.out.find(t.color ? "CMOS map of other.dat (data file), changed bytes highlighted"
                                   : "CMOS map of other.dat (data file), changed bytes marked >"),
              std::string::npos)
        << tty;
    EXPECT_EQ(tty.out.find('\x1b') != std::string::npos, t.color) << tty;
  }
}

TEST(Diff, RefusesInputsItCannotCompare) {
  Fixtures fx;
  fx.write("short.dat", Bytes(308, 0));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"diff", "captured.dat", "short.dat"},
       "tembra-tool: data file short.dat: 308 bytes, too short to hold the 309-byte configuration image\n"},
      {{"diff", "missing.dat", "captured.dat"},
       "tembra-tool: data file missing.dat: cannot open: No such file or directory\n"},
      {{"diff", "captured.dat", "--machine", "missing.json"},
       "tembra-tool: machine file missing.json: cannot open: No such file or directory\n"},
      {{"diff", "captured.dat"},
       "tembra-tool: diff needs a second data file B, or --machine PATH (see tembra-tool diff --help)\n"},
      {{"diff", "captured.dat", "captured.dat", "--machine", "machine-a.json"},
       "tembra-tool: B and --machine cannot be given together (see tembra-tool diff --help)\n"},
      {{"diff", "captured.dat", "captured.dat", "--map", "sometimes"},
       "tembra-tool: --map: expected auto, always or never (see tembra-tool diff --help)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = fx.tool(c.args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, c.err) << r;
  }
}

}  // namespace
