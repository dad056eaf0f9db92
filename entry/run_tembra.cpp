// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the program on Linux.
#include "entry/run_tembra.h"

#include "firmware/sim/data_file.h"
#include "utils/cmosutil/tembra.h"

namespace entry {

int run_tembra(firmware::Machine& machine, int argc, char** argv, std::FILE* console,
               firmware::DataStream* data_file) {
  firmware::sim::DataFile disk_file;
  cmosutil::Tembra run(machine, console, data_file != nullptr ? *data_file : disk_file);
  try {
    run.main(argc, argv);
  } catch (const firmware::ProcessExit& e) {
    return e.code;
  }
}

}  // namespace entry
