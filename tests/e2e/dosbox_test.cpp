// SPDX-License-Identifier: GPL-2.0-or-later
// TEMBRA.COM under DOSBox, a DOS and a BIOS written by nobody here, headless: a batch file runs
// each command line with standard input redirected for the key wait, and reads the exit code
// through an "if errorlevel" ladder into a file. The usage screen is compared byte for byte, and
// the runs on DOSBox's own BIOS with run-com's on a machine file that lacks what DOSBox's BIOS
// lacks (the security firmware, the EEPROM, CMOS and VPD services and a VPD record).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;

std::optional<std::string> dosbox_bin() {
  for (const char* p : {"/usr/bin/dosbox", "/usr/local/bin/dosbox"}) {
    if (fs::exists(p)) return p;
  }
  return std::nullopt;
}

struct DosRun {
  int exit_code = -1;  // 0-9, or 10 for 10 and above
  std::string out;     // standard output, as the program wrote it
  std::optional<Bytes> data;
};

// Runs each command line (after TEMBRA.COM) in one DOSBox session, in a folder of its own with
// the data file named `data`.
std::vector<DosRun> under_dosbox(const std::vector<std::string>& lines, const std::string& data) {
  testkit::TempDir dir("tembra-dosbox");
  const fs::path c = dir.file("c");
  fs::create_directory(c);
  fs::copy_file(testkit::dos_com(), c / "TEMBRA.COM");
  testkit::write_file(c / "KEYS.TXT", std::string_view("k\r\n"));
  std::string bat = "@echo off\r\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string n = std::to_string(i);
    bat += "md R" + n + "\r\ncd R" + n + "\r\n..\\TEMBRA.COM " + lines[i] + " <..\\KEYS.TXT >..\\OUT" + n +
           ".TXT\r\n";
    for (int code = 10; code >= 1; --code)
      bat += "if errorlevel " + std::to_string(code) + " goto s" + n + "c" + std::to_string(code) + "\r\n";
    for (int code = 0; code <= 10; ++code) {
      bat += ":s" + n + "c" + std::to_string(code) + "\r\necho " + std::to_string(code) + " >..\\CODE" + n +
             ".TXT\r\ngoto s" + n + "end\r\n";
    }
    bat += ":s" + n + "end\r\ncd ..\r\n";
  }
  testkit::write_file(c / "RUN.BAT", bat);
  testkit::write_file(dir.file("dosbox.conf"),
                      "[sdl]\noutput=surface\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n"
                      "[speaker]\npcspeaker=false\n[autoexec]\nmount c \"" +
                          c.string() + "\"\nc:\ncall RUN.BAT\nexit\n");
  const auto r = testkit::run(
      *dosbox_bin(), {"-conf", dir.file("dosbox.conf").string(), "-noconsole"},
      {.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}}, .timeout_seconds = 120});
  EXPECT_EQ(r.exit_code, 0) << r;
  std::vector<DosRun> runs(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string n = std::to_string(i);
    if (fs::exists(c / ("CODE" + n + ".TXT")))
      runs[i].exit_code = std::stoi(testkit::read_text(c / ("CODE" + n + ".TXT")));
    if (fs::exists(c / ("OUT" + n + ".TXT"))) runs[i].out = testkit::read_text(c / ("OUT" + n + ".TXT"));
    const fs::path file = c / ("R" + n) / data;
    if (fs::exists(file)) runs[i].data = testkit::read_file(file);
  }
  return runs;
}

// The simulated machine with no more than DOSBox's BIOS offers.
testkit::Json dosbox_like_machine() {
  return testkit::make_machine(
      {{"services", {{"smi", false}, {"eeprom", false}, {"cmos", false}, {"vpd", false}}},
       {"rom", {{"vpd", nullptr}}}});
}

TEST(Dosbox, RunsTheDosBuildAsRunComDoesOnAMachineLikeIt) {
  if (!dosbox_bin()) GTEST_SKIP() << "dosbox is not installed (Debian package dosbox)";
  if (!fs::exists(testkit::dos_com())) GTEST_SKIP() << "TEMBRA.COM is not built";
  const std::vector<std::string> lines = {"CAP.DAT", "CAP.DAT /c", "CAP.DAT /c /pap 101112", "CAP.DAT /u /n",
                                          "/c"};
  const auto dos = under_dosbox(lines, "CAP.DAT");
  ASSERT_EQ(dos.size(), lines.size());

  // The usage screen, byte for byte: the Linux build's screen for a machine without the EEPROM
  // service, each line ending in CR LF.
  EXPECT_EQ(dos[0].exit_code, 1);
  testkit::expect_golden("dos/usage_dosbox.txt", dos[0].out);
  EXPECT_EQ(testkit::lf_lines(dos[0].out),
            testkit::read_text(testkit::golden_path("cli/usage_without_bootseq.txt")));
  EXPECT_EQ(dos[0].out.find("\n"), dos[0].out.find("\r\n") + 1) << "every line ends in CR LF";

  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    testkit::Workspace ws(dosbox_like_machine());
    std::vector<std::string> words{"run-com", testkit::dos_com(), "--"};
    for (std::size_t at = 0; at < lines[i].size();) {
      const std::size_t end = std::min(lines[i].find(' ', at), lines[i].size());
      words.push_back(lines[i].substr(at, end - at));
      at = end + 1;
    }
    const auto r = ws.tool(words, "k\r\n");
    EXPECT_EQ(dos[i].exit_code, std::min(r.exit_code, 10)) << r;
    EXPECT_EQ(dos[i].out, r.out);
    const fs::path data = ws.file("CAP.DAT");
    EXPECT_EQ(dos[i].data, fs::exists(data) ? std::optional(testkit::read_file(data)) : std::nullopt);
  }
}

}  // namespace
