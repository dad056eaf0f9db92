// SPDX-License-Identifier: GPL-2.0-or-later
// tembra-tool inspect: what a data file holds, and every way in which it departs from what a
// capture writes. Golden output on the captured fixture and on one damaged file of each kind;
// for every file of the update's table, the faults found and what the update's own first two
// checks make of it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "update_files.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using update_files::FileCase;

constexpr const char* kFile = "CONFIG1.DAT";

Bytes captured() {
  return testkit::read_file(testkit::fixture("tool/captured.dat"));
}

RunResult inspect(const Bytes& file, bool json) {
  testkit::Workspace ws;
  testkit::write_file(ws.file(kFile), file);
  std::vector<std::string> args{"inspect", kFile};
  if (json) args.push_back("--json");
  RunResult r = ws.tool(args);
  EXPECT_EQ(testkit::read_file(ws.file(kFile)), file) << "inspect changed the file";
  return r;
}

TEST(Inspect, ShowsACapturedFile) {
  const RunResult text = inspect(captured(), false);
  EXPECT_EQ(text.exit_code, 0) << text;
  EXPECT_EQ(text.err, "");
  testkit::expect_golden("tool/contents/captured.txt", text.out);

  const RunResult json = inspect(captured(), true);
  EXPECT_EQ(json.exit_code, 0) << json;
  testkit::expect_golden("tool/contents/captured.json", json.out);
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["command"], "inspect");
  EXPECT_EQ(doc["cmos"].size(), 240u);
  EXPECT_EQ(doc["sections"].size(), 4u);
  EXPECT_EQ(doc["verdict"], "sound");
}

TEST(Inspect, NeverShowsThePassword) {
  // Two files that differ only in their password bytes (B8h-BEh), with the same sum so that even
  // the checksum agrees: inspect must show them alike, text and JSON.
  const auto with_password = [](std::initializer_list<std::uint8_t> bytes) {
    Bytes f = captured();
    std::copy(bytes.begin(), bytes.end(), f.begin() + 0xB8);
    update_files::reseal(f);
    return f;
  };
  const Bytes one = with_password({0xA6, 0xB7, 0xC8, 0xD9, 0xEA, 0xFB, 0x1C});
  const Bytes other = with_password({0x1C, 0xFB, 0xEA, 0xD9, 0xC8, 0xB7, 0xA6});
  ASSERT_EQ(one[276], other[276]);
  for (const bool json : {false, true}) {
    const RunResult a = inspect(one, json), b = inspect(other, json);
    EXPECT_EQ(a.exit_code, 0) << a;
    EXPECT_EQ(a.out, b.out) << "the password bytes show through";
  }
  const RunResult text = inspect(one, false);
  EXPECT_NE(text.out.find("b0  00 00 00 00 00 00 00 00 ** ** ** ** ** ** ** 00\n"), std::string::npos)
      << text;
  EXPECT_NE(text.out.find("administrative password   **       installed\n"), std::string::npos) << text;
  const Json doc = Json::parse(inspect(one, true).out);
  for (const char* a : {"b8", "b9", "ba", "bb", "bc", "bd", "be"}) EXPECT_EQ(doc["cmos"][a], "**") << a;
  EXPECT_EQ(doc["cmos"]["bf"], "00");
}

// What inspect finds wrong with each file of the update's table. Every case of the table must be
// here, so that a new damaged file is looked at by inspect too.
const std::map<std::string, std::vector<std::string>> kFaults = {
    {"AsCaptured", {}},
    {"CmosByte", {"image_checksum"}},
    {"LeadingZeroByte", {"zero_area", "image_checksum"}},
    {"LevelByte", {"image_checksum"}},
    {"LevelTerminator", {"level_end", "image_checksum"}},
    {"Constant03", {"constant_03", "image_checksum"}},
    {"CreatorMark", {"creator_mark", "image_checksum"}},
    {"Constant05", {"constant_05", "image_checksum"}},
    {"ChecksumByte", {"image_checksum"}},
    {"CmosByteResealed", {}},
    {"LeadingZeroByteResealed", {"zero_area"}},
    {"Constant03Resealed", {"constant_03"}},
    {"Constant05Resealed", {"constant_05"}},
    {"LevelTerminatorResealed", {"level_end"}},
    {"BootSequenceByte", {}},
    {"ImageOnly", {"file_ends"}},
    {"TruncatedInCmos",
     {"image_short", "build_id", "level_end", "constant_03", "creator_mark", "constant_05",
      "image_checksum"}},
    {"TruncatedBeforeChecksum", {"image_short", "image_checksum"}},
    {"TruncatedInBootSequence", {"image_short"}},
    {"OneByteShort", {"image_short"}},
    {"Empty",
     {"image_short", "zero_area", "build_id", "level_end", "constant_03", "creator_mark", "constant_05",
      "image_checksum"}},
    {"ReplacedEepromTag", {"begin_tag"}},
    {"NoEepromEndTag", {"end_tag"}},
    {"NoLaterSections", {"file_ends"}},
    {"DamagedLaterSections", {"begin_tag", "length_field"}},
    {"TrailingBytes", {"trailing_bytes"}},
    {"LengthNotHex", {"length_field"}},
    {"UpperCaseDigits", {}},
    {"WrongBlockSum", {"block_sum"}},
    {"BlockSumOfAnotherBlock", {"block_sum"}},
    {"BlockCutShort", {"block_short"}},
    {"LargestBlock", {}},
    {"LengthFFF1h", {"block_too_long", "block_short"}},
    {"LengthFFFFh", {"block_too_long", "block_short"}},
    {"BlockWithoutMemory", {}},
    {"ForeignMark", {"creator_mark"}},
    {"MarkInLowerCase", {"creator_mark"}},
    {"CorruptForeignOtherLevel", {"creator_mark", "image_checksum", "block_sum"}},
    {"ForeignOtherLevel", {"creator_mark"}},
    {"OtherLevel", {}},
    {"OtherLevelWithMan", {}},
    {"ShorterLevelOnMachine", {}},
    {"ShorterLevelOnMachineWithMan", {}},
    {"OtherBuildId", {"build_id"}},
    {"OtherBuildIdWithMan", {"build_id"}},
    {"LowerCaseIdOnMachine", {}},
    {"LowerCaseIdOnMachineWithMan", {}},
    {"LowerCaseIdInFileWithMan", {}},
};

