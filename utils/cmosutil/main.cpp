// The program's entry point: it runs on the simulated desktop that TEMBRA_MACHINE names, or on
// the default one.
#include "firmware/sim/sim_machine.h"
#include "utils/cmosutil/tembra.h"

int main(int argc, char** argv) {
  firmware::sim::SimMachine machine(firmware::sim::SimMachine::selected_path());
  const int code = cmosutil::run_tembra(machine, argc, argv);
  return machine.finish(code);
}
