// SPDX-License-Identifier: GPL-2.0-or-later
// Where a capture puts its data file, and what it leaves when it cannot: the file is written whole
// under a temporary name beside its target and put in place only when complete, so a capture that
// fails (the CMOS service refusing, a write that fails, a full device, a folder that cannot be
// written) leaves an existing file exactly as it was, no partial file, and no success message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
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

using testkit::listing;

std::vector<std::string> with_quiet(std::vector<std::string> args, bool quiet) {
  if (quiet) args.push_back("/q");
  return args;
}

// A complete capture of `machine` into a fresh folder, to compare other captures with.
Bytes reference_capture(const Json& machine = testkit::make_machine()) {
  testkit::Workspace ws(machine);
  const RunResult r = ws.tembra({"REF.DAT", "/c", "/q"});
  EXPECT_EQ(r.exit_code, 0) << r;
  return testkit::read_file(ws.file("REF.DAT"));
}

// The chipset bit is set again only at the successful end: a failed run leaves it clear.
std::string last_chipset_write(const Json& machine) {
  const auto writes = testkit::port_writes(machine, "1031");
  return writes.empty() ? std::string("none") : writes.back()["value"].get<std::string>();
}

const Bytes kOldFile = [] {
  Bytes b(5000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}();

// --- The CMOS service refusing

TEST(CmosRefused, EndsWithTwoAndLeavesTheFolderAsItWas) {
  for (const bool existing : {false, true}) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(existing ? "existing file" : "no file") + (quiet ? ", /q" : ""));
      testkit::Workspace ws(testkit::make_machine({{"services", {{"cmos", false}}}}));
      const fs::path out = ws.file("out");
      fs::create_directory(out);
      if (existing) testkit::write_file(out / "C.DAT", kOldFile);
      const auto before = listing(out);

      const RunResult r = ws.tembra(with_quiet({"out/C.DAT", "/c"}, quiet));
      EXPECT_EQ(r.exit_code, 2) << r;
      // The refusal is reported whatever the quiet option says.
      testkit::expect_golden(quiet ? "capture/cmos_refused_quiet.txt" : "capture/cmos_refused.txt", r.out);
      EXPECT_EQ(r.err, "");

      EXPECT_EQ(listing(out), before) << "a file was left behind or removed";
      if (existing) {
        EXPECT_TRUE(testkit::read_file(out / "C.DAT") == kOldFile) << "the existing file changed";
      }

      // The run stopped at the first CMOS read: no information request, no VPD service.
      const Json m = ws.machine();
      const auto int15 = testkit::int_calls(m, "15");
      ASSERT_EQ(int15.size(), 1u);
      EXPECT_EQ(int15[0]["in"]["ax"], "ca00");
      EXPECT_EQ(int15[0]["in"]["bx"], "0010");
      for (const auto& e : testkit::smi_calls(m)) EXPECT_NE(e["smi"]["eax"], "534d0820");
      EXPECT_EQ(last_chipset_write(m), "00");
    }
  }
}

// --- Targets that are not regular files are written directly

TEST(DeviceTarget, AFullDeviceIsAWriteFailure) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "/q" : "not quiet");
    testkit::Workspace ws;
    fs::create_symlink("/dev/full", ws.file("FULL.DAT"));
    const auto before = listing(ws.dir());

    const RunResult r = ws.tembra(with_quiet({"FULL.DAT", "/c"}, quiet));
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_EQ(r.out, quiet ? std::string() : std::string(kBanner) + "\nCould not write File :  FULL.DAT \n");
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_symlink(ws.file("FULL.DAT"))) << "the link was replaced";
    EXPECT_EQ(listing(ws.dir()), before) << "a staged file was left behind";
    EXPECT_EQ(last_chipset_write(ws.machine()), "00");
  }
}

