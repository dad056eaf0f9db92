// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target over the rehearsal: the input describes a machine, a data file and a command
// line, and the tool's rehearsed run must be the real run (fuzz_entries.h gives the invariant).
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fuzz::plan_entry({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_plan: invariant broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
