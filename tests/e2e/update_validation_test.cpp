// SPDX-License-Identifier: GPL-2.0-or-later
// An update's judgement of its data file, through the built program: a file captured on one
// machine, damaged one field at a time, and offered to another machine of the same BIOS level.
// A file that is refused leaves that machine exactly as it was: no CMOS write, no change request,
// no EEPROM write, no checksum request, no restart, and the chipset bit left clear.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using update_files::FileCase;
using update_files::kCases;
using update_files::source_machine;
using update_files::target_machine;

constexpr const char* kFile = "CONFIG1.DAT";

// --- What a run did

std::vector<Json> bios_calls(const Json& doc, std::string_view ax) {
  std::vector<Json> out;
  for (const Json& e : testkit::int_calls(doc, "15")) {
    if (e["in"]["ax"] == ax) out.push_back(e);
  }
  return out;
}

std::vector<Json> dos_calls(const Json& doc, std::string_view function) {
  std::vector<Json> out;
  for (const Json& e : testkit::int_calls(doc, "21")) {
    if (e["in"]["ax"].get<std::string>().substr(0, 2) == function) out.push_back(e);
  }
  return out;
}

std::vector<Json> change_requests(const Json& doc) {
  std::vector<Json> out;
  for (const Json& e : testkit::smi_calls(doc)) {
    if (e["smi"]["eax"].get<std::string>().substr(0, 6) == "534d04") out.push_back(e);
  }
  return out;
}

// The machine's lasting state, as far as an update could change it.
struct Lasting {
  Bytes cmos, eeprom, boot;
  std::uint64_t resets;
  bool operator==(const Lasting&) const = default;
};

Lasting lasting(const Json& doc) {
  return {testkit::cmos(doc), testkit::from_hex(doc["eeprom"].get<std::string>()),
          testkit::boot_sequence(doc), doc["resets"].get<std::uint64_t>()};
}

void expect_untouched(const Json& before, const Json& after) {
  EXPECT_EQ(lasting(after), lasting(before)) << "the machine's lasting state changed";
  EXPECT_TRUE(bios_calls(after, "ca01").empty()) << "a CMOS byte was written";
  EXPECT_TRUE(change_requests(after).empty()) << "a change request was made";
  EXPECT_TRUE(bios_calls(after, "d203").empty()) << "the EEPROM was written";
  EXPECT_TRUE(bios_calls(after, "ca04").empty()) << "a checksum recomputation was asked for";
  EXPECT_TRUE(testkit::port_writes(after, "8000").empty());
  EXPECT_TRUE(testkit::resets(after).empty());
  // Cleared at the start of the run, and not set again by a failed one.
  const std::string chipset = after["chipset_1031"].get<std::string>();
  EXPECT_EQ(std::stoul(chipset, nullptr, 16) & 0x40, 0u) << chipset;
}

class UpdateFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(UpdateFile, IsJudgedByItsFields) {
  const FileCase& c = GetParam();
  testkit::Workspace ws(source_machine());
  const RunResult cap = ws.tembra({kFile, "/c", "/q"});
  ASSERT_EQ(cap.exit_code, 0) << cap;
  const Bytes file = c.make(testkit::read_file(ws.file(kFile)));
  testkit::write_file(ws.file(kFile), file);

  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with /q" : "without /q");
    const Json before = target_machine(c.target);
    ws.set_machine(before);
    std::vector<std::string> args{kFile, "/u"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (quiet) args.push_back("/q");

    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, c.code) << r;
    if (quiet) {
      EXPECT_EQ(r.out, "") << r;
    } else {
      testkit::expect_golden(std::string("update/") + c.golden, r.out);
    }
    EXPECT_EQ(r.err, c.err) << r;
    EXPECT_EQ(testkit::read_file(ws.file(kFile)), file) << "the data file changed";

    const Json after = ws.machine();
    EXPECT_EQ(dos_calls(after, "48").size(), c.allocates ? 1u : 0u);
    if (c.code == 0) {
      EXPECT_EQ(bios_calls(after, "ca01").size(), 240u);
      EXPECT_EQ(change_requests(after).size(), 1u);
      // The EEPROM block is only checked, never applied, and its memory is given back.
      EXPECT_EQ(lasting(after).eeprom, lasting(before).eeprom);
      EXPECT_EQ(dos_calls(after, "49").size(), c.allocates ? 1u : 0u);
    } else {
      expect_untouched(before, after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedFiles, UpdateFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Files that cannot be opened for reading

TEST(UpdateFileOpen, AMissingFileOrAFolderEndsWithFour) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "no such file");
    testkit::Workspace ws;
    if (folder) fs::create_directory(ws.file(kFile));
    const Json before = ws.machine();
    const RunResult r = ws.tembra({kFile, "/u"});
    EXPECT_EQ(r.exit_code, 4) << r;
    testkit::expect_golden("update/cannot_open.txt", r.out);
    EXPECT_EQ(r.err, "") << r;
    expect_untouched(before, ws.machine());
    EXPECT_EQ(fs::is_directory(ws.file(kFile)), folder);

    const RunResult q = ws.tembra({kFile, "/u", "/q"});
    EXPECT_EQ(q.exit_code, 4) << q;
    EXPECT_EQ(q.out, "") << q;
  }
}

}  // namespace
