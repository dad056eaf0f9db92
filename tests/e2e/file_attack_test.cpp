// SPDX-License-Identifier: GPL-2.0-or-later
// The files around a machine under attack by a local user who can write the machine's folder:
// planted links and files at the names a run uses, devices and FIFOs in place of files, the
// machine's own files given as the data file, hard links, read-only folders (run as an
// unprivileged user), a full disk. Each case has one outcome: its exit code, at most one line on
// standard error, and every file around either byte-identical or written as it should be; plan,
// rehearsing the same command line first, ends with the same code and changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/texts.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

using testkit::kBanner;
using testkit::kSuccess;
// These ids must belong to the user and group that run_as names to setpriv as nobody and nogroup:
// the folder is handed over by number but the program is started by name.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The two texts differ in more than the verb: the one for reading has two spaces after the name
// and one before the line end. Standard output is compared as a whole string, so these spaces
// count.
std::string out_open_failed(const std::string& name, bool writing) {
  return std::string(kBanner) + (writing ? "\nCould not open File :  " + name + " for writing.\n"
                                         : "\nCould not open File :  " + name + "  for reading. \n");
}

// What a folder holds: every name with its kind and contents (a link's target, a file's bytes).
using Snapshot = std::map<std::string, std::string>;
// Keys are paths relative to the folder, such as "ro/C.DAT", and links to folders are not entered.
// Modes and owners are not recorded, so a change of mode alone never makes two snapshots differ.
Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    // The link test has to come first, because is_regular_file follows links. P.DAT, a link to
    // /proc/self/status, would otherwise be read as a file whose text differs from one moment to
    // the next.
    if (e.is_symlink()) {
      out[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const Bytes b = testkit::read_file(e.path());
      out[name] = "file " + std::string(b.begin(), b.end());
    } else {
      // FIFOs, sockets and devices are noted by kind and not opened, since reading a FIFO that has
      // no writer would block the test itself.
      out[name] = e.is_directory() ? "folder" : "other";
    }
  }
  return out;
}

// The machine's lasting state, which a refused run must leave as it was.
std::string lasting(const Json& doc) {
  // The document is parsed and only these four values are joined, because a run that is allowed to
  // save also writes a new trace, which would make a comparison of the whole file fail.
  const firmware::sim::MachineState st = firmware::sim::parse_machine(doc);
  return testkit::to_hex(st.cmos) + "/" + testkit::to_hex(st.eeprom) + "/" +
         testkit::to_hex(st.boot_sequence) + "/" + std::to_string(st.resets);
}

// Runs as an unprivileged user: as root through setpriv (nobody:nogroup, the folder handed to
// them), as anyone else directly, since permission bits already bind them.
bool unprivileged_ready(const fs::path& dir) {
  if (::geteuid() != 0) return true;
  // The iterator yields what is in the folder but not the folder itself, which therefore gets its
  // own chown at the end. lchown changes a planted link and not its target, which may lie outside
  // the folder, as /dev/full does.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (::lchown(e.path().c_str(), kNobody, kNogroup) != 0) return false;
  }
  return ::chown(dir.c_str(), kNobody, kNogroup) == 0;
}

RunResult run_as(const std::string& bin, const testkit::Workspace& ws, const std::vector<std::string>& args,
                 bool unprivileged) {
  // Only root can switch to another user. Anyone else already runs under the permission bits, so
  // the program is started directly with the same arguments.
  if (!unprivileged || ::geteuid() != 0) return testkit::run(bin, args, ws.options());
  // setpriv takes its own options first, then the program and its arguments. Clearing the
  // supplementary groups matters because those of root would otherwise stay and could still grant
  // access through a file's group bits.
  std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", bin};
  all.insert(all.end(), args.begin(), args.end());
  return testkit::run("/usr/bin/setpriv", all, ws.options());
}

RunResult run_tembra(const testkit::Workspace& ws, const std::vector<std::string>& args, bool unprivileged) {
  return run_as(testkit::tembra_bin(), ws, args, unprivileged);
}

// The same command line rehearsed by plan, as the same user.
RunResult run_plan(const testkit::Workspace& ws, const std::vector<std::string>& args, bool unprivileged) {
  std::vector<std::string> all{"plan"};
  all.insert(all.end(), args.begin(), args.end());
  return run_as(testkit::tool_bin(), ws, all, unprivileged);
}

