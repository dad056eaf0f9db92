// SPDX-License-Identifier: GPL-2.0-or-later
// The preview is the run: for machines x data files x command lines, the rehearsal's exit code,
// console output, standard error, captured file and machine state afterwards (its CMOS, EEPROM,
// boot sequence, chipset byte, restarts and trace) equal those of a real tembra run on a copy of
// the same machine file. A rehearsal that only counts its events gives all the same, and the
// number of events and of refused DOS memory requests the real trace holds. Given the machine
// file, it meets what the run meets around it: the data file's kind, the lock, the staged save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "e2e/update_files.h"
#include "testkit/machine_variants.h"
#include "testkit/testkit.h"
#include "tools/rehearsal.h"

namespace {

using testkit::Bytes;
using testkit::Json;
namespace fs = std::filesystem;

struct MachineCase {
  std::string name;
  const testkit::MachineVariant* variant;
  std::optional<std::string> pap;  // the /pap value every command line gets, if any
};

void PrintTo(const MachineCase& c, std::ostream* os) {
  *os << c.name;
}

// Every variant of the default desktop; the one with a password with the right, a wrong and no
// /pap.
std::vector<MachineCase> machine_cases() {
  std::vector<MachineCase> out;
  for (const testkit::MachineVariant& v : testkit::machine_variants()) {
    if (!v.password) {
      out.push_back({v.name, &v, std::nullopt});
      continue;
    }
    out.push_back({std::string(v.name) + "Right", &v, std::string(testkit::kVariantPap)});
    out.push_back({std::string(v.name) + "Wrong", &v, "101113"});
    out.push_back({std::string(v.name) + "Missing", &v, std::nullopt});
  }
  return out;
}

Json machine_doc(const MachineCase& m) {
  return testkit::vary(testkit::make_machine(), *m.variant);
}

// The file as captured on the source machine, once per test process.
const Bytes& captured() {
  static const Bytes file = [] {
    testkit::Workspace ws(update_files::source_machine());
    const auto r = ws.tembra({"src.dat", "/c"});
    if (r.exit_code != 0) throw std::runtime_error("the source capture failed");
    return testkit::read_file(ws.file("src.dat"));
  }();
  return file;
}

struct FileCase {
  const char* name;
  std::optional<Bytes> bytes;  // absent: there is no such file
};

std::vector<FileCase> files() {
  using namespace update_files;
  const Bytes& f = captured();
  std::vector<FileCase> out{{"Sound", f}, {"Missing", std::nullopt}};
  for (const char* name : {"CmosByte", "ChecksumByte", "ForeignMark", "TruncatedInCmos", "WrongBlockSum",
                           "LengthFFFFh", "LargestBlock", "Empty"}) {
    for (const auto& c : kCases) {
      if (std::string_view(c.name) == name) out.push_back({c.name, c.make(f)});
    }
  }
  Bytes other_level = f;
  other_level[kLevelAt + 5] = '6';
  reseal(other_level);
  out.push_back({"AnotherLevel", other_level});
  return out;
}

std::vector<std::vector<std::string>> command_lines(const MachineCase& m) {
  std::vector<std::vector<std::string>> out{{"/u"},
                                            {"/u", "/n"},
                                            {"/u", "/ski"},
                                            {"/u", "/man"},
                                            {"/u", "/newpap", "1e1f20", "/n"},
                                            {"/u", "/pap", "2c2d", "/pap", m.pap.value_or("2c2d")},
                                            {"/c"},
                                            {"/q"}};
  for (auto& line : out) {
    line.insert(line.begin(), "file.dat");
    const bool has_pap = line.size() > 2 && line[2] == "/pap";
    if (m.pap && !has_pap) line.insert(line.end(), {"/pap", *m.pap});
  }
  out.push_back({"file.dat"});  // too few arguments: the usage screen
  out.push_back({"/c", "file.dat"});
  return out;
}

// Changes the current folder for a scope.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class PlanProperty : public ::testing::TestWithParam<MachineCase> {};

TEST_P(PlanProperty, RehearsalEqualsTheRealRun) {
  const MachineCase& m = GetParam();
  const Json doc = machine_doc(m);
  for (const FileCase& file : files()) {
    for (const auto& args : command_lines(m)) {
      std::string shown;
      for (const auto& a : args) shown += " " + a;
      SCOPED_TRACE(std::string(file.name) + ":" + shown);

      testkit::Workspace ws(doc);
      testkit::TempDir copy;
      for (const fs::path& dir : {ws.dir(), copy.path()}) {
        if (file.bytes) testkit::write_file(dir / "file.dat", *file.bytes);
      }
      const auto real = ws.tembra(args);

      tool::Rehearsal plan, counted;
      {
        InFolder in(copy.path());
        plan = tool::rehearse(doc, args);
        counted = tool::rehearse(doc, args, std::nullopt, tool::Events::counted);
      }
      EXPECT_EQ(plan.exit_code, real.exit_code);
      EXPECT_EQ(plan.output, real.out);
      EXPECT_EQ(plan.errors, real.err);

      const Json after_doc = ws.machine();
      const auto after = firmware::sim::parse_machine(after_doc);
      EXPECT_EQ(plan.after.cmos, after.cmos);
      EXPECT_EQ(plan.after.eeprom, after.eeprom);
      EXPECT_EQ(plan.after.boot_sequence, after.boot_sequence);
      EXPECT_EQ(plan.after.chipset_1031, after.chipset_1031);
      EXPECT_EQ(plan.after.resets, after.resets);
      EXPECT_EQ(plan.trace(), Json(testkit::trace(after_doc)));

      const std::vector<Json> events = testkit::trace(after_doc);
      const auto refused = std::count_if(events.begin(), events.end(), [](const Json& e) {
        return e.value("int", "") == "21" && e["in"]["ax"].get<std::string>().starts_with("48") &&
               e["out"]["cf"] == 1;
      });
      EXPECT_EQ(plan.event_count, events.size());
      EXPECT_EQ(plan.refused_allocations, static_cast<std::size_t>(refused));
      EXPECT_EQ(counted.exit_code, plan.exit_code);
      EXPECT_EQ(counted.output, plan.output);
      EXPECT_EQ(counted.errors, plan.errors);
      EXPECT_EQ(counted.after.cmos, plan.after.cmos);
      EXPECT_EQ(counted.after.eeprom, plan.after.eeprom);
      EXPECT_EQ(counted.after.boot_sequence, plan.after.boot_sequence);
      EXPECT_EQ(counted.after.resets, plan.after.resets);
      EXPECT_EQ(counted.capture, plan.capture);
      EXPECT_EQ(counted.event_count, events.size());
      EXPECT_EQ(counted.refused_allocations, plan.refused_allocations);
      EXPECT_TRUE(counted.events.empty());

      // A capture's file is the one the real run wrote; the rehearsal's copy folder stays as it was.
      const bool written = real.exit_code == 0 && fs::exists(ws.file("file.dat")) &&
                           (!file.bytes || testkit::read_file(ws.file("file.dat")) != *file.bytes);
      if (plan.capture) {
        EXPECT_EQ(*plan.capture, testkit::read_file(ws.file("file.dat")));
      } else {
        EXPECT_FALSE(written);
      }
      if (file.bytes) {
        EXPECT_EQ(testkit::read_file(copy.path() / "file.dat"), *file.bytes);
      } else {
        EXPECT_FALSE(fs::exists(copy.path() / "file.dat"));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, PlanProperty, ::testing::ValuesIn(machine_cases()),
                         [](const auto& info) { return info.param.name; });

// What the run meets beside the firmware, in the folder of the machine file and its data file:
// the rehearsal given that machine file ends as the real run does, and changes nothing there.
struct Surrounding {
  const char* name;
  std::function<void(const fs::path& dir)> plant;
  std::vector<std::string> args;
  int exit_code;
};

void PrintTo(const Surrounding& c, std::ostream* os) {
  *os << c.name;
}

// A pseudo-terminal whose other side has closed: its name stays while this process holds it open.
std::string hung_up_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no-terminal";
  const std::string name = ::ptsname(master);
  static_cast<void>(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));  // held until the test ends
  ::close(master);
  return name;
}

std::vector<Surrounding> surroundings() {
  const auto link_to = [](const char* target) {
    return [target](const fs::path& dir) { fs::create_symlink(target, dir / "T.DAT"); };
  };
  const auto lock = [](const std::function<void(const fs::path&)>& make) {
    return [make](const fs::path& dir) { make(dir / "machine.json.lock"); };
  };
  return {
      {"CaptureIntoAFifoWithoutReader",
       [](const fs::path& d) { ::mkfifo((d / "T.DAT").c_str(), 0600); },
       {"T.DAT", "/c"},
       4},
      {"CaptureIntoASocket",
       [](const fs::path& d) { ASSERT_TRUE(testkit::make_socket(d / "T.DAT")); },
       {"T.DAT", "/c"},
       4},
      {"CaptureIntoAFullDevice", link_to("/dev/full"), {"T.DAT", "/c"}, 4},
      {"CaptureIntoTheNullDevice", link_to("/dev/null"), {"T.DAT", "/c"}, 0},
      {"CaptureIntoAHungUpTerminal",
       [](const fs::path& d) { fs::create_symlink(hung_up_terminal(), d / "T.DAT"); },
       {"T.DAT", "/c"},
       4},
      {"LockIsAFolder", lock([](const fs::path& p) { fs::create_directory(p); }), {"T.DAT", "/c"}, 2},
      {"LockIsAFifo", lock([](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }), {"T.DAT", "/c"}, 2},
      {"LockIsADanglingLink",
       lock([](const fs::path& p) { fs::create_symlink("nowhere", p); }),
       {"T.DAT", "/c"},
       2},
      {"LockIsAFolderOnTheUsageScreen",
       lock([](const fs::path& p) { fs::create_directory(p); }),
       {"T.DAT"},
       2},
      {"LockIsAFolderForABadFirstArgument",
       lock([](const fs::path& p) { fs::create_directory(p); }),
       {"/c", "T.DAT"},
       1},
  };
}

class PlanMeetsTheFiles : public ::testing::TestWithParam<Surrounding> {};

TEST_P(PlanMeetsTheFiles, AsTheRunDoes) {
  TEMBRA_LINUX_BUILD_ONLY("devices, FIFOs and sockets in place of the data file, and the lock");
  const Surrounding& c = GetParam();
  testkit::Workspace ws;
  c.plant(ws.dir());
  const Json doc = ws.machine();
  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(ws.dir())) before.push_back(e.path().string());

  tool::Rehearsal plan;
  {
    InFolder in(ws.dir());
    plan = tool::rehearse(doc, c.args, ws.machine_path(), tool::Events::counted);
  }
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(ws.dir())) after.push_back(e.path().string());
  EXPECT_EQ(after, before) << "the rehearsal made or removed a file";

  const auto real = ws.tembra(c.args);
  EXPECT_EQ(real.exit_code, c.exit_code) << real;
  EXPECT_EQ(plan.exit_code, real.exit_code);
  EXPECT_EQ(plan.output, real.out);
  EXPECT_EQ(plan.errors, real.err);
  EXPECT_EQ(plan.after.cmos, firmware::sim::parse_machine(ws.machine()).cmos);
}

INSTANTIATE_TEST_SUITE_P(Files, PlanMeetsTheFiles, ::testing::ValuesIn(surroundings()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
