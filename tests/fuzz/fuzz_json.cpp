// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target over the JSON readers: the input is JSON text, read by the machine file's
// readers and by the JSON library (fuzz_entries.h gives the invariants).
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fuzz::json_entry({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_json: invariant broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