// The reference is made by the program itself in a separate workspace with the default machine, so
// a test can compare its own capture with it without stored bytes. Each call is one more run of
// the program.
Bytes captured_on_default() {
  testkit::Workspace ws;
  const RunResult r = ws.tembra({"REF.DAT", "/c", "/q"});
  EXPECT_EQ(r.exit_code, 0) << r;
  return testkit::read_file(ws.file("REF.DAT"));
}

// This file stands where a planted link points. No case lists it under `changed`, so the snapshot
// comparison fails if a run writes through the link.
const std::string kVictim = "victim.txt";
const std::string kVictimText = "not to be touched";

// The table in attacks() fills this struct by position, so the order of the fields is part of its
// format. Fields from `check` on have defaults, and a row that needs a later one writes {} or a
// value for those before it.
struct Attack {
  const char* name;
  std::function<void(const testkit::Workspace&)> plant;
  std::vector<std::string> args;
  int exit_code;
  // Both expected texts are functions because they can contain paths of the workspace, which
  // exists only once the test body has made it.
  std::function<std::string(const testkit::Workspace&)> out;  // standard output
  std::function<std::string(const testkit::Workspace&)> err;  // standard error: "" or one line
  // The names whose contents may change (the machine file always may: its trace is new); every
  // other name stays exactly as it was. A name not there before must be listed to appear.
  std::vector<std::string> changed;
  // Called last, after the snapshots have been compared. It is the place to verify the contents of
  // names listed in `changed`, which that comparison leaves out.
  std::function<void(const testkit::Workspace&)> check = {};
  bool unprivileged = false;
  // False where the planted thing cannot be read as a machine: parsing it before the run would
  // block on a FIFO, or read /dev/zero without end.
  bool machine_state_kept = true;            // the refused run leaves the machine's lasting state as it was
  std::vector<std::string> root_owned = {};  // handed back to root after the folder went to nobody
};

// GoogleTest finds this overload by argument lookup and prints the case by its name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Attack& a, std::ostream* os) {
  *os << a.name;
}

std::string banner_and_success(const testkit::Workspace&) {
  return std::string(kBanner) + std::string(kSuccess);
}
std::string nothing(const testkit::Workspace&) {
  return "";
}
// The message names the machine file by the path the run was given but its lock by the resolved
// path. {REAL}, six characters long, is replaced only when the returned function is called, as
// canonical() needs a file that exists.
std::function<std::string(const testkit::Workspace&)> machine_line(const std::string& fault) {
  return [fault](const testkit::Workspace& ws) {
    std::string f = fault;
    if (const auto at = f.find("{REAL}"); at != std::string::npos) {
      f.replace(at, 6, fs::canonical(ws.machine_path()).string());
    }
    return "tembra: machine file " + ws.machine_path().string() + ": " + f + "\n";
  };
}

void plant_victim(const testkit::Workspace& ws) {
  testkit::write_file(ws.file(kVictim), kVictimText);
}