TEST(DeviceTarget, ANullDeviceTakesTheWholeCapture) {
  testkit::Workspace ws;
  fs::create_symlink("/dev/null", ws.file("NULL.DAT"));
  const auto before = listing(ws.dir());
  const RunResult r = ws.tembra({"NULL.DAT", "/c"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, std::string(kBanner) + std::string(kSuccess));
  EXPECT_TRUE(fs::is_symlink(ws.file("NULL.DAT")));
  EXPECT_EQ(listing(ws.dir()), before);
}

TEST(DeviceTarget, APipeReceivesTheSameBytesAsAFile) {
  testkit::Workspace ws;
  const fs::path fifo = ws.file("PIPE.DAT");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there before the program opens the pipe (which it never waits for), and a
  // writer end held by the test keeps it from seeing the end before the program has written.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const int hold = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(hold, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Bytes received;
  std::thread reader([&] {
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) received.insert(received.end(), buf, buf + n);
    ::close(fd);
  });
  const RunResult r = ws.tembra({"PIPE.DAT", "/c", "/q"});
  ::close(hold);
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(received == reference_capture()) << "the pipe got " << received.size() << " bytes";
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// --- Targets that cannot be opened for writing

struct OpenCase {
  const char* name;
  const char* target;                                // the data file argument, in the workspace
  std::function<void(const fs::path& dir)> prepare;  // makes the folder what the case needs
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class UnwritableTarget : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UnwritableTarget, IsRefusedBeforeAnyCmosRead) {
  const OpenCase& p = GetParam();
  // Folders and files whose mode refuses a user are in the table of file attacks, run as one.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "/q" : "not quiet");
    testkit::Workspace ws;
    const fs::path work = ws.file("work");
    fs::create_directory(work);
    p.prepare(work);
    std::vector<std::pair<std::string, Bytes>> files;  // every regular file's contents, before
    for (const auto& e : fs::recursive_directory_iterator(work)) {
      if (e.is_regular_file()) files.emplace_back(e.path().string(), testkit::read_file(e.path()));
    }
    std::vector<std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(work)) tree.push_back(e.path().string());

    const RunResult r = ws.tembra(with_quiet({"work/" + std::string(p.target), "/c"}, quiet));
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_EQ(r.out,
              quiet ? std::string()
                    : std::string(kBanner) + "\nCould not open File :  work/" + p.target + " for writing.\n");
    EXPECT_EQ(r.err, "");

    std::vector<std::string> tree_after;
    for (const auto& e : fs::recursive_directory_iterator(work)) tree_after.push_back(e.path().string());
    EXPECT_EQ(tree_after, tree) << "something was made or removed";
    for (const auto& [path, bytes] : files)
      EXPECT_TRUE(testkit::read_file(path) == bytes) << path << " changed";

    const Json m = ws.machine();
    for (const auto& e : testkit::int_calls(m, "15")) {
      EXPECT_NE(e["in"]["ax"], "ca00") << "the CMOS was read before the file was opened";
    }
    EXPECT_EQ(last_chipset_write(m), "00");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, UnwritableTarget,
                         ::testing::Values(OpenCase{"FolderMissing", "missing/C.DAT", [](const fs::path&) {}},
                                           OpenCase{"ParentIsARegularFile", "PLAIN/C.DAT",
                                                    [](const fs::path& d) {
                                                      testkit::write_file(d / "PLAIN",
                                                                          std::string_view("plain"));
                                                    }},
                                           OpenCase{"TargetIsAFolder", "DIR",
                                                    [](const fs::path& d) {
                                                      fs::create_directory(d / "DIR");
                                                      testkit::write_file(d / "DIR" / "inside",
                                                                          std::string_view("kept"));
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Capturing over an existing file

TEST(ExistingTarget, IsReplacedWithTheNewCaptureKeepingItsMode) {
  testkit::Workspace ws;
  const fs::path target = ws.file("C.DAT");
  testkit::write_file(target, kOldFile);
  fs::permissions(target, fs::perms(0640));

  const RunResult r = ws.tembra({"C.DAT", "/c"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, std::string(kBanner) + std::string(kSuccess));
  EXPECT_TRUE(testkit::read_file(target) == reference_capture()) << "not the new capture";
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(listing(ws.dir()), (std::set<std::string>{"C.DAT"}));
}

TEST(ExistingTarget, ThroughALinkTheFileItNamesIsReplacedAndTheLinkStays) {
  testkit::Workspace ws;
  const fs::path elsewhere = ws.file("elsewhere");
  fs::create_directory(elsewhere);
  testkit::write_file(elsewhere / "REAL.DAT", kOldFile);
  fs::create_symlink(elsewhere / "REAL.DAT", ws.file("LINK.DAT"));

  const RunResult r = ws.tembra({"LINK.DAT", "/c", "/q"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(fs::is_symlink(ws.file("LINK.DAT")));
  EXPECT_TRUE(testkit::read_file(elsewhere / "REAL.DAT") == reference_capture());
  EXPECT_EQ(listing(elsewhere), (std::set<std::string>{"REAL.DAT"}));
  EXPECT_EQ(listing(ws.dir()), (std::set<std::string>{"LINK.DAT", "elsewhere"}));
}

// --- A write that fails part-way: the file-size limit stops the staged file, root or not.

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
};

TEST(FailedWrite, LeavesAnExistingFileAsItWasAndNoPartialFile) {
  // A 1779-byte file fails when it is flushed at the end; one of 66 KiB fails while it is written.
  for (const unsigned ebda_kb : {1u, 64u}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE("EBDA " + std::to_string(ebda_kb) + " KiB, " + (existing ? "existing file" : "no file"));
      testkit::TempDir dir;
      if (existing) testkit::write_file(dir.file("C.DAT"), kOldFile);
      const auto before = listing(dir.path());
      const Json machine = testkit::make_machine({{"memory_kb", 640 - ebda_kb}, {"ebda_kb", ebda_kb}});

      testkit::InProcessResult r;
      {
        // In-process, the machine lives in memory, so only the data file (and the console's
        // temporary file, far below the limit) meet the limit.
        const FileSizeLimit limit(1024);
        r = testkit::run_in_process(machine, {"C.DAT", "/c"}, {}, dir.path());
      }
      EXPECT_EQ(r.exit_code, 4);
      EXPECT_EQ(r.console, std::string(kBanner) + "\nCould not write File :  C.DAT \n");
      EXPECT_EQ(listing(dir.path()), before) << "a staged file was left behind, or the target removed";
      if (existing) {
        EXPECT_TRUE(testkit::read_file(dir.file("C.DAT")) == kOldFile) << "the existing file changed";
      }
      EXPECT_EQ(last_chipset_write(r.document), "00");
    }
  }
}

}  // namespace
