// SPDX-License-Identifier: GPL-2.0-or-later
// The README's "Rehearsing a roll-out", run as written: every command of the section in order,
// in one folder, and every output that the section shows after a "$ " prompt compared with what
// the command prints ("..." stands for lines left out). Then what the rehearsal did is checked on
// the machines themselves.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/doc_examples.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

using doc_examples::lines_of;
using doc_examples::matches;
using doc_examples::Step;

std::vector<Step> rehearsal(const std::string& readme) {
  for (const doc_examples::Section& s : doc_examples::readme_sections(readme)) {
    if (s.title == "Rehearsing a roll-out") return s.steps;
  }
  ADD_FAILURE() << "the README has no rehearsal";
  return {};
}

TEST(Rollout, RunsAsTheReadmeShowsIt) {
  const fs::path root = testkit::fixture("tool").parent_path().parent_path().parent_path();
  const std::vector<Step> steps = rehearsal(testkit::read_text(root / "README.md"));
  ASSERT_GE(steps.size(), 8u);

  testkit::TempDir dir;
  const std::string path = fs::path(testkit::tembra_bin()).parent_path().string() + ":" +
                           fs::path(testkit::tool_bin()).parent_path().string() + ":/usr/bin:/bin";
  const testkit::RunOptions options{.env = {{"PATH", path}}, .cwd = dir.path()};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    // The PATH comes from the test, which knows where the programs were built.
    if (s.command.starts_with("export PATH=")) continue;
    const RunResult r = testkit::run("/bin/sh", {"-c", s.command}, options);
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.signal, 0) << r;
    // The tool's exit codes tell more than the README can: 0, or 1 for a diff that finds changes.
    EXPECT_TRUE(r.exit_code == 0 ||
                (r.exit_code == 1 && s.command.find("tembra-tool diff") != std::string::npos))
        << r;
    if (s.shown) {
      EXPECT_TRUE(matches(s.expected, lines_of(r.out))) << "the README shows other output\n" << r;
    }
  }

  // What the rehearsal did: the target took the source's CMOS, kept its password (the source
  // has the same one), was not restarted (/n), and its trace is the update's.
  const Json source = testkit::read_machine(dir.file("lab/source.json"));
  const Json target = testkit::read_machine(dir.file("lab/target.json"));
  const Bytes s = testkit::cmos(source), t = testkit::cmos(target);
  EXPECT_EQ(Bytes(t.begin() + 0x10, t.end()), Bytes(s.begin() + 0x10, s.end()));
  EXPECT_EQ(t[0x14], 0x07);
  EXPECT_EQ(target["resets"], 0);
  std::size_t writes = 0;
  for (const Json& e : testkit::int_calls(target, "15")) writes += e["in"]["ax"] == "ca01";
  EXPECT_EQ(writes, 240u);
  const RunResult check = testkit::run(
      "/bin/sh", {"-c", "tembra-tool check golden.dat --machine lab/target.json --pap 101112"}, options);
  EXPECT_EQ(check.exit_code, 0) << check;
}

}  // namespace