std::vector<Attack> attacks() {
  // The name is captured by value, since the returned function is called long after attacks() has
  // ended.
  const auto refused = [](const std::string& name, bool writing) {
    return [name, writing](const testkit::Workspace&) { return out_open_failed(name, writing); };
  };
  const auto capture_in = [](const std::string& name) {
    return [name](const testkit::Workspace& ws) {
      EXPECT_TRUE(testkit::read_file(ws.file(name)) == captured_on_default())
          << name << " is not the capture";
    };
  };
  // Each row reads: name, what to plant, arguments, exit code, standard output, standard error,
  // names that may change, then the optional fields. A row that lists no changed names still
  // allows a new trace in the machine file and a lock that was not there before.
  return {
      // Names the run makes beside the machine file, planted by someone else.
      {"LinkAtTheOldFixedTemporaryName",
       [](const testkit::Workspace& ws) {
         plant_victim(ws);
         fs::create_symlink(kVictim, ws.file("machine.json.tmp"));
       },
       {"C.DAT", "/c"},
       0,
       banner_and_success,
       nothing,
       {"C.DAT", "machine.json.lock"}},
      {"LinkAtAStagedName",
       [](const testkit::Workspace& ws) {
         // The link must still be there afterwards, as its name is not in the changed list. The
         // next case plants a regular file under the same kind of name, and that one has to be
         // gone.
         plant_victim(ws);
         fs::create_symlink(kVictim, ws.file(".machine.json.AbC123"));
       },
       {"C.DAT", "/c"},
       0,
       banner_and_success,
       nothing,
       {"C.DAT", "machine.json.lock"}},
      {"StagedFileOfAKilledRunIsRemoved",
       [](const testkit::Workspace& ws) { testkit::write_file(ws.file(".machine.json.Zz09aB"), "{\"half"); },
       {"C.DAT", "/c"},
       0,
       banner_and_success,
       nothing,
       {"C.DAT", "machine.json.lock", ".machine.json.Zz09aB"},
       [](const testkit::Workspace& ws) { EXPECT_FALSE(fs::exists(ws.file(".machine.json.Zz09aB"))); }},
      {"LinkAtTheLock",
       [](const testkit::Workspace& ws) {
         // The link dangles on purpose: opening it with creation would make created-anywhere, and
         // the snapshot would show that as a new name.
         fs::create_symlink(ws.file("created-anywhere"), ws.file("machine.json.lock"));
       },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("its lock {REAL}.lock is a symbolic link, which is not followed"),
       {}},
      {"FifoAtTheLock",
       [](const testkit::Workspace& ws) { ::mkfifo(ws.file("machine.json.lock").c_str(), 0600); },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("its lock {REAL}.lock is not a regular file"),
       {}},
      {"LockLeftByARootRunIsReadOnlyForOthers",
       [](const testkit::Workspace& ws) {
         // Mode 0444 and root as owner leave others only an open for reading. That is enough for
         // flock, which needs no write access, so the run is expected to succeed.
         testkit::write_file(ws.file("machine.json.lock"), "");
         ::chmod(ws.file("machine.json.lock").c_str(), 0444);
       },
       {"C.DAT", "/c"},
       0,
       banner_and_success,
       nothing,
       {"C.DAT"},
       {},
       true,
       true,
       {"machine.json.lock"}},

      {"LockIsAFolder",
       [](const testkit::Workspace& ws) { fs::create_directory(ws.file("machine.json.lock")); },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("its lock {REAL}.lock is not a regular file"),
       {}},
      {"LockUnreadable",
       [](const testkit::Workspace& ws) {
         // The lock goes back to root after the handover, so mode 0 shuts the unprivileged run
         // out. The test, when it is root, can still read the file for its snapshots.
         testkit::write_file(ws.file("machine.json.lock"), "");
         ::chmod(ws.file("machine.json.lock").c_str(), 0);
       },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("its lock {REAL}.lock cannot be opened: Permission denied"),
       {},
       {},
       true,
       true,
       {"machine.json.lock"}},
      {"FolderTakesNoStagedSave",
       [](const testkit::Workspace& ws) {
         // The lock has to exist before the folder loses its write bit; otherwise the run could
         // not create it and would not get as far as the save this case is about.
         testkit::write_file(ws.file("machine.json.lock"), "");
         // The old file can be opened for writing even though the folder takes no new names. It is
         // listed as changed because its contents may already be new when the save of the machine
         // fails.
         testkit::write_file(ws.file("C.DAT"), "old");
         ::chmod(ws.file("C.DAT").c_str(), 0666);
         ::chmod(ws.dir().c_str(), 0555);
       },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("cannot save: cannot create a temporary file beside it: Permission denied"),
       {"C.DAT"},
       {},
       true},

      // Things that are not a machine file.
      {"MachineFileIsAFifo",
       [](const testkit::Workspace& ws) {
         // The name has to be free first, because mkfifo fails on one that exists. Nothing ever
         // writes to this FIFO, so a plain blocking open for reading would hang the run.
         fs::remove(ws.machine_path());
         ::mkfifo(ws.machine_path().c_str(), 0600);
       },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("not a regular file"),
       {"machine.json.lock"},
       {},
       false,
       false},
      {"MachineFileLeadsToADeviceThatNeverEnds",
       [](const testkit::Workspace& ws) {
         // The snapshot stores only the link's target text, so comparing the folder does not read
         // the device.
         fs::remove(ws.machine_path());
         fs::create_symlink("/dev/zero", ws.machine_path());
       },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("not a regular file"),
       {},
       {},
       false,
       false},
      {"MachineFileOver16MiB",
       [](const testkit::Workspace& ws) {
         std::string text = testkit::read_text(ws.machine_path());
         // The 16777217 spaces go in after the first character, where JSON allows white space. The
         // text stays valid and exceeds the limit of 16777216 bytes whatever its former length, so
         // only the size can be the reason for the refusal.
         text.insert(1, std::string((16u << 20) + 1, ' '));
         testkit::write_file(ws.machine_path(), text);
       },
       {"C.DAT", "/c"},
       2,
       nothing,
       machine_line("larger than 16 MiB"),
       {"machine.json.lock"},
       {},
       false,
       false},

      // The machine's own files as the data file: refused before anything is written.
      {"DataFileIsTheMachineFile", {}, {"machine.json", "/c"}, 4, refused("machine.json", true), nothing, {}},
      {"DataFileIsTheMachineFileToUpdate",
       {},
       {"machine.json", "/u"},
       4,
       refused("machine.json", false),
       nothing,
       {}},
      {"DataFileIsTheLock",
       {},
       {"machine.json.lock", "/c"},
       4,
       refused("machine.json.lock", true),
       nothing,
       {}},
      {"DataFileIsAStagedName",
       {},
       {".machine.json.x1Y2z3", "/c"},
       4,
       refused(".machine.json.x1Y2z3", true),
       nothing,
       {}},
      {"DataFileIsALinkToTheMachineFile",
       [](const testkit::Workspace& ws) { fs::create_symlink("machine.json", ws.file("M.DAT")); },
       {"M.DAT", "/c"},
       4,
       refused("M.DAT", true),
       nothing,
       {}},
      {"DataFileIsAHardLinkToTheMachineFile",
       [](const testkit::Workspace& ws) { fs::create_hard_link(ws.machine_path(), ws.file("M.DAT")); },
       {"M.DAT", "/c"},
       4,
       refused("M.DAT", true),
       nothing,
       {"M.DAT"}},

      // Data files that are not plain files.
      {"DataFileIsADanglingLink",
       [](const testkit::Workspace& ws) {
         // Following the link would create made-through-the-link. The empty changed list turns
         // that new name into a failure.
         fs::create_symlink(ws.file("made-through-the-link"), ws.file("D.DAT"));
       },
       {"D.DAT", "/c"},
       4,
       refused("D.DAT", true),
       nothing,
       {}},
      {"DataFileIsAFifoWithoutReader",
       [](const testkit::Workspace& ws) { ::mkfifo(ws.file("F.DAT").c_str(), 0600); },
       {"F.DAT", "/c"},
       4,
       refused("F.DAT", true),
       nothing,
       {}},
      {"DataFileIsASocket",
       [](const testkit::Workspace& ws) { ASSERT_TRUE(testkit::make_socket(ws.file("S.DAT"))); },
       {"S.DAT", "/c"},
       4,
       refused("S.DAT", true),
       nothing,
       {}},
      {"DataFileIsAFullDevice",
       [](const testkit::Workspace& ws) { fs::create_symlink("/dev/full", ws.file("F.DAT")); },
       {"F.DAT", "/c"},
       4,
       [](const testkit::Workspace&) { return std::string(kBanner) + "\nCould not write File :  F.DAT \n"; },
       nothing,
       {"machine.json.lock"}},
      {"DataFileIsAProcessStatus",
       [](const testkit::Workspace& ws) { fs::create_symlink("/proc/self/status", ws.file("P.DAT")); },
       {"P.DAT", "/c"},
       4,
       refused("P.DAT", true),
       nothing,
       {"machine.json.lock"}},
      {"DataFileIsAFifoWithoutWriter",
       [](const testkit::Workspace& ws) { ::mkfifo(ws.file("F.DAT").c_str(), 0600); },
       {"F.DAT", "/u"},
       4,
       refused("F.DAT", false),
       nothing,
       {}},
      {"DataFileWithAHardLinkIsRewrittenInPlace",
       [](const testkit::Workspace& ws) {
         testkit::write_file(ws.file("C.DAT"), "old");
         // Both names share one file. Replacing C.DAT by a rename would leave "old" under
         // OTHER.DAT and a link count of 1, so the check reads the other name and expects a count
         // of 2.
         fs::create_hard_link(ws.file("C.DAT"), ws.file("OTHER.DAT"));
       },
       {"C.DAT", "/c"},
       0,
       banner_and_success,
       nothing,
       {"C.DAT", "OTHER.DAT", "machine.json.lock"},
       [capture_in](const testkit::Workspace& ws) {
         capture_in("OTHER.DAT")(ws);
         EXPECT_EQ(fs::hard_link_count(ws.file("C.DAT")), 2u);
       }},

      // A read-only folder, as a user whom its mode binds.
      {"ReadOnlyFolderWithAWritableFileIsWrittenInPlace",
       [](const testkit::Workspace& ws) {
         // No temporary can be made in a folder of mode 0555, but the file inside has mode 0666
         // and can be opened for writing, so rewriting it in place is the only way to succeed.
         fs::create_directory(ws.file("ro"));
         testkit::write_file(ws.file("ro/C.DAT"), "old");
         ::chmod(ws.file("ro/C.DAT").c_str(), 0666);
         ::chmod(ws.file("ro").c_str(), 0555);
       },
       {"ro/C.DAT", "/c"},
       0,
       banner_and_success,
       nothing,
       {"ro/C.DAT", "machine.json.lock"},
       capture_in("ro/C.DAT"),
       true},
      {"ReadOnlyFolderTakesNoNewFile",
       [](const testkit::Workspace& ws) {
         fs::create_directory(ws.file("ro"));
         ::chmod(ws.file("ro").c_str(), 0555);
       },
       {"ro/N.DAT", "/c"},
       4,
       refused("ro/N.DAT", true),
       nothing,
       {"machine.json.lock"},
       {},
       true},
      {"ReadOnlyFileIsNotReplaced",
       [](const testkit::Workspace& ws) {
         // The folder itself is writable here, and a rename over C.DAT would need no permission on
         // the file. The refusal must therefore come from a look at the file's own mode.
         testkit::write_file(ws.file("C.DAT"), "old");
         ::chmod(ws.file("C.DAT").c_str(), 0444);
       },
       {"C.DAT", "/c"},
       4,
       refused("C.DAT", true),
       nothing,
       {},
       {},
       true},
  };
}