// One damaged file of each kind, shown in full: text and JSON.
const std::set<std::string> kGolden = {
    "CmosByte",           // an image field changed alone
    "ChecksumByte",       // a wrong image checksum
    "WrongBlockSum",      // a wrong block sum
    "ReplacedEepromTag",  // a replaced tag
    "TruncatedInCmos",    // a truncated image
    "LengthFFFFh",        // a length the update cannot hold
    "ForeignMark",        // another program's mark
    "OtherBuildId",       // a level no capture writes
    "DamagedLaterSections",
    "UpperCaseDigits",
};

class InspectDamaged : public ::testing::TestWithParam<FileCase> {};

TEST_P(InspectDamaged, FindsEveryFault) {
  const FileCase& c = GetParam();
  const auto expected = kFaults.find(c.name);
  ASSERT_NE(expected, kFaults.end()) << "no expected faults for " << c.name;

  const Bytes file = c.make(captured());
  const RunResult json = inspect(file, true);
  ASSERT_EQ(json.err, "") << json;
  const Json doc = Json::parse(json.out);
  std::vector<std::string> kinds;
  for (const Json& f : doc["faults"]) kinds.push_back(f["kind"]);
  EXPECT_EQ(kinds, expected->second);
  EXPECT_EQ(json.exit_code, kinds.empty() ? 0 : 1) << json;
  EXPECT_EQ(doc["verdict"], kinds.empty() ? "sound" : "faulty");

  // The update's own reading: corrupt (5) and foreign (6) files are refused whatever the machine;
  // the level check needs one, and inspect leaves it to check.
  const int update = c.code == 5 || c.code == 6 ? c.code : 0;
  EXPECT_EQ(doc["update"]["exit_code"], update);

  const RunResult text = inspect(file, false);
  EXPECT_EQ(text.exit_code, json.exit_code) << text;
  for (const Json& f : doc["faults"]) {
    const std::string line =
        "  " + f["where"].get<std::string>() + ": " + f["what"].get<std::string>() + "\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << "the text does not show: " << line;
  }
  if (kGolden.count(c.name)) {
    testkit::expect_golden(std::string("tool/contents/") + c.name + ".txt", text.out);
    testkit::expect_golden(std::string("tool/contents/") + c.name + ".json", json.out);
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedFiles, InspectDamaged, ::testing::ValuesIn(update_files::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InspectDamaged, EveryExpectationBelongsToACase) {
  for (const auto& [name, kinds] : kFaults) {
    bool found = false;
    for (const FileCase& c : update_files::kCases) found = found || name == c.name;
    EXPECT_TRUE(found) << name << " is no case of the table";
  }
}

TEST(Inspect, TakesEveryCutOfTheFile) {
  // Sampled cuts through every part of the file: each is shown with exit 1, never a crash.
  const Bytes f = captured();
  for (std::size_t n = 0; n < f.size(); n += 37) {
    const RunResult r = inspect(Bytes(f.begin(), f.begin() + static_cast<long>(n)), false);
    EXPECT_EQ(r.exit_code, 1) << "cut at " << n << ": " << r;
    EXPECT_NE(r.out.find("\nVerdict: "), std::string::npos) << r;
  }
}

TEST(Inspect, RefusesWhatIsNoFileWithOneLine) {
  testkit::Workspace ws;
  std::filesystem::create_directory(ws.file("folder"));
  struct Case {
    std::string name, err;
  };
  for (const Case& c :
       {Case{"missing.dat", "tembra-tool: data file missing.dat: cannot open: No such file or directory\n"},
        Case{"folder", "tembra-tool: data file folder: is a folder\n"},
        Case{"/dev/zero", "tembra-tool: data file /dev/zero: more than 4 MiB, not a data file\n"}}) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"inspect", c.name};
      if (json) args.push_back("--json");
      const RunResult r = ws.tool(args);
      EXPECT_EQ(r.exit_code, 2) << r;
      EXPECT_EQ(r.out, "") << r;
      EXPECT_EQ(r.err, c.err) << r;
    }
  }
}

}  // namespace
