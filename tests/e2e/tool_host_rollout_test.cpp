// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool rollout: one host's update or capture under the machine's lock. The machine file
// ends as tembra's own run leaves it; a second roll-out, also one started at the same time,
// writes nothing; the backup is the machine's first state; a refused roll-out touches nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/update_files.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using update_files::capture_on;
namespace fs = std::filesystem;

const std::vector<std::uint8_t> kPassword{0x13, 0x18, 0x1e};
constexpr const char* kPasswordHex = "13181e";
// The history's clock, so that two runs' machine files can be compared byte for byte.
const testkit::Env kClock{{"SOURCE_DATE_EPOCH", "1700000000"}};

Json with_password(Json doc) {
  testkit::set_password(doc, kPassword);
  return doc;
}

Json report(const testkit::RunResult& r) {
  const Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << r;
  return doc.is_object() ? doc : Json::object();
}

TEST(ToolHostRollout, EndsAsTembrasOwnRunLeavesTheMachine) {
  ASSERT_TRUE(testkit::have_tool());
  const Bytes golden = capture_on(with_password(update_files::source_machine()), {"/pap", kPasswordHex});
  struct Case {
    const char* name;
    Json machine;
    std::vector<std::string> tembra_args, tool_args, capture_args;
  };
  const std::vector<std::string> pap{"/pap", kPasswordHex};
  const Case cases[] = {
      {"plain", testkit::make_machine(), {"g.dat", "/u"}, {}, {}},
      {"password",
       with_password(testkit::make_machine()),
       {"g.dat", "/u", "/pap", kPasswordHex},
       {"--pap", kPasswordHex},
       pap},
      {"no restart, 48h kept",
       testkit::make_machine(),
       {"g.dat", "/u", "/n", "/ski"},
       {"--no-restart", "--ski"},
       {}},
      {"new password",
       testkit::make_machine(),
       {"g.dat", "/u", "/newpap", "2c2d"},
       {"--newpap", "2c2d", "--no-restart"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::Workspace by_tembra(c.machine), by_tool(c.machine);
    testkit::write_file(by_tembra.file("g.dat"), golden);
    testkit::write_file(by_tool.file("g.dat"), golden);
    const auto t = by_tembra.tembra(c.tembra_args, "", kClock);
    std::vector<std::string> args{"rollout", "g.dat", "--json", "--backup-dir", "backup"};
    args.insert(args.end(), c.tool_args.begin(), c.tool_args.end());
    const auto r = by_tool.tool(args, "", kClock);
    ASSERT_EQ(t.exit_code, 0) << t;
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(testkit::read_file(by_tool.machine_path()), testkit::read_file(by_tembra.machine_path()));
    const Json doc = report(r);
    EXPECT_EQ(doc.value("changed", false), true);
    EXPECT_EQ(doc.value("written", false), true);
    EXPECT_EQ(doc.value("output", ""), t.out);
    // The backup is the machine as it was, captured as tembra captures it.
    const Bytes backup = testkit::read_file(by_tool.dir() / doc.value("backup", "none"));
    EXPECT_EQ(backup, capture_on(c.machine, c.capture_args));
    EXPECT_EQ(fs::status(by_tool.dir() / doc.value("backup", "none")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // A capture likewise: the same machine file, and the same data file.
  const Json machine = with_password(update_files::source_machine());
  const testkit::Workspace by_tembra(machine), by_tool(machine);
  const auto t = by_tembra.tembra({"c.dat", "/c", "/pap", kPasswordHex}, "", kClock);
  const auto r = by_tool.tool({"rollout", "c.dat", "--capture", "--pap", kPasswordHex}, "", kClock);
  ASSERT_EQ(t.exit_code, 0) << t;
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(testkit::read_file(by_tool.machine_path()), testkit::read_file(by_tembra.machine_path()));
  EXPECT_EQ(testkit::read_file(by_tool.file("c.dat")), testkit::read_file(by_tembra.file("c.dat")));
}

// Two roll-outs on one machine, one after the other and both at once: the machine is written and
// restarted once, and only that run makes a backup.
TEST(ToolHostRollout, ASecondRollOutWritesNothing) {
  ASSERT_TRUE(testkit::have_tool());
  const Bytes golden = capture_on(update_files::source_machine());
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "one after the other");
    const testkit::Workspace ws;
    testkit::write_file(ws.file("g.dat"), golden);
    const std::string run = "\"$0\" rollout g.dat --json --backup-dir backup";
    const std::string script =
        at_once ? run + " >a.json & " + run + " >b.json & wait" : run + " >a.json; " + run + " >b.json";
    const auto r = testkit::run("/bin/sh", {"-c", script, testkit::tool_bin()}, ws.options());
    ASSERT_EQ(r.exit_code, 0) << r;
    int changed = 0;
    for (const char* name : {"a.json", "b.json"}) {
      const Json doc = Json::parse(testkit::read_file(ws.file(name)), nullptr, false);
      ASSERT_TRUE(doc.is_object()) << name;
      EXPECT_EQ(doc["exit_code"], 0);
      changed += doc["changed"].get<bool>();
      EXPECT_EQ(doc["backup"].is_string(), doc["changed"].get<bool>()) << doc.dump();
      EXPECT_EQ(doc["written"], doc["changed"]) << doc.dump();
    }
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ws.machine()["resets"], 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(ws.file("backup")), fs::directory_iterator()), 1);
  }
}

// What is refused touches nothing: no machine file written, no backup made.
TEST(ToolHostRollout, RefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(testkit::have_tool());
  const Bytes golden = capture_on(with_password(update_files::source_machine()), {"/pap", kPasswordHex});
  struct Case {
    const char* name;
    Json machine;
    std::vector<std::string> args;
    int code;
    const char* says;
    const char* backup_dir = "backup";
  };
  const Json plain = testkit::make_machine();
  const Case cases[] = {
      {"not hex", plain, {"--pap", "qwe"}, 2, "expected 1 to 7 scan codes"},
      {"odd digits", plain, {"--pap", "13181"}, 2, "expected 1 to 7 scan codes"},
      {"eight keys", plain, {"--pap", "1011121314151617"}, 2, "expected 1 to 7 scan codes"},
      {"scan code f0", plain, {"--newpap", "f011"}, 2, "none of them 00 or f0"},
      {"scan code 00", plain, {"--pap", "1000"}, 2, "none of them 00 or f0"},
      {"a password the machine does not have", plain, {"--refuse-password-install"}, 10, ""},
      {"a wrong password", with_password(plain), {"--pap", "101112"}, 9, ""},
      {"a backup folder that is a file", plain, {"--check"}, 2, "not a folder", "g.dat"},
      {"a backup name that leaves the folder", plain, {"--backup-stem", "../g"}, 2, "without /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::Workspace ws(c.machine);
    testkit::write_file(ws.file("g.dat"), golden);
    const Bytes before = testkit::read_file(ws.machine_path());
    std::vector<std::string> args{"rollout", "g.dat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.backup_dir) args.insert(args.end(), {"--backup-dir", c.backup_dir});
    const auto r = ws.tool(args);
    EXPECT_EQ(r.exit_code, c.code) << r;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r;
    EXPECT_EQ(testkit::read_file(ws.machine_path()), before);
    EXPECT_FALSE(fs::exists(ws.file("backup")));
    for (const std::string& word : c.args) {
      if (word.size() <= 3 || word.starts_with("--")) continue;
      EXPECT_EQ(r.out.find(word), std::string::npos) << "a password shows";
      EXPECT_EQ(r.err.find(word), std::string::npos) << "a password shows";
    }
  }
}

// A capture is changed, in check mode and for real alike, exactly when its bytes differ from the
// file's, those derived from the password among them; a link at FILE is written through.
TEST(ToolHostRollout, CaptureChangedOnTheRealBytes) {
  ASSERT_TRUE(testkit::have_tool());
  const Json machine = with_password(update_files::source_machine());
  const Bytes same = capture_on(machine, {"/pap", kPasswordHex});
  Json other_password = update_files::source_machine();
  testkit::set_password(other_password, std::vector<std::uint8_t>{0x2c, 0x2d, 0x2e});
  const Bytes password_only = capture_on(other_password, {"/pap", "2c2d2e"});
  ASSERT_NE(same, password_only);
  for (const auto& [name, held, changed] :
       {std::tuple{"the same bytes", same, false}, std::tuple{"another password", password_only, true}}) {
    SCOPED_TRACE(name);
    const testkit::Workspace ws(machine);
    testkit::write_file(ws.file("target.dat"), held);
    fs::create_symlink("target.dat", ws.file("f.dat"));
    const auto check = ws.tool({"rollout", "f.dat", "--capture", "--pap", kPasswordHex, "--check", "--json"});
    EXPECT_EQ(report(check).value("changed", !changed), changed) << check;
    EXPECT_EQ(testkit::read_file(ws.file("target.dat")), held);
    const auto real = ws.tool({"rollout", "f.dat", "--capture", "--pap", kPasswordHex, "--json"});
    EXPECT_EQ(report(real).value("changed", !changed), changed) << real;
    EXPECT_TRUE(fs::is_symlink(ws.file("f.dat")));
    EXPECT_EQ(testkit::read_file(ws.file("target.dat")), same);
    EXPECT_EQ(real.out.find(kPasswordHex), std::string::npos);
  }
}

// A check reads the machine as plan does: the default machine, not made yet, is its built-in
// profile and stays unmade.
TEST(ToolHostRollout, ACheckMakesNoDefaultMachine) {
  ASSERT_TRUE(testkit::have_tool());
  const testkit::Workspace ws;
  testkit::write_file(ws.file("g.dat"), capture_on(update_files::source_machine()));
  ASSERT_FALSE(fs::exists(testkit::sandbox_default_machine()));
  const auto r = ws.tool({"rollout", "g.dat", "--check", "--json"}, "", {{"TEMBRA_MACHINE", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(report(r).value("changed", false), true) << r;
  EXPECT_FALSE(fs::exists(testkit::sandbox_default_machine()));
}

}  // namespace
