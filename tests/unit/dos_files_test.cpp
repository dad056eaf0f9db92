// SPDX-License-Identifier: GPL-2.0-or-later
// The runner's DOS files: names as DOS matches them, nothing reached outside the current folder, the
// machine's own files refused, and the calls' DOS answers.
#include "tools/dos_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace comrun;

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A folder to run in, as the current one: config.dat, Sub/Inner.dat, a link to a file outside, a
// link to a folder, a name DOS cannot see, and the machine's own file.
class DosFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(dir_.path());
    testkit::write_file("config.dat", std::string_view("0123456789"));
    fs::create_directory("Sub");
    testkit::write_file("Sub/Inner.dat", std::string_view("inner"));
    testkit::write_file(outside_.file("secret.dat"), std::string_view("secret"));
    fs::create_symlink(outside_.file("secret.dat"), "link.dat");
    fs::create_directory_symlink(outside_.path(), "away");
    testkit::write_file("longname.data", std::string_view("long"));
    testkit::write_file("machine.jsn", std::string_view("{}"));
  }
  void TearDown() override { fs::current_path(saved_); }

  DosFiles files_{{}, [](const std::string& host) { return host == "machine.jsn"; }};

 private:
  testkit::TempDir dir_{"tembra-dos"};
  testkit::TempDir outside_{"tembra-outside"};
  fs::path saved_;
};

TEST_F(DosFilesTest, NamesMatchAsOnDosAndReachNothingOutside) {
  const struct {
    const char* name;
    std::variant<std::string, std::uint16_t> host;
  } cases[] = {
      {"CONFIG.DAT", "config.dat"},
      {"c:Config.Dat", "config.dat"},
      {"SUB\\INNER.DAT", "Sub/Inner.dat"},
      {"sub/inner.dat", "Sub/Inner.dat"},
      {".\\CONFIG.DAT", "config.dat"},
      {"new.dat", "new.dat"},                  // a new file: spelled as given
      {"CONFIGURATION.DATA", "CONFIGUR.DAT"},  // cut to 8.3, as DOS reads it
      {"LONGNAME.DAT", "LONGNAME.DAT"},        // longname.data is no 8.3 name: DOS cannot see it
      {"nul.dat", "NUL.DAT"},                  // a device, whatever its extension
      {"..\\CONFIG.DAT", kDosPathNotFound},
      {"\\CONFIG.DAT", kDosPathNotFound},
      {"D:CONFIG.DAT", kDosPathNotFound},
      {"AWAY\\SECRET.DAT", kDosPathNotFound},  // a link to a folder is no folder of DOS's
      {"NOSUCH\\X.DAT", kDosPathNotFound},
      {"A B.DAT", kDosPathNotFound},
      {"A.B.C", kDosPathNotFound},
      {"SUB\\", kDosPathNotFound},
      {"", kDosPathNotFound},
      {"PRN", kDosAccessDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DosFiles::host_path(c.name), c.host) << c.name;
  }
}

TEST_F(DosFilesTest, OpensOnlyTheFolderOwnFilesWithDosAnswers) {
  const struct {
    const char* name;
    std::uint16_t error;
  } cases[] = {
      {"CONFIG.DAT", 0},
      {"MISSING.DAT", kDosFileNotFound},
      {"SUB", kDosAccessDenied},          // a folder
      {"LINK.DAT", kDosAccessDenied},     // a link, to a file outside
      {"MACHINE.JSN", kDosAccessDenied},  // the machine's own file
  };
  for (const auto& c : cases) {
    const DosAnswer a = files_.open(c.name, 0);
    EXPECT_EQ(a.error, c.error) << c.name;
    if (a.ok()) files_.close(static_cast<std::uint16_t>(a.value));
  }
  EXPECT_EQ(files_.create("MACHINE.JSN", false).error, kDosAccessDenied);
  EXPECT_EQ(files_.remove("machine.jsn").error, kDosAccessDenied);
  EXPECT_EQ(files_.rename("CONFIG.DAT", "MACHINE.JSN").error, kDosAccessDenied);
  EXPECT_EQ(files_.create("LINK.DAT", false).error, kDosAccessDenied);
  EXPECT_EQ(testkit::read_text("machine.jsn"), "{}");
  EXPECT_EQ(testkit::read_text(fs::read_symlink("link.dat")), "secret");
}

TEST_F(DosFilesTest, FilesReadWriteSeekAndCutAsOnDos) {
  const DosAnswer made = files_.create("NEW.DAT", false);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value, 5u) << "handles 0-4 are DOS's own";
  const auto h = static_cast<std::uint16_t>(made.value);
  EXPECT_EQ(files_.write(h, text("hello world")).value, 11u);
  EXPECT_EQ(files_.seek(h, 0, 5).value, 5u);
  EXPECT_TRUE(files_.write(h, {}).ok()) << "a write of nothing cuts the file there";
  EXPECT_EQ(files_.seek(h, 2, 0).value, 5u);
  EXPECT_EQ(files_.seek(h, 1, -2).value, 3u);
  std::uint8_t buf[8] = {};
  EXPECT_EQ(files_.read(h, buf).value, 2u);
  EXPECT_EQ(std::string(buf, buf + 2), "lo");
  EXPECT_EQ(files_.device_info(h).value, kInfoFile);
  EXPECT_TRUE(files_.close(h).ok());
  EXPECT_EQ(files_.close(h).error, kDosBadHandle);
  EXPECT_EQ(testkit::read_text("NEW.DAT"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat("NEW.DAT", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file may hold CMOS bytes";

  const DosAnswer ro = files_.open("CONFIG.DAT", 0);
  EXPECT_EQ(files_.write(static_cast<std::uint16_t>(ro.value), text("x")).error, kDosAccessDenied);
}

TEST_F(DosFilesTest, CreateNewRenameAndDeleteNeverReplaceAFile) {
  EXPECT_EQ(files_.create("CONFIG.DAT", true).error, kDosFileExists);
  EXPECT_EQ(files_.rename("CONFIG.DAT", "SUB\\INNER.DAT").error, kDosAccessDenied);
  EXPECT_EQ(files_.rename("MISSING.DAT", "OTHER.DAT").error, kDosFileNotFound);
  EXPECT_EQ(testkit::read_text("Sub/Inner.dat"), "inner");
  EXPECT_TRUE(files_.rename("config.dat", "sub\\moved.dat").ok());
  EXPECT_EQ(testkit::read_text("Sub/moved.dat"), "0123456789");
  EXPECT_TRUE(files_.remove("SUB\\MOVED.DAT").ok());
  EXPECT_EQ(files_.remove("SUB\\MOVED.DAT").error, kDosFileNotFound);
  EXPECT_EQ(files_.remove("SUB").error, kDosAccessDenied);
}

TEST_F(DosFilesTest, DevicesAndTheHandleTable) {
  const DosAnswer nul = files_.open("NUL", 2);
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(files_.write(static_cast<std::uint16_t>(nul.value), text("gone")).value, 4u);
  EXPECT_EQ(files_.device_info(static_cast<std::uint16_t>(nul.value)).value, kInfoNul);
  EXPECT_EQ(files_.device_info(1).value, kInfoConsole);
  EXPECT_EQ(files_.device_info(19).error, kDosBadHandle);
  // 20 handles in all: five DOS's own, NUL, and room for 14 more.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(files_.open("CONFIG.DAT", 0).ok()) << i;
  EXPECT_EQ(files_.open("CONFIG.DAT", 0).error, kDosTooManyFiles);
}

}  // namespace
