// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target over the machine-file loader: the input is a machine file, loaded by the
// file-backed simulated machine for an in-process capture (fuzz_entries.h gives the invariants).
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fuzz::machine_file_entry({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_machine_file: invariant broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
