// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target over the update path: the input is a data file, validated and, when it passes,
// applied to a fresh simulated machine in memory (fuzz_entries.h gives the invariants).
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fuzz::update_entry({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_update: invariant broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
