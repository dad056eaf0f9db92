// SPDX-License-Identifier: GPL-2.0-or-later
// run-com COM -- ARGUMENTS...: the DOS build of the program run in an x86 emulator against a machine
// file, exactly as `tembra ARGUMENTS...` runs on it. The emulator is a program of its own,
// tembra-run-com (see run_com_main.cpp), found beside this tool or where the package installs it,
// both known from this program's own file: never from PATH or the environment, which another user
// may have set.
#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/command.h"
#include "tools/tool.h"

namespace tool {
namespace {

constexpr const char* kName = "run-com";  // on the command line and in its registration

constexpr const char* kEmulator = "tembra-run-com";

// The emulator: beside this program (a build folder), else in the package's folder for it.
std::string find_emulator() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw Failure(kExitBadInput, "run-com: cannot tell where tembra-tool is installed");
  const std::filesystem::path dir =
      std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
  const std::filesystem::path candidates[] = {dir / kEmulator, dir / TEMBRA_LIBEXEC_FROM_BIN / kEmulator};
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c.lexically_normal().string();
  }
  throw Failure(kExitBadInput, std::string("run-com: its emulator ") + kEmulator +
                                   " is not installed (looked in " +
                                   candidates[1].lexically_normal().parent_path().string() + ")");
}

}  // namespace

CLI::App* add_run_com(CLI::App& app, RunComArgs& args) {
  CLI::App* cmd = app.add_subcommand(
      kName,
      "Run the DOS build of tembra (TEMBRA.COM) in an x86 emulator against a machine file, exactly as "
      "`tembra ARGUMENTS...` runs on it: its console output, exit code, data file and the machine's trace "
      "and history are those of a run on that machine. DOS files are the current folder's.");
  add_machine_option(*cmd, args.machine)
      ->check(CLI::Validator([](const std::string& v) { return v.empty() ? "expected a path" : ""; }, "",
                             "path"));
  cmd->add_flag("--stats", args.stats,
                "after the run, one line on standard error: \"run-com: N instructions, M bytes of memory "
                "kept\" (the program's own memory block at its end)");
  cmd->add_option("COM", args.com, "the DOS program, e.g. /usr/share/tembra/dos/TEMBRA.COM")->required();
  cmd->add_option("ARGUMENTS", args.arguments, "the program's command line, after --");
  cmd->footer(
      "\nExit codes:\n"
      "  0-255  the program's own exit code (tembra's are listed in tembra(1))\n"
      "  2      also: the program could not be run or was stopped: a missing or unreadable COM, one larger\n"
      "         than 65280 bytes, an argument DOS cannot carry, a privileged instruction, a processor\n"
      "         exception, a run past 50000000 instructions, or a machine file that cannot be used (one\n"
      "         line on standard error; a stopped run leaves the machine file as it was)\n");
  return cmd;
}

void run_com(const RunComArgs& a) {
  const std::string emulator = find_emulator();
  std::vector<std::string> words{emulator, a.stats ? "stats" : "-", a.machine.value_or(""), a.com};
  words.insert(words.end(), a.arguments.begin(), a.arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(emulator.c_str(), argv.data());
  throw Failure(kExitBadInput, "run-com: cannot start " + emulator + ": " + std::strerror(errno));
}

namespace {

// The command line of run-com, between plan and machine in the help.
std::vector<Subcommand> add(CLI::App& app, const Parsed&) {
  static RunComArgs args;
  CLI::App* cmd = add_run_com(app, args);
  return {{cmd, []() -> int { run_com(args); }}};
}

const Registration registration(45, kName, add);

}  // namespace

}  // namespace tool
