// SPDX-License-Identifier: GPL-2.0-or-later
// The bash completions of tembra and tembra-tool: what they offer for a table of command lines in a
// folder of the test's own, and, for tembra-tool, every subcommand and option its help lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::RunResult;

// tests/fixtures/tool -> the root of the sources.
fs::path source_root() {
  return testkit::fixture("tool").parent_path().parent_path().parent_path();
}

// Loads the completion of `command` into a bash, completes `words` (the last one is the word
// being typed) in `cwd`, and returns the candidates, sorted.
std::vector<std::string> complete(const std::string& command, const std::vector<std::string>& words,
                                  const fs::path& cwd = {}) {
  const std::string script =
      "source \"$1\"; shift\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "fn=$(complete -p \"$1\" | sed -E 's/.*-F ([^ ]+).*/\\1/')\n"
      "\"$fn\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\" 2>/dev/null\n"
      "printf '%s\\0' \"${COMPREPLY[@]}\"\n";
  std::vector<std::string> args = {
      "--norc", "--noprofile", "-c", script, "completion", (source_root() / "completions" / command).string(),
      command};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = testkit::run("/bin/bash", args, {.cwd = cwd});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  // One candidate a NUL-ended entry, so that a name with a line end in it stays one.
  std::set<std::string> names;
  std::istringstream entries(r.out);
  for (std::string name; std::getline(entries, name, '\0');) {
    if (!name.empty()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

using Words = std::vector<std::string>;

// A folder with a data file, a machine file and a folder.
struct Files {
  testkit::TempDir dir;
  Files() {
    testkit::write_file(dir.file("golden.dat"), "");
    testkit::write_file(dir.file("target.json"), "{}");
    fs::create_directory(dir.file("lab"));
  }
};

TEST(Completion, TembraOffersDataFilesFirstThenOptions) {
  Files files;
  const struct {
    Words words;
    Words expected;
  } cases[] = {
      {{""}, {"golden.dat", "lab", "target.json"}},
      {{"g"}, {"golden.dat"}},
      {{"/"}, {}},  // tembra refuses a file name that begins with / or -
      {{"-"}, {}},
      {{"golden.dat", ""}, {"/capture", "/man", "/newpap", "/noreboot", "/pap", "/quiet", "/ski", "/update"}},
      {{"golden.dat", "/n"}, {"/newpap", "/noreboot"}},
      {{"golden.dat", "-c"}, {"-capture"}},
      {{"golden.dat", "-p"}, {}},  // the password options take only "/"
      {{"golden.dat", "/pap", ""}, {}},
      {{"golden.dat", "/u", "/newpap", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(complete("tembra", c.words, files.dir.path()), c.expected);
  }
}

// Names the shell would split or expand, offered each as one name, and nothing run.
TEST(Completion, NamesWithBlanksGlobsLineEndsAndCommandsStayWhole) {
  testkit::TempDir dir;
  const Words odd = {"two words.dat", "*", "line\nend.dat", "$(touch ran).dat", "`touch ran`.json"};
  for (const std::string& name : odd) testkit::write_file(dir.file(name), "");
  fs::create_directory(dir.file("a folder"));
  Words all = odd;
  all.push_back("a folder");
  std::sort(all.begin(), all.end());
  const struct {
    const char* command;
    Words words;
    Words expected;
  } cases[] = {
      {"tembra", {""}, all},
      {"tembra", {"t"}, {"two words.dat"}},
      {"tembra", {"*"}, {"*"}},  // the name itself, not every file
      {"tembra", {"line"}, {"line\nend.dat"}},
      {"tembra-tool", {"inspect", ""}, all},
      {"tembra-tool", {"machine", "show", ""}, {"`touch ran`.json", "a folder"}},
      {"tembra-tool", {"plan", "--", "$"}, {"$(touch ran).dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + ::testing::PrintToString(c.words));
    EXPECT_EQ(complete(c.command, c.words, dir.path()), c.expected);
  }
  EXPECT_FALSE(fs::exists(dir.file("ran"))) << "a name was run as a command";
}

TEST(Completion, ToolOffersSubcommandsOptionsAndTheRightFiles) {
  Files files;
  const struct {
    Words words;
    Words expected;
  } cases[] = {
      {{"ma"}, {"machine"}},
      {{"machine", ""}, {"--help", "history", "new", "show", "trace"}},
      {{"machine", "show", ""}, {"lab", "target.json"}},  // machine files only
      {{"machine", "new", "--cmos", "14=07", "--f"}, {"--force"}},
      {{"inspect", ""}, {"golden.dat", "lab", "target.json"}},
      {{"check", "golden.dat", "--machine", ""}, {"lab", "target.json"}},
      {{"check", "--machine", "target.json", "g"}, {"golden.dat"}},
      {{"diff", "golden.dat", "--map", ""}, {"always", "auto", "never"}},
      {{"--color", "=", "n"}, {"never"}},
      {{"help", "machine", ""}, {"history", "new", "show", "trace"}},
      {{"plan", "--machine", "target.json", "--", "g"}, {"golden.dat"}},
      {{"plan", "--", "golden.dat", "/u"}, {"/update"}},
      {{"run-com", "--s"}, {"--stats"}},
      {{"run-com", "--stats", "golden.dat", "--", "g"}, {"golden.dat"}},
      {{"run-com", "--machine", "target.json", "golden.dat", "--", "golden.dat", "/c"}, {"/capture"}},
      {{"machine", "new", "x.json", "--password", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(complete("tembra-tool", c.words, files.dir.path()), c.expected);
  }
}

// Subcommand names and long options as a help screen lists them; with `valued`, only the options
// shown with a value's name ("--pap CODES").
std::set<std::string> listed(const std::string& help, const std::string& section, bool valued = false) {
  std::set<std::string> out;
  bool in = false;
  std::istringstream lines(help);
  static const std::regex option(R"(^  (?:-[a-zA-Z],)?(--[a-z][a-z-]*))");
  static const std::regex valued_option(R"(^  (?:-[a-zA-Z],)?(--[a-z][a-z-]*) [A-Z])");
  static const std::regex subcommand(R"(^  ([a-z][a-z-]*)(?:\s|$))");
  const std::regex& pattern = section != "Options" ? subcommand : valued ? valued_option : option;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') in = line.starts_with(section);
    std::smatch m;
    if (in && std::regex_search(line, m, pattern)) out.insert(m[1]);
  }
  return out;
}

TEST(Completion, ToolCompletesEverythingItsHelpLists) {
  if (!testkit::have_tool()) GTEST_SKIP() << "tembra-tool is not built";
  Files files;
  std::vector<Words> paths = {{}};
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const Words path = paths[k];
    SCOPED_TRACE("tembra-tool " + ::testing::PrintToString(path));
    Words args = path;
    args.push_back("--help");
    const RunResult help = testkit::tool(args);
    ASSERT_EQ(help.exit_code, 0) << help;

    Words words = path;
    words.push_back("");
    const std::vector<std::string> names = complete("tembra-tool", words);
    for (const std::string& sub : listed(help.out, "Subcommands")) {
      EXPECT_NE(std::find(names.begin(), names.end(), sub), names.end()) << sub;
      Words deeper = path;
      deeper.push_back(sub);
      paths.push_back(deeper);
    }
    words.back() = "--";
    const std::vector<std::string> options = complete("tembra-tool", words);
    for (const std::string& opt : listed(help.out, "Options")) {
      EXPECT_NE(std::find(options.begin(), options.end(), opt), options.end()) << opt;
    }
    // An option that takes a value: no data file offered as its value, and the value is no
    // subcommand word, so that the subcommand's own options follow it.
    for (const std::string& opt : listed(help.out, "Options", true)) {
      SCOPED_TRACE(opt);
      Words value = path;
      value.insert(value.end(), {opt, ""});
      const std::vector<std::string> offered = complete("tembra-tool", value, files.dir.path());
      EXPECT_EQ(std::find(offered.begin(), offered.end(), "golden.dat"), offered.end());
      value.back() = "x";
      value.push_back("--");
      EXPECT_EQ(complete("tembra-tool", value), options);
    }
  }
  EXPECT_GT(paths.size(), 4U);  // the walk reached the subcommands
}

}  // namespace
