// SPDX-License-Identifier: GPL-2.0-or-later
// Every example of the README and the manual pages, run as written, each section in a scratch
// folder of its own with the built programs first in PATH, never in the repository: every command
// must succeed (a diff that finds changes ends with 1), and every output shown after a "$ " prompt
// must be what the command prints. See doc_examples.h for what counts as an example.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/doc_examples.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using doc_examples::Section;
using testkit::RunResult;

fs::path source_root() {
  return testkit::fixture("tool").parent_path().parent_path().parent_path();
}

void run_section(const Section& section) {
  SCOPED_TRACE(section.title);
  testkit::TempDir dir;
  const std::string path = fs::path(testkit::tembra_bin()).parent_path().string() + ":" +
                           fs::path(testkit::tool_bin()).parent_path().string() + ":/usr/bin:/bin";
  // The Ansible example copies the folder that the package installs; here, the source tree's.
  const testkit::RunOptions options{
      .env = {{"PATH", path}, {"TEMBRA_ANSIBLE", (source_root() / "ansible").string()}}, .cwd = dir.path()};
  for (const auto& step : section.steps) {
    SCOPED_TRACE(step.command);
    // The PATH comes from the test, which knows where the programs were built.
    if (step.command.starts_with("export PATH=")) continue;
    const RunResult r = testkit::run("/bin/sh", {"-c", step.command}, options);
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_TRUE(r.exit_code == 0 ||
                (r.exit_code == 1 && step.command.find("tembra-tool diff") != std::string::npos))
        << r;
    if (step.shown) {
      EXPECT_TRUE(doc_examples::matches(step.expected, doc_examples::lines_of(r.out)))
          << "the documentation shows other output\n"
          << r;
    }
  }
}

TEST(DocsExamples, EveryReadmeExampleRunsAsShown) {
  if (!testkit::have_tool()) GTEST_SKIP() << "tembra-tool is not built";
  const std::vector<Section> sections =
      doc_examples::readme_sections(testkit::read_text(source_root() / "README.md"));
  ASSERT_FALSE(sections.empty()) << "the README has no examples";
  for (const Section& s : sections) run_section(s);
}

TEST(DocsExamples, EveryManualPageExampleRuns) {
  if (!testkit::have_tool()) GTEST_SKIP() << "tembra-tool is not built";
  for (const char* page : {"tembra.1", "tembra-tool.1"}) {
    const Section s = doc_examples::man_examples(testkit::read_text(source_root() / "man" / page), page);
    EXPECT_FALSE(s.steps.empty()) << page << " has no examples";
    run_section(s);
  }
}

TEST(DocsExamples, AreFoundByTheirMarks) {
  const std::string readme =
      "# t\n## One\n```sh\na   # comment\n\nb\n```\n```sh norun\nnot run\n```\n"
      "## Two\n```\n$ c\nout\n...\nend\n$ d\n```\n```\nsyntax only\n```\n## Three\n";
  const std::vector<Section> sections = doc_examples::readme_sections(readme);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].title, "One");
  ASSERT_EQ(sections[0].steps.size(), 2u);
  EXPECT_EQ(sections[0].steps[0].command, "a");
  EXPECT_EQ(sections[0].steps[1].command, "b");
  ASSERT_EQ(sections[1].steps.size(), 2u);
  EXPECT_EQ(sections[1].steps[0].command, "c");
  EXPECT_EQ(sections[1].steps[0].expected, (std::vector<std::string>{"out", "...", "end"}));
  EXPECT_TRUE(sections[1].steps[1].expected.empty());

  const Section man = doc_examples::man_examples(
      ".SH OPTIONS\n.nf\nno\n.fi\n.SH EXAMPLES\nText\n.nf\n.RS\ntool \\-\\-x\n.RE\n.fi\n", "p");
  ASSERT_EQ(man.steps.size(), 1u);
  EXPECT_EQ(man.steps[0].command, "tool --x");

  EXPECT_TRUE(doc_examples::matches({"a", "...", "d"}, {"a", "b", "c", "d"}));
  EXPECT_TRUE(doc_examples::matches({"a", "..."}, {"a", "b"}));
  EXPECT_FALSE(doc_examples::matches({"a", "...", "d"}, {"a", "b", "c"}));
  EXPECT_FALSE(doc_examples::matches({"a", "b"}, {"a", "b", "c"}));
}

}  // namespace
