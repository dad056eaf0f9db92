// SPDX-License-Identifier: GPL-2.0-or-later
// Interleaved timing: runs each command once per round, for RUNS rounds (after WARMUP rounds that
// are not counted), so that drift of the machine moves every command alike; each round starts one
// command further on, so that each runs first as often as the others.
// Prints, per command: the median wall time, the median over the rounds of its time divided by
// the first command's time in the same round, and the largest peak resident set size seen.
//
//   pairs RUNS WARMUP COMMAND [-- COMMAND ...]
// (The peak RSS column counts what this process held before the exec; bench/run takes its
// figures from peak_rss instead.)
//   COMMAND: NAME CODE [=FROM=TO] PROGRAM [ARG ...]
// CODE is the exit code the command must end with; =FROM=TO copies FROM over TO before every run
// of the command (untimed), for commands that change their input. Output and errors go to
// /dev/null. Ends with 1 when a command ends otherwise than it must.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  int code = 0;
  std::string from, to;
  std::vector<std::string> argv;
  std::vector<double> ms;
  std::vector<double> ratios;
  long max_rss_kib = 0;
};

bool copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// One run: its wall time in milliseconds, or a negative number when it ended wrongly.
double run(Command& c) {
  if (!c.from.empty() && !copy_file(c.from, c.to)) return -1;
  std::vector<char*> argv;
  for (std::string& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  const auto end = std::chrono::steady_clock::now();
  c.max_rss_kib = std::max(c.max_rss_kib, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != c.code) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pairs RUNS WARMUP NAME CODE [=FROM=TO] PROGRAM [ARG ...] [-- ...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  std::vector<Command> commands;
  for (int i = 3; i < argc;) {
    Command c;
    c.name = argv[i++];
    if (i >= argc) return 2;
    c.code = std::atoi(argv[i++]);
    if (i < argc && argv[i][0] == '=') {
      const std::string swap = argv[i++];
      const std::size_t eq = swap.find('=', 1);
      if (eq == std::string::npos) return 2;
      c.from = swap.substr(1, eq - 1);
      c.to = swap.substr(eq + 1);
    }
    while (i < argc && std::string(argv[i]) != "--") c.argv.push_back(argv[i++]);
    ++i;
    if (c.argv.empty()) return 2;
    commands.push_back(std::move(c));
  }
  for (int round = 0; round < warmup + runs; ++round) {
    // Each round starts at the next command (A B, then B A; A B C, B C A, C A B, ...), so that
    // every command runs at every place in a round equally often: the first run of a round comes
    // some 1-2 % slower on this kind of host, whichever it is.
    std::vector<double> times(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::size_t k = (i + static_cast<std::size_t>(round)) % commands.size();
      Command& c = commands[k];
      const double t = run(c);
      if (t < 0) {
        std::fprintf(stderr, "pairs: %s did not end with exit code %d\n", c.name.c_str(), c.code);
        return 1;
      }
      times[k] = t;
    }
    if (round < warmup) continue;
    for (std::size_t k = 0; k < commands.size(); ++k) {
      commands[k].ms.push_back(times[k]);
      commands[k].ratios.push_back(times[k] / times[0]);
    }
  }
  for (const Command& c : commands) {
    std::printf("%s\t%.3f\t%.3f\t%ld\n", c.name.c_str(), median(c.ms), median(c.ratios), c.max_rss_kib);
  }
  return 0;
}
