// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool's command line as a whole: --help for every subcommand with its exit codes, one-line
// errors, --json documents of a stable head, the manual pages that document it all, and the
// installation of both programs and both pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::Json;
using testkit::RunResult;

const std::vector<std::vector<std::string>> kSubcommands = {{"inspect"},
                                                            {"check"},
                                                            {"diff"},
                                                            {"plan"},
                                                            {"machine"},
                                                            {"machine", "new"},
                                                            {"machine", "show"},
                                                            {"machine", "trace"},
                                                            {"machine", "history"},
                                                            {"help"}};

// The subcommands that end with the code of the tembra run they rehearse.
bool rehearses(const std::vector<std::string>& sub) {
  return sub.size() == 1 && (sub[0] == "check" || sub[0] == "plan");
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// tests/fixtures/tool -> the root of the sources.
fs::path source_root() {
  return testkit::fixture("tool").parent_path().parent_path().parent_path();
}

std::string man_page(const char* name) {
  return testkit::read_text(source_root() / "man" / name);
}

// A roff text as it reads: "\-" is a hyphen.
std::string unescaped(std::string roff) {
  for (std::size_t at; (at = roff.find("\\-")) != std::string::npos;) roff.replace(at, 2, "-");
  return roff;
}

TEST(ToolHelp, EverySubcommandHasItWithItsExitCodes) {
  for (const auto& sub : kSubcommands) {
    SCOPED_TRACE(joined(sub));
    std::vector<std::string> args = sub;
    args.push_back("--help");
    const RunResult r = testkit::tool(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_NE(r.out.find("Usage: tembra-tool " + joined(sub)), std::string::npos) << r;
    EXPECT_NE(r.out.find("\nExit codes:\n"), std::string::npos) << r;
    if (rehearses(sub)) {
      // Exit codes 0-9 are tembra's own, and 2 is also the subcommand's own usage error.
      const std::string run = sub[0] == "check" ? "tembra FILE /u" : "tembra";
      EXPECT_NE(r.out.find("\nExit codes:\n  0-9  the exit code " + run + " would end with, as tembra(1)"),
                std::string::npos)
          << r;
      // The lines of an entry run on, indented.
      const std::string flowed = std::regex_replace(r.out, std::regex("\n +"), " ");
      EXPECT_NE(flowed.find("2 also when " + sub[0] + "'s own command line is wrong"), std::string::npos)
          << r;
    } else {
      EXPECT_NE(r.out.find("  2  usage error"), std::string::npos) << r;
    }
  }
  const RunResult top = testkit::tool({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  for (const char* code :
       {"  0  ", "  1  ", "  2  ", "  0-9  check and plan: the exit code of the tembra run they rehearse"}) {
    EXPECT_NE(top.out.find(code), std::string::npos) << code;
  }
  EXPECT_EQ(top.out.find("check: wrong BIOS level"), std::string::npos) << "check's codes are the run's";
  // The top-level help names every subcommand, those of machine among them.
  for (const auto& sub : kSubcommands) {
    const std::string named = sub.size() == 1 ? "\n  " + sub[0] + " " : "(" + sub[1] + ")";
    EXPECT_NE(top.out.find(named), std::string::npos) << named;
  }
  EXPECT_NE(testkit::tool({"diff", "--help"}).out.find("  1  they differ"), std::string::npos);
}

TEST(ToolHelp, HelpSubcommandIsTheSameAsHelpOption) {
  std::vector<std::vector<std::string>> subs = kSubcommands;
  subs.push_back({});
  for (const auto& sub : subs) {
    SCOPED_TRACE(joined(sub));
    std::vector<std::string> help = {"help"}, option = sub;
    help.insert(help.end(), sub.begin(), sub.end());
    option.push_back("--help");
    const RunResult h = testkit::tool(help);
    EXPECT_EQ(h.exit_code, 0) << h;
    EXPECT_EQ(h.out, testkit::tool(option).out);
    // The parser's own type names, defaults and constraints stay out of it.
    for (const char* noise : {" TEXT", "UINT", "INT in", "REQUIRED", "Excludes", "=auto", "=2C"}) {
      EXPECT_EQ(h.out.find(noise), std::string::npos) << noise << "\n" << h.out;
    }
  }
}

// Columns are padded; no line of the tool's text ends in a blank.
TEST(ToolOutput, NoLineEndsInABlank) {
  for (const auto& entry : fs::recursive_directory_iterator(testkit::golden_path("tool"))) {
    if (entry.path().extension() != ".txt") continue;
    const std::string text = testkit::read_text(entry.path());
    EXPECT_EQ(text.find(" \n"), std::string::npos) << entry.path();
  }
}

// Names and values from files and command lines (data file names, arguments, a hostile machine
// file's VPD level and history) reach a terminal as printable ASCII: \xNN in text, JSON's escapes
// in JSON.
TEST(ToolOutput, TextFromOutsideIsWrittenPrintable) {
  const std::string hostile = "\x1b[2J\r\n\x07\xc2\x9b\x7f";
  Json doc = testkit::make_machine({{"rom", {{"vpd", {{"build_level", "2C\u001b[2J\u0007XY"}}}}}});
  doc["history"] = {{{"time", hostile},
                     {"arguments", {hostile, "/c"}},
                     {"exit_code", 0},
                     {"restarted", false},
                     {"events", 1}}};
  testkit::Workspace ws(doc);
  const std::string m = ws.machine_path().filename().string();
  const std::string file = "f" + hostile + ".dat";
  ASSERT_EQ(ws.tembra({file, "/c", "/q"}).exit_code, 0);
  const std::vector<std::vector<std::string>> runs = {
      {"inspect", file},
      {"check", file, "--machine", m},
      {"diff", file, file},
      {"diff", file, "--machine", m, "--map", "always"},
      {"plan", "--machine", m, "--", file, "/u", "/n", "/q" + hostile},
      {"plan", "--machine", m, "--", "new" + hostile, "/c"},
      {"machine", "show", m},
      {"machine", "history", m},
      {"machine", "trace", m},
  };
  for (const auto& run : runs) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args = run;
      if (json) args.insert(std::find(args.begin(), args.end(), "--"), "--json");
      SCOPED_TRACE(testing::PrintToString(args));
      const RunResult r = ws.tool(args);
      EXPECT_LE(r.exit_code, 1) << r;
      for (const std::string* out : {&r.out, &r.err}) {
        const auto raw = std::find_if(out->begin(), out->end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\n') || u >= 0x7F;
        });
        EXPECT_EQ(raw, out->end()) << "raw byte at " << (raw - out->begin()) << " of\n" << *out;
      }
    }
  }
}

TEST(ToolHelp, VersionIsTheProgramsOwn) {
  const RunResult r = testkit::tool({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "tembra-tool 5.0\n");
}

TEST(ToolErrors, AreOneLineOnStandardErrorWithExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "tembra-tool: no subcommand given (see tembra-tool --help)\n"},
      {{"frobnicate"}, "tembra-tool: unknown subcommand \"frobnicate\" (see tembra-tool --help)\n"},
      {{"machine"}, "tembra-tool: no subcommand given (see tembra-tool machine --help)\n"},
      {{"machine", "frob"}, "tembra-tool: unknown subcommand \"frob\" (see tembra-tool machine --help)\n"},
      {{"inspect"}, "tembra-tool: FILE is missing (see tembra-tool inspect --help)\n"},
      {{"inspect", "a", "b"}, "tembra-tool: unexpected argument \"b\" (see tembra-tool inspect --help)\n"},
      {{"inspect", "a", "b", "--c"},
       "tembra-tool: unexpected arguments \"b\" \"--c\" (see tembra-tool inspect --help)\n"},
      {{"check", "--machine"}, "tembra-tool: --machine needs a value (see tembra-tool check --help)\n"},
      {{"plan", "--machine", "a", "--machine", "b", "--", "f.dat", "/c"},
       "tembra-tool: --machine is given more than once; it takes one value (see tembra-tool plan --help)\n"},
      {{"help", "--json"}, "tembra-tool: unexpected argument \"--json\" (see tembra-tool help --help)\n"},
      {{"machine", "show", "a.json", "b.json"},
       "tembra-tool: unexpected argument \"b.json\" (see tembra-tool machine show --help)\n"},
      // A word that names another subcommand, after one, is an argument of the first.
      {{"inspect", "a", "machine"},
       "tembra-tool: unexpected argument \"machine\" (see tembra-tool inspect --help)\n"},
      {{"machine", "show", "a.json", "inspect"},
       "tembra-tool: unexpected argument \"inspect\" (see tembra-tool machine show --help)\n"},
      {{"--json"}, "tembra-tool: no subcommand given (see tembra-tool --help)\n"},
      {{"inspect", "a", "--color", "sometimes"},
       "tembra-tool: --color: expected auto, always or never (see tembra-tool inspect --help)\n"},
      {{"help", "frob"},
       "tembra-tool: help: no subcommand \"frob\" in tembra-tool (see tembra-tool --help)\n"},
      // A password by tembra's own rule wherever the tool takes one: no scan code 00 or f0.
      {{"check", "a.dat", "--pap", "10f0"},
       "tembra-tool: --pap: expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0, e.g. "
       "101112 (see tembra-tool check --help)\n"},
      {{"check", "a.dat", "--newpap", "0011"},
       "tembra-tool: --newpap: expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0, "
       "e.g. 101112 (see tembra-tool check --help)\n"},
      {{"diff", "a.dat", "--pap", "F0"},
       "tembra-tool: --pap: expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0, e.g. "
       "101112 (see tembra-tool diff --help)\n"},
      {{"help", "machine", "frob"},
       "tembra-tool: help: no subcommand \"frob\" in tembra-tool machine (see tembra-tool machine --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const RunResult r = testkit::tool(c.args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, c.err) << r;
  }
}

// Every key of a document, at any depth; the CMOS tables' keys are addresses, not names, and plan's
// trace holds events as the machine file does, in its keys.
void collect_keys(const Json& j, std::set<std::string>& keys) {
  if (j.is_array()) {
    for (const Json& e : j) collect_keys(e, keys);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      keys.insert(it.key());
      if ((it.key() != "cmos" || !it->is_object()) && it.key() != "trace") collect_keys(*it, keys);
    }
  }
}

