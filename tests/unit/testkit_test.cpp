// SPDX-License-Identifier: GPL-2.0-or-later
// The test kit itself: every other test leans on it, so its runner, its machine-file helpers and
// its golden-file check must not hide faults.
#include "testkit/testkit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "firmware/sim/security_firmware.h"

namespace {

namespace fs = std::filesystem;
using testkit::Json;

TEST(Run, LargeOutputOnBothStreamsWithLargeInputDoesNotDeadlock) {
  // 1 MiB in, echoed to stdout, and 1 MiB to stderr at the same time: far past any pipe buffer.
  const std::string input(1 << 20, 'k');
  const auto r = testkit::run("/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2 & cat; wait"},
                              {.input = input, .timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
}

TEST(Run, InputIsEmptyAndClosedByDefault) {
  // cat would wait for ever on an open input.
  const auto r = testkit::run("/bin/sh", {"-c", "cat; echo end"}, {.timeout_seconds = 20});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "end\n");
}

TEST(Run, ReportsExitCodeSignalAndFolder) {
  testkit::TempDir dir;
  const auto code = testkit::run("/bin/sh", {"-c", "pwd; exit 7"}, {.cwd = dir.path()});
  EXPECT_EQ(code.exit_code, 7);
  EXPECT_EQ(fs::path(code.out.substr(0, code.out.size() - 1)), fs::canonical(dir.path()));

  const auto killed = testkit::run("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, 9);
}

TEST(Run, SandboxesTheEnvironmentAndAppliesChanges) {
  ::setenv("TEMBRA_MACHINE", "/should/not/leak.json", 1);
  const auto r =
      testkit::run("/bin/sh", {"-c", "echo \"$TEMBRA_MACHINE|$XDG_STATE_HOME|$HOME|$EXTRA|${PATH:+path}\""},
                   {.env = {{"EXTRA", "x"}}});
  ::unsetenv("TEMBRA_MACHINE");
  EXPECT_EQ(r.out, "|" + (testkit::sandbox() / "state").string() + "|" +
                       (testkit::sandbox() / "home").string() + "|x|path\n");

  const auto removed = testkit::run("/bin/sh", {"-c", "echo \"${XDG_STATE_HOME-unset}\""},
                                    {.env = {{"XDG_STATE_HOME", std::nullopt}}});
  EXPECT_EQ(removed.out, "unset\n");
}

TEST(Run, KillsARunPastItsTimeLimit) {
  static testkit::RunResult r;
  EXPECT_NONFATAL_FAILURE(r = testkit::run("/bin/sleep", {"30"}, {.timeout_seconds = 1}), "did not finish");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, 9);
}

TEST(Run, ASanitizerReportIsATestFailure) {
  EXPECT_NONFATAL_FAILURE(testkit::run("/bin/sh", {"-c", "echo 'x.cpp:1:2: runtime error: shift' >&2"}),
                          "sanitizer report");
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  const testkit::Bytes bytes{0x00, 0x1a, 0xff, 0x80};
  EXPECT_EQ(testkit::to_hex(bytes), "001aff80");
  EXPECT_EQ(testkit::from_hex("00 1A\nff80"), bytes);
  EXPECT_EQ(testkit::hex_dump(bytes), "00 1a ff 80");
  EXPECT_THROW(testkit::from_hex("abc"), std::invalid_argument);
  EXPECT_THROW(testkit::from_hex("zz"), std::invalid_argument);
}

TEST(Files, WriteThenReadIsByteExact) {
  testkit::TempDir dir;
  const testkit::Bytes bytes{0x00, 0x0d, 0x0a, 0x1a, 0xff};
  testkit::write_file(dir.file("f.bin"), bytes);
  EXPECT_EQ(testkit::read_file(dir.file("f.bin")), bytes);
  EXPECT_THROW(testkit::read_file(dir.file("missing")), std::runtime_error);
}

TEST(TempDir, RemovesEverythingEvenLockedFolders) {
  fs::path kept;
  {
    testkit::TempDir dir;
    kept = dir.path();
    fs::create_directories(dir.file("a/b"));
    testkit::write_file(dir.file("a/b/c"), std::string_view("x"));
    fs::permissions(dir.file("a"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Machine, PatchStatesOnlyWhatDiffers) {
  const Json base = testkit::make_machine();
  const Json doc = testkit::make_machine({{"services", {{"vpd", false}}}, {"chipset_1031", "0x00"}});
  EXPECT_EQ(doc["services"]["vpd"], false);
  EXPECT_EQ(doc["services"]["cmos"], base["services"]["cmos"]);
  EXPECT_EQ(doc["chipset_1031"], "0x00");
  EXPECT_EQ(doc["cmos"], base["cmos"]);
  // A null in the patch removes the field.
  EXPECT_FALSE(testkit::make_machine({{"trace", nullptr}}).contains("trace"));
}

TEST(Machine, CmosBytesAndPassword) {
  Json doc = testkit::make_machine();
  const auto before = testkit::cmos(doc);
  ASSERT_EQ(before.size(), 256u);

  testkit::set_cmos_byte(doc, 0x48, static_cast<std::uint8_t>(before[0x48] ^ 0xFF));
  auto after = testkit::cmos(doc);
  EXPECT_EQ(after[0x48], before[0x48] ^ 0xFF);
  after[0x48] = before[0x48];
  EXPECT_EQ(after, before) << "only CMOS 48h was to change";
  EXPECT_THROW(testkit::set_cmos(doc, 0xFF, testkit::Bytes{1, 2}), std::out_of_range);

  const testkit::Bytes qwe{0x10, 0x11, 0x12};
  testkit::set_password(doc, qwe);
  for (unsigned i = 0; i < 7; ++i) {
    const auto expected = i < 3 ? firmware::sim::encode_scan_code(qwe[i]) : 0xFF;
    EXPECT_EQ(testkit::cmos_byte(doc, 0xB8 + i), expected) << "CMOS " << std::hex << (0xB8 + i);
  }
  testkit::set_password(doc, {});
  EXPECT_EQ(testkit::cmos(doc)[0xBE], 0xFF);
  EXPECT_EQ(testkit::cmos(doc)[0xB8], 0xFF);
}

TEST(Machine, WriteThenReadKeepsTheDocument) {
  testkit::TempDir dir;
  const Json doc = testkit::make_machine({{"resets", 3}});
  testkit::write_machine(dir.file("m.json"), doc);
  const Json back = testkit::read_machine(dir.file("m.json"));
  EXPECT_EQ(back.dump(), doc.dump());
  testkit::write_file(dir.file("bad.json"), std::string_view("{"));
  EXPECT_THROW(testkit::read_machine(dir.file("bad.json")), std::runtime_error);
}

TEST(Trace, EventsAreSortedByKind) {
  const Json doc = testkit::make_machine(
      {{"trace",
        {{{"int", "15"}, {"if", 0}, {"in", {{"ax", "ca00"}}}, {"out", {{"ax", "0026"}}}},
         {{"int", "21"}, {"if", 1}, {"in", Json::object()}, {"out", Json::object()}},
         {{"smi", {{"eax", "534d0320"}}}, {"eax", "534d0001"}},
         {{"out", "1031"}, {"value", "bf"}},
         {{"out", "8000"}, {"value", "00"}},
         {{"in", "1031"}, {"value", "ff"}},
         {{"reset", "0000"}}}}});
  EXPECT_EQ(testkit::trace(doc).size(), 7u);
  EXPECT_EQ(testkit::int_calls(doc, "15").size(), 1u);
  EXPECT_EQ(testkit::int_calls(doc, "21").size(), 1u);
  EXPECT_EQ(testkit::smi_calls(doc).size(), 1u);
  EXPECT_EQ(testkit::port_writes(doc).size(), 2u);  // not the INT events' "out" registers
  EXPECT_EQ(testkit::port_writes(doc, "1031").size(), 1u);
  EXPECT_EQ(testkit::port_reads(doc, "1031").size(), 1u);
  EXPECT_EQ(testkit::resets(doc).size(), 1u);
  EXPECT_TRUE(testkit::trace(testkit::make_machine({{"trace", nullptr}})).empty());
}

TEST(Golden, MismatchNamesTheFirstDifferingLine) {
  if (const char* u = std::getenv("TEMBRA_UPDATE_GOLDEN"); u != nullptr && std::string_view(u) == "1") {
    GTEST_SKIP() << "would rewrite a golden file";
  }
  EXPECT_NONFATAL_FAILURE(testkit::expect_golden("usage_default_machine.txt", "\nTEMBRA : 5.0  \nother\r\n"),
                          "first difference at line 3");
  EXPECT_NONFATAL_FAILURE(testkit::expect_golden("no_such_golden.txt", ""), "is missing");
}

}  // namespace
