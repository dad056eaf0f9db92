// The README's "Rehearsing a roll-out", run as written: every command of the section in order,
// in one folder, and every output that the section shows after a "$ " prompt compared with what
// the command prints ("..." stands for lines left out). Then what the rehearsal did is checked on
// the machines themselves.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The section's code blocks, in order: commands to run, and commands with the output shown.
struct Step {
  std::string command;
  bool shown = false;                 // a "$ " prompt: its output follows in the README
  std::vector<std::string> expected;  // the lines shown, "..." for lines left out
};

std::vector<Step> rehearsal(const std::string& readme) {
  const auto begin = readme.find("\n## Rehearsing a roll-out\n");
  EXPECT_NE(begin, std::string::npos) << "the README has no rehearsal";
  if (begin == std::string::npos) return {};
  const auto end = readme.find("\n## ", begin + 1);
  const std::vector<std::string> lines =
      lines_of(readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin));

  std::vector<Step> steps;
  bool in_block = false, shell = false;
  for (const std::string& line : lines) {
    if (line.starts_with("```")) {
      in_block = !in_block;
      shell = in_block && line == "```sh";
      continue;
    }
    if (!in_block) continue;
    if (shell) {
      std::string command = line.substr(0, line.find("   #"));
      while (!command.empty() && command.back() == ' ') command.pop_back();
      // The PATH comes from the test, which knows where the programs were built.
      if (!command.empty() && !command.starts_with("export PATH=")) steps.push_back({command, false, {}});
    } else if (line.starts_with("$ ")) {
      steps.push_back({line.substr(2), true, {}});
    } else if (!steps.empty() && steps.back().shown) {
      steps.back().expected.push_back(line);
    }
  }
  return steps;
}

// Whether `actual` reads as `expected`, where a line "..." in `expected` stands for any lines.
bool matches(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::size_t a = 0;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    if (expected[e] == "...") {
      if (e + 1 == expected.size()) return true;
      while (a < actual.size() && actual[a] != expected[e + 1]) ++a;
      continue;
    }
    if (a >= actual.size() || actual[a] != expected[e]) return false;
    ++a;
  }
  return a == actual.size();
}

TEST(Rollout, RunsAsTheReadmeShowsIt) {
  const fs::path root = testkit::fixture("tool").parent_path().parent_path().parent_path();
  const std::vector<Step> steps = rehearsal(testkit::read_text(root / "README.md"));
  ASSERT_GE(steps.size(), 8u);

  testkit::TempDir dir;
  const std::string path = fs::path(testkit::tembra_bin()).parent_path().string() + ":" +
                           fs::path(testkit::tool_bin()).parent_path().string() + ":/usr/bin:/bin";
  const testkit::RunOptions options{.env = {{"PATH", path}}, .cwd = dir.path()};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    const RunResult r = testkit::run("/bin/sh", {"-c", s.command}, options);
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.signal, 0) << r;
    // The tool's exit codes tell more than the README can: 0, or 1 for a diff that finds changes.
    EXPECT_TRUE(r.exit_code == 0 ||
                (r.exit_code == 1 && s.command.find("tembra-tool diff") != std::string::npos))
        << r;
    if (s.shown) {
      EXPECT_TRUE(matches(s.expected, lines_of(r.out))) << "the README shows other output\n" << r;
    }
  }

  // What the rehearsal did: the target took the source's CMOS, kept its password (the source
  // has the same one), was not restarted (/n), and its trace is the update's.
  const Json source = testkit::read_machine(dir.file("lab/source.json"));
  const Json target = testkit::read_machine(dir.file("lab/target.json"));
  const Bytes s = testkit::cmos(source), t = testkit::cmos(target);
  EXPECT_EQ(Bytes(t.begin() + 0x10, t.end()), Bytes(s.begin() + 0x10, s.end()));
  EXPECT_EQ(t[0x14], 0x07);
  EXPECT_EQ(target["resets"], 0);
  std::size_t writes = 0;
  for (const Json& e : testkit::int_calls(target, "15")) writes += e["in"]["ax"] == "ca01";
  EXPECT_EQ(writes, 240u);
  const RunResult check =
      testkit::run("/bin/sh", {"-c", "tembra-tool check golden.dat --machine lab/target.json"}, options);
  EXPECT_EQ(check.exit_code, 0) << check;
}

TEST(Rollout, MatchingAllowsLeftOutLines) {
  EXPECT_TRUE(matches({"a", "...", "d"}, {"a", "b", "c", "d"}));
  EXPECT_TRUE(matches({"a", "..."}, {"a", "b"}));
  EXPECT_FALSE(matches({"a", "...", "d"}, {"a", "b", "c"}));
  EXPECT_FALSE(matches({"a", "b"}, {"a", "b", "c"}));
  EXPECT_FALSE(matches({"a", "c"}, {"a", "b"}));
}

}  // namespace