class FileAttack : public ::testing::TestWithParam<Attack> {};

// The order matters: plant, hand the folder over, give some files back to root, record the state,
// rehearse with plan, run, compare. plan must come before the run, since both are judged against
// the same first snapshot.
TEST_P(FileAttack, FailsSafelyOrWritesWhatItShould) {
  const Attack& a = GetParam();
  testkit::Workspace ws;
  if (a.plant) a.plant(ws);
  if (a.unprivileged && !unprivileged_ready(ws.dir())) GTEST_SKIP() << "cannot hand the folder to nobody";
  // The handover gave every entry to nobody, so files that should belong to root are changed back
  // only now. Without root there is no handover and nothing to undo.
  for (const std::string& name : a.root_owned) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(ws.file(name).c_str(), 0, 0), 0);
    }
  }
  std::string state_before;
  if (a.machine_state_kept) state_before = lasting(ws.machine());
  Snapshot before = snapshot(ws.dir());

  // plan first: it ends as the run will, and leaves every file as it was.
  if (testkit::have_tool()) {
    // plan runs under the same user as the real run, as its exit code depends on the same
    // permissions.
    const RunResult p = run_plan(ws, a.args, a.unprivileged);
    EXPECT_EQ(p.exit_code, a.exit_code) << p;
    const std::string line = a.err(ws);
    // plan may report the expected line in two ways. If its standard error is empty, the line must
    // appear in its output behind "  | "; if it wrote to standard error, the text is not compared
    // here.
    if (!line.empty() && p.err.empty()) {
      EXPECT_NE(p.out.find("  | " + line), std::string::npos) << p;
    }
    // This comparison is stricter than the one after the run: nothing is taken out, so even a new
    // lock or a new trace in the machine file counts as a change.
    EXPECT_EQ(snapshot(ws.dir()), before) << "plan changed, made or removed a file";
  }

  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run_tembra(ws, a.args, a.unprivileged);
  // A blocking open of a FIFO or an endless read shows up here as time. The check comes after the
  // run has returned and does not interrupt it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the run waited";
  if (::geteuid() == 0) ::chmod(ws.dir().c_str(), 0700);  // let the clean-up in
  // Links are left out because chmod follows them and would change a folder elsewhere. The new
  // modes do not disturb the comparison below, as snapshots hold none.
  for (const auto& e : fs::recursive_directory_iterator(ws.dir())) {
    if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
  }

  EXPECT_EQ(r.exit_code, a.exit_code) << r;
  EXPECT_EQ(r.out, a.out(ws)) << r;
  EXPECT_EQ(r.err, a.err(ws)) << r;
  Snapshot after = snapshot(ws.dir());
  // Removing a name from both sides lets it change, appear or vanish. The staged file
  // .machine.json.Zz09aB, for example, is in `before` only, and without this step its removal
  // would count as a difference.
  for (const std::string& name : a.changed) {
    before.erase(name);
    after.erase(name);
  }
  before.erase("machine.json");
  after.erase("machine.json");
  // A lock that was planted stays in the comparison, so a run that replaced a link or a FIFO at
  // that name with a regular file would be caught.
  if (!before.contains("machine.json.lock")) after.erase("machine.json.lock");  // made by the run
  EXPECT_EQ(after, before) << "a file around the run changed, appeared or went";
  if (a.machine_state_kept) {
    EXPECT_EQ(lasting(ws.machine()), state_before) << "the machine file lost its state";
  }
  if (a.check) a.check(ws);
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique,
// which binds the name field of every row.
INSTANTIATE_TEST_SUITE_P(Files, FileAttack, ::testing::ValuesIn(attacks()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Capture over an existing file: mode and owner stay.

TEST(ExistingDataFile, KeepsItsModeAndOwner) {
  testkit::Workspace ws;
  testkit::write_file(ws.file("C.DAT"), "old");
  // 0640 differs from the 0600 that a newly made capture gets, so a file replaced without copying
  // the old mode would be noticed.
  ASSERT_EQ(::chmod(ws.file("C.DAT").c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(ws.file("C.DAT").c_str(), kNobody, kNogroup), 0);
  }
  const RunResult r = ws.tembra({"C.DAT", "/c", "/q"});
  ASSERT_EQ(r.exit_code, 0) << r;
  struct stat st {};
  ASSERT_EQ(::stat(ws.file("C.DAT").c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits together with the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
  }
  EXPECT_TRUE(testkit::read_file(ws.file("C.DAT")) == captured_on_default());
}

// --- Modes of what the programs create, whatever the umask.

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileModes, EverythingHoldingCmosBytesIs0600AndTheLockFollowsTheMachine) {
  // The two masks catch opposite mistakes. Under 022 a file created with the usual 0666 would end
  // as 0644, too open; under 077 a lock created with 0640 would end as 0600 unless its mode is set
  // explicitly.
  for (const char* mask : {"022", "077"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    testkit::TempDir dir;
    const auto under_umask = [&](const std::string& bin, std::vector<std::string> args,
                                 const testkit::Env& env = {}) {
      // The shell takes the program as $0 and the arguments as "$@", so exec starts it with its
      // words intact. The umask is set in the child only, and the test process keeps its own.
      args.insert(args.begin(), {"-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\"", bin});
      return testkit::run("/bin/sh", args, {.env = env, .cwd = dir.path()});
    };
    // The default machine, made on first use, and a capture.
    const testkit::Env fresh{{"XDG_STATE_HOME", dir.file("state").string()}};
    RunResult r = under_umask(testkit::tembra_bin(), {"C.DAT", "/c", "/q"}, fresh);
    ASSERT_EQ(r.exit_code, 0) << r;
    const fs::path def = dir.file("state/tembra/machine.json");
    EXPECT_EQ(mode_of(def), 0600u);
    EXPECT_EQ(mode_of(def.string() + ".lock"), 0600u);
    EXPECT_EQ(mode_of(dir.file("C.DAT")), 0600u);
    // A machine from the tool.
    if (testkit::have_tool()) {
      r = under_umask(testkit::tool_bin(), {"machine", "new", "m.json"});
      ASSERT_EQ(r.exit_code, 0) << r;
      EXPECT_EQ(mode_of(dir.file("m.json")), 0600u);
      EXPECT_EQ(mode_of(dir.file("m.json.lock")), 0600u);
    }
    // An existing machine file keeps its mode through a run, and a new lock takes it.
    testkit::write_machine(dir.file("shared.json"), testkit::make_machine());
    ASSERT_EQ(::chmod(dir.file("shared.json").c_str(), 0640), 0);
    r = under_umask(testkit::tembra_bin(), {"C2.DAT", "/c", "/q"},
                    {{"TEMBRA_MACHINE", dir.file("shared.json").string()}});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(mode_of(dir.file("shared.json")), 0640u);
    EXPECT_EQ(mode_of(dir.file("shared.json.lock")), 0640u);
    // Staged files have names that begin with a dot, so a leftover of any of the runs in this
    // folder is found without knowing its random ending.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
    }
  }
}

// --- Links to the machine file: one lock, one file.

TEST(MachineThroughALink, TheLinkStaysAndRunsThroughItAndTheRealNameExcludeEachOther) {
  testkit::Workspace ws;
  const fs::path real_dir = ws.file("real");
  fs::create_directory(real_dir);
  // The file is moved first and the link made afterwards under the old name, so the workspace's
  // default path leads to the real file in another folder.
  fs::rename(ws.machine_path(), real_dir / "m.json");
  fs::create_symlink(real_dir / "m.json", ws.machine_path());  // the workspace's name is now a link
  testkit::write_file(ws.file("U.DAT"), captured_on_default());

  // Every update restarts the machine once: a lost save shows as a missing restart.
  constexpr int kRuns = 16;
  std::vector<std::thread> runs;
  // All elements exist before the threads start, and each thread writes only its own, so the
  // vector needs no mutex. It is read after every thread has been joined.
  std::vector<RunResult> results(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    runs.emplace_back([&, k] {
      // Even runs go through the link and odd ones use the real path, eight of each. If each path
      // had a lock of its own, the two groups would not exclude each other.
      const testkit::Env via =
          k % 2 == 0 ? testkit::Env{} : testkit::Env{{"TEMBRA_MACHINE", (real_dir / "m.json").string()}};
      results[k] = ws.tembra({"U.DAT", "/u", "/q"}, {}, via);
    });
  }
  for (auto& t : runs) t.join();
  for (const RunResult& r : results) EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(fs::is_symlink(ws.machine_path()));
  // If two runs both loaded a count of 5, both would save 6 and the total would end at 15 instead
  // of 16.
  EXPECT_EQ(firmware::sim::parse_machine(testkit::read_machine(real_dir / "m.json")).resets, kRuns);
  EXPECT_TRUE(fs::exists(real_dir / "m.json.lock"));
  EXPECT_FALSE(fs::exists(ws.file("machine.json.lock"))) << "the lock belongs beside the real file";
}

// --- A lock held by another run: said once after about a second, then the wait goes on.

TEST(LockHeld, OneLineSaysSoAndTheRunGoesOnWhenItIsFree) {
  testkit::Workspace ws;
  ASSERT_EQ(ws.tembra({"C0.DAT", "/c", "/q"}).exit_code, 0);  // the lock file exists now
  // O_CLOEXEC keeps the descriptor out of the program started below. A flock belongs to the open
  // file, so an inherited copy would hold the lock even after the thread closes this one.
  const int fd = ::open((ws.machine_path().string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread release([fd] {
    // 1800 ms lies beyond the second or so after which the waiting line is due, and closing the
    // only descriptor then releases the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    ::close(fd);
  });
  const std::string waiting =
      ": machine file " + ws.machine_path().string() + ": in use by another run; waiting for it to finish\n";
  const RunResult r = ws.tembra({"C.DAT", "/c", "/q"});
  std::vector<std::string> tool_args = {"machine", "new", ws.machine_path().string(), "--force"};
  // The join comes before the checks because a std::thread destroyed while still joinable ends the
  // whole process.
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err, "tembra" + waiting);
  EXPECT_EQ(r.out, "");

  // A run that gets the lock within the second says nothing.
  EXPECT_EQ(ws.tembra({"C.DAT", "/c", "/q"}).err, "");

  if (testkit::have_tool()) {
    const int fd2 = ::open((ws.machine_path().string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd2, LOCK_EX), 0);
    std::thread release2([fd2] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::close(fd2);
    });
    const RunResult t = ws.tool(tool_args);
    release2.join();
    EXPECT_EQ(t.exit_code, 0) << t;
    EXPECT_EQ(t.err, "tembra-tool" + waiting);
  }
}

// --- The choice of machine without a home.

TEST(MachineChoice, NoHomeIsAClearErrorAndARelativeStateHomeIsIgnored) {
  testkit::TempDir dir;
  // With both variables absent there is no base for a default path. The run has to stop with 2 and
  // must not fall back to the current folder, which is why the folder is checked to be empty.
  RunResult r =
      testkit::tembra({"C.DAT", "/c"},
                      {.env = {{"HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}}, .cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tembra: no machine file: TEMBRA_MACHINE is not set, and without HOME or an absolute "
            "XDG_STATE_HOME there is no place for the default machine\n");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is made under the current folder";

  // The XDG base directory specification has relative paths ignored, so the default goes below
  // HOME at .local/state, and no folder named "relative" may appear.
  r = testkit::tembra({"C.DAT", "/c", "/q"},
                      {.env = {{"HOME", dir.file("home").string()}, {"XDG_STATE_HOME", "relative/state"}},
                       .cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(fs::exists(dir.file("home/.local/state/tembra/machine.json")));
  EXPECT_FALSE(fs::exists(dir.file("relative")));
}

// --- Error lines: one printable line, bounded, with the system's own reason.

TEST(ErrorLines, NamesFromOutsideAreEscapedCutAndGivenTheRealReason) {
  testkit::TempDir dir;
  struct Case {
    std::string machine;
    std::string line;
  };
  // 300 letters exceed the 255 bytes Linux file systems commonly allow for one name, so the open
  // fails with a reason other than a missing file. The full path has 307 characters, and the
  // message shows 297 of them and three dots, 300 in all.
  const std::string long_folder(300, 'a');
  const Case cases[] = {
      {"x\ny\xff.json", "tembra: machine file x\\x0ay\\xff.json: does not exist\n"},
      {long_folder + "/m.json",
       "tembra: machine file " + long_folder.substr(0, 297) + "...: cannot open: File name too long\n"},
  };
  for (const Case& c : cases) {
    const RunResult r =
        testkit::tembra({"C.DAT", "/c"}, {.env = {{"TEMBRA_MACHINE", c.machine}}, .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.err, c.line);
  }
}

// --- A full disk: the machine cannot be saved, and the run says no success.

class SmallDisk {
 public:
  // A failed mount is not an error here: it leaves mounted_ false, and the test that uses the disk
  // skips itself.
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tembra-test", at_.c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  // MNT_DETACH takes the mount out of the tree even if something still uses it. This must happen
  // before the folder around it is deleted, so the object has to be declared after its TempDir.
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Fills what is left with one file.
  void fill() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Whole blocks are written until a write fails, then single bytes, so that room smaller than a
    // block is used up as well. A short write still counts as progress and the loop goes on.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(FullDisk, AnUnsavedMachineEndsWithTwoAndNoSuccess) {
  testkit::TempDir dir;
  const SmallDisk disk(dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs CAP_SYS_ADMIN)";
  const fs::path machine = dir.file("disk/m.json");
  testkit::write_machine(machine, testkit::make_machine());
  testkit::write_file(dir.file("disk/U.DAT"), captured_on_default());
  ASSERT_EQ(testkit::tembra({"U.DAT", "/u", "/n", "/q"},
                            {.env = {{"TEMBRA_MACHINE", machine.string()}}, .cwd = dir.file("disk")})
                .exit_code,
            0);  // the lock is made while there is room
  disk.fill();
  // Read after the first run, which may itself have rewritten the machine file; the failed runs
  // are compared with this state.
  const Bytes before = testkit::read_file(machine);

  for (const bool quiet : {false, true}) {
    std::vector<std::string> args = {"U.DAT", "/u", "/n"};
    if (quiet) args.push_back("/q");
    const RunResult r =
        testkit::tembra(args, {.env = {{"TEMBRA_MACHINE", machine.string()}}, .cwd = dir.file("disk")});
    EXPECT_EQ(r.exit_code, 2) << r;
    // Not even the banner may appear without /q, so the program has to hold its output back until
    // the outcome of the save is known.
    EXPECT_EQ(r.out, "") << "the run reported success though its machine was not saved";
    EXPECT_EQ(r.err, "tembra: machine file " + machine.string() +
                         ": cannot save: cannot write: No space left on device\n");
    EXPECT_TRUE(testkit::read_file(machine) == before);
  }
  // The exact set of names also shows that the failed saves left no temporary file on the disk.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.file("disk"))) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"U.DAT", "filler", "m.json", "m.json.lock"}));
}

}  // namespace
