// SPDX-License-Identifier: GPL-2.0-or-later
// A DOS .COM program run in an x86 emulator on a simulated machine, exactly as the program would
// run on that machine under DOS: the emulated first MiB is the machine's memory; INT 15h, INT 16h,
// the DOS memory services, the key read, the console handle, the SMI port and the other ports go to
// the machine; the runner itself plays the rest of DOS (the program segment prefix, the console
// streams, files of the current folder, the program's memory block, the exit).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "firmware/sim/sim_machine.h"

namespace comrun {

// The largest .COM program: its 64 KiB segment less the program segment prefix.
inline constexpr std::size_t kMaxComSize = 0xFF00;

// A run that has not exited after this many instructions is stopped: the largest run of the
// program takes about a million, the budget fifty times that.
inline constexpr std::uint64_t kInstructionBudget = 50'000'000;

// The longest command tail DOS hands a program (PSP:81h up to the CR at PSP:FFh).
inline constexpr std::size_t kMaxCommandTail = 126;

struct ComRun {
  // The program's exit code (INT 21h AH=4Ch), or 2 when the machine could not be opened (its line
  // said so) or the runner stopped the program.
  int exit_code = 0;
  // Set when the runner stopped the program: why, as one line without its end. The machine must
  // then not be saved.
  std::string fault;
  std::uint64_t instructions = 0;  // executed, the last one included
  std::uint32_t memory_kept = 0;   // bytes of the program's own memory block at the end
};

// Runs `com` with the command line `arguments` on `machine`, the program's standard output going
// to `console`. Files are the current folder's. The caller saves the machine (finish) unless the
// run ended with a fault.
ComRun run_com(firmware::sim::SimMachine& machine, std::span<const std::uint8_t> com,
               const std::vector<std::string>& arguments, std::FILE* console);

}  // namespace comrun
