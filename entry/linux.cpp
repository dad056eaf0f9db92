// SPDX-License-Identifier: GPL-2.0-or-later
// The program's entry point on Linux: it runs on the simulated desktop that TEMBRA_MACHINE names,
// or on the default one. The console is held by the machine until it has been saved, so that a run
// whose machine cannot be saved reports no success.
#include "entry/run_tembra.h"
#include "firmware/sim/machine_session.h"
#include "firmware/sim/sim_machine.h"

int main(int argc, char** argv) {
  firmware::sim::SimMachine machine(firmware::sim::choose_machine());
  machine.set_arguments(std::vector<std::string>(argv + 1, argv + argc));  // for its history
  const int code = entry::run_tembra(machine, argc, argv, machine.console());
  return machine.finish(code);
}
