// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-run-com: the emulator behind `tembra-tool run-com`, a program of its own because the x86
// emulator comes as a shared library only, and tembra-tool is linked statically. tembra-tool starts
// it with a fixed command line, its options already read:
//   tembra-run-com STATS MACHINE COM [ARGUMENT...]
// STATS is "stats" or "-"; MACHINE the machine file, or "" for the one tembra would use. The run
// takes the machine as tembra's own run does (its lock, its load, and at the end its save with the
// trace and the history), with the program's console held until the save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/sim/machine_session.h"
#include "firmware/sim/sim_machine.h"
#include "support/files.h"
#include "tools/com_runner.h"

namespace {

// Every failure of the runner itself: one line on standard error, exit code 2.
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tembra-tool: run-com: %s\n", support::printable(message, 600).c_str());
  return 2;
}

// The program's bytes; a file that cannot be read, is no regular file or is too large for a .COM
// program: a message in `error`.
std::vector<std::uint8_t> read_com(const char* path, std::string& error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return {};
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(comrun::kMaxComSize)) {
    error = std::string(path) + (S_ISREG(st.st_mode) ? " is " + std::to_string(st.st_size) +
                                                           " bytes, more than a .COM program's " +
                                                           std::to_string(comrun::kMaxComSize)
                                                     : " is not a regular file");
    ::close(fd);
    return {};
  }
  std::vector<std::uint8_t> com(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < com.size()) {
    const ssize_t n = ::read(fd, com.data() + done, com.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot read ") + path + ": " + (n < 0 ? std::strerror(errno) : "cut short");
      ::close(fd);
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return com;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    return fail("tembra-run-com is started by tembra-tool run-com (see tembra-tool run-com --help)");
  const bool stats = std::string(argv[1]) == "stats";
  const std::string machine_path = argv[2];
  const std::vector<std::string> arguments(argv + 4, argv + argc);

  std::string error;
  const std::vector<std::uint8_t> com = read_com(argv[3], error);
  if (!error.empty()) return fail(error);

  auto machine = std::make_unique<firmware::sim::SimMachine>(
      machine_path.empty() ? firmware::sim::choose_machine()
                           : firmware::sim::MachineChoice{machine_path, false, {}});
  machine->set_arguments(arguments);  // for its history
  const comrun::ComRun run = comrun::run_com(*machine, com, arguments, machine->console());
  if (!run.fault.empty()) {
    machine.reset();  // what the program printed is shown; the machine is not saved
    return fail(run.fault);
  }
  const int code = machine->finish(run.exit_code);
  if (stats) {
    std::fprintf(stderr, "run-com: %llu instructions, %lu bytes of memory kept\n",
                 static_cast<unsigned long long>(run.instructions),
                 static_cast<unsigned long>(run.memory_kept));
  }
  return code;
}
