// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the program on Linux.
#include "firmware/sim/run_tembra.h"

#include "firmware/sim/data_file.h"
#include "utils/cmosutil/tembra.h"

namespace firmware::sim {

int run_tembra(firmware::Machine& machine, int argc, char** argv, std::FILE* console,
               firmware::DataStream* data_file) {
  DataFile disk_file;
  cmosutil::Tembra run(machine, console, data_file != nullptr ? *data_file : disk_file);
  try {
    run.main(argc, argv);
  } catch (const firmware::ProcessExit& e) {
    return e.code;
  }
}

}  // namespace firmware::sim
