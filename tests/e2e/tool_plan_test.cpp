// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool plan: writes nothing whatever tembra would do, tells the password's fate without a
// byte of it, and plans on the machine tembra would choose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "e2e/update_files.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using update_files::capture_on;
namespace fs = std::filesystem;

// Every file in a folder: its bytes and its mode.
std::map<std::string, std::pair<Bytes, unsigned>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<Bytes, unsigned>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().filename().string()] = {testkit::read_file(e.path()), st.st_mode};
  }
  return out;
}

Json password_machine(std::vector<std::uint8_t> keys) {
  Json doc = testkit::make_machine();
  testkit::set_password(doc, keys);
  return doc;
}

TEST(ToolPlan, WritesNothingWhateverTheRunWouldDo) {
  ASSERT_TRUE(testkit::have_tool());
  const Bytes sound = capture_on(update_files::source_machine());
  Bytes corrupt = sound;
  corrupt[0x40] ^= 1;
  struct Case {
    const char* name;
    Json machine;
    std::vector<std::string> args;
    std::optional<Bytes> file;
    int code;
  };
  const Case cases[] = {
      {"update", testkit::make_machine(), {"f.dat", "/u"}, sound, 0},
      {"update, new password", testkit::make_machine(), {"f.dat", "/u", "/newpap", "1e1f"}, sound, 0},
      {"corrupt file", testkit::make_machine(), {"f.dat", "/u"}, corrupt, 5},
      {"no file", testkit::make_machine(), {"f.dat", "/u"}, std::nullopt, 4},
      {"capture, new file", testkit::make_machine(), {"f.dat", "/c"}, std::nullopt, 0},
      {"capture over a file", testkit::make_machine(), {"f.dat", "/c"}, sound, 0},
      {"usage screen", testkit::make_machine(), {"f.dat"}, sound, 1},
      {"wrong password", password_machine({0x10}), {"f.dat", "/u", "/pap", "11"}, sound, 9},
      {"SMI off", testkit::make_machine({{"services", {{"smi", false}}}}), {"f.dat", "/u"}, sound, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Workspace ws(c.machine);
    if (c.file) testkit::write_file(ws.file("f.dat"), *c.file);
    const auto before = snapshot(ws.dir());
    std::vector<std::string> args{"plan", "--machine", ws.machine_path().string(), "--"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const bool json : {false, true}) {
      std::vector<std::string> a = args;
      if (json) a.insert(a.begin() + 1, "--json");
      const auto r = ws.tool(a);
      EXPECT_EQ(r.exit_code, c.code) << r;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(snapshot(ws.dir()), before);
      if (json) {
        EXPECT_EQ(Json::parse(r.out)["exit_code"], c.code);
      }
    }
  }
}

TEST(ToolPlan, PlansOnTheDefaultMachineWithoutCreatingIt) {
  ASSERT_TRUE(testkit::have_tool());
  testkit::TempDir dir;
  const auto r = testkit::tool({"plan", "--json", "--", "f.dat", "/c"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r;
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["machine"], testkit::sandbox_default_machine().string());
  EXPECT_EQ(doc["capture"]["file"], "f.dat");
  EXPECT_FALSE(fs::exists(testkit::sandbox_default_machine()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ToolPlan, OwnUsageErrorsAndUnreadableMachinesAreOneLineAndExit2) {
  ASSERT_TRUE(testkit::have_tool());
  testkit::TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plan", "--machine", (dir.path() / "none.json").string(), "--", "f.dat", "/u"},
           {"plan", "--frobnicate", "--", "f.dat", "/u"}}) {
    const auto r = testkit::tool(args, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// The password's fate in all four directions, in text and JSON, with none of its bytes shown:
// neither the scan codes given nor their encoding as CMOS B8h-BEh hold it.
TEST(ToolPlan, TellsThePasswordTransitionWithoutItsBytes) {
  ASSERT_TRUE(testkit::have_tool());
  const std::vector<std::uint8_t> keys_a{0x10, 0x11, 0x12}, keys_b{0x1e, 0x1f};
  const Json none = testkit::make_machine();
  const Json with_a = password_machine(keys_a);
  const Json with_b = password_machine(keys_b);
  const Bytes file_none = capture_on(none);
  const Bytes file_b = capture_on(with_b, {"/pap", "1e1f"});
  struct Case {
    const char* expected;
    Json machine;
    Bytes file;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"unchanged", none, file_none, {}},
      {"unchanged", with_a, file_b, {"/pap", "101112", "/newpap", "101112"}},
      {"installed", none, file_b, {}},
      {"installed", none, file_none, {"/newpap", "1e1f"}},
      {"removed", with_a, file_none, {"/pap", "101112"}},
      {"replaced", with_a, file_b, {"/pap", "101112"}},
      {"replaced", with_a, file_none, {"/pap", "101112", "/newpap", "1e1f"}},
  };
  std::vector<std::string> secrets{"101112", "1e1f", "1E1F"};
  for (const Json* m : {&with_a, &with_b}) {
    const Bytes c = testkit::cmos(*m);
    const std::string enc = testkit::to_hex(std::span(c).subspan(0xB8, 7));
    for (std::size_t n = 4; n <= enc.size(); n += 2) secrets.push_back(enc.substr(0, n));
    std::string upper = enc;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    secrets.push_back(upper.substr(0, 4));
  }
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& o : c.options) shown += " " + o;
    SCOPED_TRACE(std::string(c.expected) + ":" + shown);
    testkit::Workspace ws(c.machine);
    testkit::write_file(ws.file("f.dat"), c.file);
    std::vector<std::string> args{"plan", "--", "f.dat", "/u"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto text = ws.tool(args);
    EXPECT_EQ(text.exit_code, 0) << text;
    EXPECT_NE(text.out.find(std::string("\nPassword: ") + c.expected + "\n"), std::string::npos) << text.out;
    args.insert(args.begin() + 1, "--json");
    const auto json = ws.tool(args);
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc["password"], c.expected);
    for (const auto& ch : doc["changes"]["cmos"]) {
      const std::string a = ch["address"];
      EXPECT_FALSE(a >= "b8" && a <= "be") << a;
    }
    for (const std::string& s : secrets) {
      EXPECT_EQ(text.out.find(s), std::string::npos) << s;
      EXPECT_EQ(json.out.find(s), std::string::npos) << s;
    }
  }
}

// A data file that is the machine's own file, its lock or one of its staged saves is refused by
// the real run; the plan must say the same and leave every file as it was.
TEST(ToolPlan, AgreesWithTheRunOnTheMachinesOwnFiles) {
  ASSERT_TRUE(testkit::have_tool());
  struct Case {
    const char* name;
    std::string (*file)(const fs::path& machine);
  };
  // Named from the workspace, where both runs start: a name beginning with / is an option.
  const Case cases[] = {
      {"the machine file", [](const fs::path& m) { return m.filename().string(); }},
      {"its lock", [](const fs::path& m) { return m.filename().string() + ".lock"; }},
      {"a staged save", [](const fs::path& m) { return "." + m.filename().string() + ".a1B2c3"; }},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"/c", "/u"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      testkit::Workspace ws(testkit::make_machine());
      const std::string file = c.file(ws.machine_path());
      const auto before = snapshot(ws.dir());
      const auto plan = ws.tool({"plan", "--json", "--", file, mode});
      EXPECT_EQ(snapshot(ws.dir()), before);
      const auto run = ws.tembra({file, mode});
      EXPECT_EQ(run.exit_code, 4) << run;
      EXPECT_EQ(plan.exit_code, run.exit_code) << plan;
      const Json doc = Json::parse(plan.out);
      EXPECT_EQ(doc["exit_code"], run.exit_code);
      EXPECT_EQ(doc["output"], run.out);
      EXPECT_EQ(doc["capture"], nullptr);
    }
  }
}

}  // namespace
