// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's history: one entry for every run that reached the machine, whatever its end, the
// newest 200 kept, passwords masked; a damaged history is a damaged machine file; a killed run
// leaves it as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "testkit/testkit.h"

namespace {

using testkit::Json;

Json history(const testkit::Workspace& ws) {
  const Json doc = ws.machine();
  return doc.contains("history") ? doc["history"] : Json::array();
}

TEST(MachineHistory, EveryRunThatReachesTheMachineAddsOneMaskedEntry) {
  testkit::Workspace ws;
  struct Run {
    std::vector<std::string> args;
    int code;
    bool restarted;
    std::vector<std::string> shown;
  };
  const Run runs[] = {
      {{"f.dat", "/c", "/pap", "101112"}, 0, false, {"f.dat", "/c", "/pap", "**"}},
      {{"f.dat", "/u", "/PAP", "1011", "/newpap", "1e1f"},
       0,
       false,
       {"f.dat", "/u", "/PAP", "**", "/newpap", "**"}},
      {{"f.dat", "/u", "/pap", "1e1f"}, 0, true, {"f.dat", "/u", "/pap", "**"}},
      {{"none.dat", "/u", "/pap", "1e1f"}, 4, false, {"none.dat", "/u", "/pap", "**"}},
      // The file holds no password: the update above removed the one installed before it.
      {{"f.dat", "/u", "/n"}, 0, false, {"f.dat", "/u", "/n"}},
      // Only what the run takes is shown: a mistyped password option and its value are "**"
      // ("-newpap" is taken, as "no restart"), and so is every argument of a usage screen.
      {{"f.dat", "/c", "-pap", "1e1f20", "-PAP", "1e1f20"},
       0,
       false,
       {"f.dat", "/c", "**", "**", "**", "**"}},
      {{"f.dat", "/c", "/pa", "1e1f20", "-newpap", "1e1f20"},
       0,
       false,
       {"f.dat", "/c", "**", "**", "-newpap", "**"}},
      {{"f.dat", "/c", "/pap=1e1f20", "/q", "stray"}, 0, false, {"f.dat", "/c", "/pap**", "**", "**"}},
      // Names and words cut at 64 bytes.
      {{std::string(70, 'n'), "/c" + std::string(100, 'x')},
       0,
       false,
       {std::string(61, 'n') + "...", "/c" + std::string(59, 'x') + "..."}},
      {{"f.dat"}, 1, false, {"**"}},
      {{"f.dat", "/c", "/q", "/n", "/m", "/s", "/u", "/x"},
       1,
       false,
       {"**", "**", "**", "**", "**", "**", "..."}},
  };
  std::size_t n = 0;
  for (const Run& run : runs) {
    const auto r = ws.tembra(run.args);
    ASSERT_EQ(r.exit_code, run.code) << r;
    const Json h = history(ws);
    ASSERT_EQ(h.size(), ++n);
    const Json& e = h.back();
    EXPECT_TRUE(
        std::regex_match(e["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(e["arguments"], Json(run.shown));
    EXPECT_EQ(e["exit_code"], run.code);
    EXPECT_EQ(e["restarted"], run.restarted);
    EXPECT_EQ(e["events"], testkit::trace(ws.machine()).size());
  }
  // A bad first argument never reaches the machine.
  EXPECT_EQ(ws.tembra({"/x", "/c"}).exit_code, 1);
  EXPECT_EQ(history(ws).size(), n);

  const auto text = ws.tool({"machine", "history"});
  EXPECT_EQ(text.exit_code, 0) << text;
  EXPECT_EQ(text.out.find("101112"), std::string::npos);
  EXPECT_EQ(text.out.find("1e1f"), std::string::npos);
  const Json doc = Json::parse(ws.tool({"machine", "history", "--json"}).out);
  EXPECT_EQ(doc["command"], "machine history");
  EXPECT_EQ(doc["history"], history(ws));
  EXPECT_EQ(Json::parse(ws.tool({"machine", "show", "--json"}).out)["last_run"], history(ws).back());
}

// machine history: one line a run, each field of its entry in its place, the arguments as
// printable shows them; the same whether the file was laid out by hand or by a run.
TEST(MachineHistory, ToolShowsEachRunOnOneLine) {
  Json doc = testkit::make_machine();
  doc["history"] = {{{"events", 248},
                     {"restarted", false},
                     {"exit_code", 0},
                     {"arguments", {"f.dat", "/c"}},
                     {"time", "2026-01-01T00:00:00Z"}},
                    {{"time", "2026-01-02T03:04:05Z"},
                     {"arguments", {"t\u00e9st\x01\"\\.dat", "/u", "**"}},
                     {"exit_code", 255},
                     {"restarted", true},
                     {"events", 123456}}};
  const std::string lines =
      "  2026-01-01T00:00:00Z  exit 0              248 events  tembra f.dat /c\n"
      "  2026-01-02T03:04:05Z  exit 255  restarted  123456 events  tembra t\\xc3\\xa9st\\x01\"\\.dat /u **\n";
  testkit::Workspace ws(doc);
  const auto by_hand = ws.tool({"machine", "history"});
  EXPECT_EQ(by_hand.exit_code, 0) << by_hand;
  EXPECT_EQ(by_hand.out.substr(by_hand.out.find('\n') + 1), lines) << by_hand;
  ASSERT_EQ(ws.tembra({"f.dat", "/c"}).exit_code, 0);
  const auto by_run = ws.tool({"machine", "history"});
  EXPECT_EQ(by_run.exit_code, 0) << by_run;
  EXPECT_EQ(by_run.out.substr(by_run.out.find('\n') + 1, lines.size()), lines) << by_run;
}

TEST(MachineHistory, KeepsTheNewest200) {
  Json doc = testkit::make_machine();
  doc["history"] = Json::array();
  for (int i = 0; i < 200; ++i) {
    doc["history"].push_back({{"time", "2026-01-01T00:00:00Z"},
                              {"arguments", {std::to_string(i)}},
                              {"exit_code", 0},
                              {"restarted", false},
                              {"events", 1}});
  }
  testkit::Workspace ws(doc);
  ASSERT_EQ(ws.tembra({"f.dat", "/c"}).exit_code, 0);
  const Json h = history(ws);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front()["arguments"][0], "1");
  EXPECT_EQ(h.back()["arguments"], Json({"f.dat", "/c"}));
}

// Every entry is bounded, so no run, however long its arguments, can make the machine file too
// large for the runs after it.
TEST(MachineHistory, LongArgumentsNeverGrowTheMachineFileOutOfUse) {
  const std::string longest(131000, 'A');  // near the longest argument the system passes (128 KiB)
  testkit::TempDir dir;
  Json doc = testkit::make_machine();
  const std::size_t fresh = doc.dump().size();
  for (int run = 0; run < 300; ++run) {
    // Taken, ignored, and a usage screen's.
    const std::vector<std::string> args =
        run % 3 == 0   ? std::vector<std::string>{"g.dat", "/c" + longest, longest, longest, longest, longest}
        : run % 3 == 1 ? std::vector<std::string>{"g.dat", "/c", "/pap", longest, "/q" + longest, longest}
                       : std::vector<std::string>(8, longest);
    testkit::InProcessResult r = testkit::run_in_process(doc, args, {}, dir.path());
    ASSERT_EQ(r.exit_code, run % 3 == 2 ? 1 : 0) << run;
    doc = std::move(r.document);
  }
  // 200 entries of at most 7 words of 64 bytes, each byte written as a 6-byte escape at worst.
  EXPECT_LT(doc.dump().size(), fresh + 200u * 7 * 64 * 6);
  testkit::Workspace ws(doc);
  const auto r = ws.tembra({"g.dat", "/c"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(ws.tool({"machine", "history"}).exit_code, 0);
}

TEST(MachineHistory, ADamagedHistoryIsADamagedMachineFile) {
  const Json entry = {{"time", "2026-01-01T00:00:00Z"},
                      {"arguments", Json::array()},
                      {"exit_code", 0},
                      {"restarted", false},
                      {"events", 1}};
  Json no_time = entry;
  no_time.erase("time");
  Json bad_code = entry;
  bad_code["exit_code"] = -1;
  Json bad_arg = entry;
  bad_arg["arguments"] = {1};
  for (const Json& history : {Json("x"), Json({1}), Json({no_time}), Json({bad_code}), Json({bad_arg})}) {
    SCOPED_TRACE(history.dump());
    Json doc = testkit::make_machine();
    doc["history"] = history;
    testkit::Workspace ws(doc);
    const auto before = testkit::read_file(ws.machine_path());
    const auto r = ws.tembra({"f.dat", "/c"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_NE(r.err.find("history"), std::string::npos) << r.err;
    EXPECT_EQ(testkit::read_file(ws.machine_path()), before);
    EXPECT_EQ(ws.tool({"machine", "history"}).exit_code, 2);
  }
}

TEST(MachineHistory, SurvivesAKilledRun) {
  testkit::Workspace ws;
  ASSERT_EQ(ws.tembra({"f.dat", "/c"}).exit_code, 0);
  const auto before = testkit::read_file(ws.machine_path());
  // The usage screen waits for a key on a pipe that stays open; the run is killed there.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[1]);
    ::setenv("TEMBRA_MACHINE", ws.machine_path().c_str(), 1);
    ::execl(testkit::tembra_bin().c_str(), "tembra", "f.dat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::usleep(300 * 1000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(testkit::read_file(ws.machine_path()), before);
  EXPECT_EQ(history(ws).size(), 1u);
}

}  // namespace