TEST(ToolErrors, AnOutputThatCannotBeWrittenIsOneToo) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string command = "'" + testkit::tool_bin() + "' inspect '" +
                              testkit::fixture("tool/captured.dat").string() + "' >/dev/full";
  const RunResult r = testkit::run("/bin/sh", {"-c", command});
  EXPECT_EQ(r.exit_code, 2) << r;
  EXPECT_EQ(r.err, "tembra-tool: cannot write to standard output: No space left on device\n") << r;
}

// The one dialect: addresses as two lower-case hex digits, a name that is not there null.
void expect_dialect(const Json& j) {
  if (j.is_array()) {
    for (const Json& e : j) expect_dialect(e);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "address") {
        EXPECT_TRUE(std::regex_match(it->get<std::string>(), std::regex("[0-9a-f]{2}"))) << *it;
      }
      if (it.key() == "field" || it.key() == "service") {
        EXPECT_NE(*it, "");
      }
      if (it.key() != "trace") expect_dialect(*it);
    }
  }
}

TEST(ToolJson, EveryDocumentStartsWithFormatAndCommand) {
  testkit::Workspace ws;
  for (const char* name : {"captured.dat", "trace.json", "machine-b.json"})
    fs::copy_file(testkit::fixture(std::string("tool/") + name), ws.file(name));
  struct Case {
    std::vector<std::string> args;
    const char* command;
    int code;
  };
  const Case cases[] = {
      {{"inspect", "captured.dat"}, "inspect", 0},
      {{"check", "captured.dat"}, "check", 0},
      {{"diff", "captured.dat", "captured.dat"}, "diff", 0},
      {{"diff", "captured.dat", "--machine", "machine.json"}, "diff", 0},
      {{"machine", "new", "new.json"}, "machine new", 0},
      {{"machine", "show", "machine.json"}, "machine show", 0},
      {{"machine", "trace", "trace.json"}, "machine trace", 0},
      {{"machine", "history", "machine.json"}, "machine history", 0},
      {{"plan", "--", "captured.dat", "/u", "/n"}, "plan", 0},
      {{"plan", "--machine", "machine-b.json", "--", "captured.dat", "/u", "/n", "/man", "/pap", "101112"},
       "plan",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    std::vector<std::string> args = c.args;
    args.insert(std::find(args.begin(), args.end(), "--"), "--json");
    const RunResult r = ws.tool(args);
    EXPECT_EQ(r.exit_code, c.code) << r;
    EXPECT_EQ(r.err, "") << r;
    const Json doc = Json::parse(r.out);
    ASSERT_TRUE(doc.is_object());
    auto it = doc.begin();
    EXPECT_EQ(it.key(), "format");
    EXPECT_EQ(*it, 1);
    ++it;
    EXPECT_EQ(it.key(), "command");
    EXPECT_EQ(*it, c.command);
    EXPECT_EQ(r.out.back(), '\n');

    expect_dialect(doc);
    // Every key the document has is documented in the manual page.
    std::set<std::string> keys;
    collect_keys(doc, keys);
    const std::string man = man_page("tembra-tool.1");
    for (const std::string& key : keys) {
      EXPECT_NE(man.find("\"" + key + "\""), std::string::npos)
          << "key \"" << key << "\" is not in tembra-tool.1";
    }
  }
}

// The manual page documents the command line it ships with: every option that a --help lists,
// every subcommand, every JSON document and every exit code.
TEST(ToolManPage, DocumentsEveryOption) {
  const std::string man = unescaped(man_page("tembra-tool.1"));
  const std::regex option(R"((--[a-z][a-z-]*))");
  for (const auto& sub : kSubcommands) {
    std::vector<std::string> args = sub;
    args.push_back("--help");
    const std::string help = testkit::tool(args).out;
    const std::string usage =
        help.substr(help.find("\nOptions:"), help.find("\nExit codes:") - help.find("\nOptions:"));
    for (std::sregex_iterator m(usage.begin(), usage.end(), option), end; m != end; ++m) {
      const std::string opt = (*m)[1];
      if (opt == "--help") continue;
      EXPECT_NE(man.find(opt), std::string::npos) << joined(sub) << " " << opt << " is not in tembra-tool.1";
    }
    EXPECT_NE(man.find(joined(sub)), std::string::npos) << joined(sub);
  }
  for (const char* doc :
       {".SS inspect", ".SS check", ".SS diff", ".SS machine show, machine new", ".SS machine trace"}) {
    EXPECT_NE(man.find(doc), std::string::npos) << doc;
  }
  for (const char* code :
       {".B 0\n", ".B 1\n", ".B 2\n", ".B 0-9\ncheck and plan: the exit code of the tembra run"}) {
    EXPECT_NE(man.find(code), std::string::npos) << code;
  }
}

TEST(ToolManPage, ProgramPageDocumentsEveryExitCodeAndOption) {
  const std::string man = unescaped(man_page("tembra.1"));
  for (int code = 0; code <= 9; ++code) {
    EXPECT_NE(man.find(".B " + std::to_string(code) + "\n"), std::string::npos) << code;
  }
  for (const char* opt :
       {"/c", "/u", "/q", "/n", "/pap", "/newpap", "/man", "/ski", "TEMBRA_MACHINE", "XDG_STATE_HOME"}) {
    EXPECT_NE(man.find(opt), std::string::npos) << opt;
  }
}

TEST(ToolManPage, PagesRenderWithoutWarnings) {
  const RunResult which = testkit::run("/bin/sh", {"-c", "command -v groff"});
  if (which.exit_code != 0) GTEST_SKIP() << "no groff";
  for (const char* name : {"tembra.1", "tembra-tool.1"}) {
    const RunResult r = testkit::run(
        "/bin/sh", {"-c", "groff -man -Tutf8 -ww -z '" + (source_root() / "man" / name).string() + "'"});
    EXPECT_EQ(r.exit_code, 0) << name << r;
    EXPECT_EQ(r.err, "") << name << r;
  }
}

TEST(ToolInstall, PutsBothProgramsAndBothPagesInPlace) {
  // The build folder is where the program was built; an install into a folder of the test's own.
  const fs::path build = fs::path(testkit::tembra_bin()).parent_path();
  if (!fs::exists(build / "cmake_install.cmake")) GTEST_SKIP() << "not a CMake build folder: " << build;
  testkit::TempDir prefix;
  const RunResult which = testkit::run("/bin/sh", {"-c", "command -v cmake"});
  ASSERT_EQ(which.exit_code, 0) << "no cmake";
  const std::string cmake = which.out.substr(0, which.out.find('\n'));
  const RunResult r = testkit::run(cmake, {"--install", build.string(), "--prefix", prefix.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r;
  for (const char* file :
       {"bin/tembra", "bin/tembra-tool", "share/man/man1/tembra.1.gz", "share/man/man1/tembra-tool.1.gz",
        "share/bash-completion/completions/tembra", "share/bash-completion/completions/tembra-tool",
        "share/doc/tembra/README.md", "share/doc/tembra/copyright", "share/doc/tembra/changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / file)) << file;
  }
  // The installed tool runs.
  const RunResult v = testkit::run((prefix.path() / "bin" / "tembra-tool").string(), {"--version"});
  EXPECT_EQ(v.out, "tembra-tool 5.0\n") << v;
  // The pages are the sources, compressed.
  for (const char* name : {"tembra.1", "tembra-tool.1"}) {
    const fs::path gz = prefix.path() / "share/man/man1" / (std::string(name) + ".gz");
    const RunResult page = testkit::run("/bin/sh", {"-c", "gzip -dc '" + gz.string() + "'"});
    EXPECT_EQ(page.exit_code, 0) << page;
    EXPECT_EQ(page.out, man_page(name)) << name;
  }
}

}  // namespace
