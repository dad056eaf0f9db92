// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the program on Linux, on a machine given: the run's end unwinds to here as its exit
// code, so that a run can also be made in-process (tests, fuzzing, the tool's rehearsals).
#pragma once

#include <cstdio>

#include "firmware/data_stream.h"
#include "firmware/machine.h"

namespace entry {

// Runs the program on a machine and returns its exit code (the process's, or an in-process run's).
// The data file is the one on disk unless `data_file` stands in for it.
int run_tembra(firmware::Machine& machine, int argc, char** argv, std::FILE* console = stdout,
               firmware::DataStream* data_file = nullptr);

}  // namespace entry
