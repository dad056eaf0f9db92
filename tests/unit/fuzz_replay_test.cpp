// SPDX-License-Identifier: GPL-2.0-or-later
// The fuzz targets' seed corpora replayed through the targets' own entry functions, so that every
// build (the sanitizer build too) checks the invariants on them; and the program run in-process
// many times in one process, which must give the same result for an input whatever ran before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

// The entry functions, compiled into this test as into the fuzz targets.
#include "fuzz/fuzz_entries.cpp"

namespace {

namespace fs = std::filesystem;

struct Seed {
  std::string name;
  testkit::Bytes bytes;
};

std::vector<Seed> corpus(const std::string& target) {
  const fs::path dir = fs::path(TEMBRA_FIXTURE_DIR).parent_path() / "fuzz" / "corpus" / target;
  std::vector<Seed> seeds;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) seeds.push_back({e.path().filename().string(), testkit::read_file(e.path())});
  }
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

using Entry = std::string (*)(std::span<const std::uint8_t>, std::string*);

void replay(const std::string& target, Entry entry) {
  const auto seeds = corpus(target);
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << target;
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(target + "/" + seed.name);
    EXPECT_EQ(entry(seed.bytes, nullptr), "");
  }
}

TEST(FuzzReplay, UpdateSeedsKeepEveryInvariant) {
  replay("fuzz_update", fuzz::update_entry);
}

TEST(FuzzReplay, MachineFileSeedsKeepEveryInvariant) {
  replay("fuzz_machine_file", fuzz::machine_file_entry);
}

TEST(FuzzReplay, JsonSeedsReadAsTheLibraryReadsThem) {
  replay("fuzz_json", fuzz::json_entry);
}

TEST(FuzzReplay, PlanSeedsRehearseTheRealRun) {
  replay("fuzz_plan", fuzz::plan_entry);
}

TEST(FuzzReplay, DosSeedsRunAsTheLinuxBuild) {
  if (!std::filesystem::exists(TEMBRA_DOS_COM)) GTEST_SKIP() << "TEMBRA.COM is not built";
  replay("fuzz_dos", fuzz::dos_entry);
}

// Every seed of the targets that run the program, forwards and then backwards, interleaved: each
// input's runs must produce the same exit codes, console text, standard error and saved machine
// files both times. Anything a run leaves behind in the process (a static, an open stream, the
// console's state, a lock, the current folder) shows up as a difference.
TEST(FuzzReplay, InProcessRunsLeaveNothingBehind) {
  struct Input {
    std::string name;
    testkit::Bytes bytes;
    Entry entry;
    std::string first;
  };
  std::vector<Input> updates, machines, plans;
  for (const auto& s : corpus("fuzz_update"))
    updates.push_back({"fuzz_update/" + s.name, s.bytes, fuzz::update_entry, {}});
  for (const auto& s : corpus("fuzz_machine_file")) {
    machines.push_back({"fuzz_machine_file/" + s.name, s.bytes, fuzz::machine_file_entry, {}});
  }
  for (const auto& s : corpus("fuzz_plan"))
    plans.push_back({"fuzz_plan/" + s.name, s.bytes, fuzz::plan_entry, {}});
  ASSERT_FALSE(updates.empty() || machines.empty() || plans.empty());
  // The targets interleaved, so that each kind of run follows the others.
  std::vector<Input*> order;
  for (std::size_t i = 0; i < std::max({updates.size(), machines.size(), plans.size()}); ++i) {
    for (auto* inputs : {&updates, &machines, &plans}) {
      if (i < inputs->size()) order.push_back(&(*inputs)[i]);
    }
  }

  for (Input* in : order) static_cast<void>(in->entry(in->bytes, &in->first));
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Input* in = *it;
    std::string again;
    static_cast<void>(in->entry(in->bytes, &again));
    EXPECT_EQ(again, in->first) << in->name << " gave another result the second time";
  }
}

}  // namespace
