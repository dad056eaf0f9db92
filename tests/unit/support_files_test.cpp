// SPDX-License-Identifier: GPL-2.0-or-later
// The file reader and the crash-safe replace: what they refuse, what they keep of a replaced file,
// and the one-line form of texts that go into error lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ReadFile, TakesRegularFilesUpToTheLimitAndRefusesTheRestAtOnce) {
  testkit::TempDir dir;
  const fs::path exact = dir.file("exact"), over = dir.file("over"), fifo = dir.file("fifo");
  testkit::write_file(exact, std::string(100, 'x'));
  testkit::write_file(over, std::string(101, 'x'));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(exact, dir.file("link"));

  struct Case {
    std::string path;
    support::ReadLimits limits;
    std::string error;  // empty: read whole
  };
  const support::ReadLimits strict{.max_size = 100, .follow_links = false, .regular_only = true};
  const support::ReadLimits devices{.max_size = 100, .follow_links = true, .regular_only = false};
  const Case cases[] = {
      {exact.string(), strict, ""},
      {over.string(), strict, "larger than 100 bytes"},
      {dir.file("link").string(), {.max_size = 100}, ""},
      {dir.file("link").string(), strict, "is a symbolic link, which is not followed here"},
      {dir.path().string(), strict, "cannot read: Is a directory"},
      {dir.file("missing").string(), strict, "cannot open: No such file or directory"},
      {fifo.string(), strict, "not a regular file"},
      {"/dev/zero", strict, "not a regular file"},
      {"/dev/zero", devices, "larger than 100 bytes"},  // a file that never ends is cut off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "old";
    const auto start = std::chrono::steady_clock::now();
    const support::Error e = support::read_file(c.path, out, c.limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it waited";
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(out, c.error.empty() ? std::string(100, 'x') : std::string());
  }
}

// A file of this process's own is read without a change of its access time, which a file system
// that updates it when it is older than the last change would otherwise make.
TEST(ReadFile, LeavesTheAccessTimeOfItsOwnFile) {
  testkit::TempDir dir;
  const fs::path file = dir.file("f");
  testkit::write_file(file, std::string_view("text"));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const struct timespec times[2] = {{before.st_mtim.tv_sec - 100, 0}, {UTIME_OMIT, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string text;
  ASSERT_TRUE(support::read_file(file.string(), text).ok());
  EXPECT_EQ(text, "text");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_mtim.tv_sec - 100);
}

TEST(ReadFile, KeepsTheRoomAskedForAndReadsEveryByteOfAFileOrAPipe) {
  // Sizes around a page and around the room; a file read from a pipe grows past its first read.
  testkit::TempDir dir;
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 65535u, 65536u, 200000u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 31 + 7);
    const fs::path file = dir.file("f" + std::to_string(size));
    testkit::write_file(file, bytes);
    for (const std::size_t room : {0u, 65536u}) {
      std::string out;
      support::ReadLimits limits;
      limits.room = room;
      ASSERT_TRUE(support::read_file(file.string(), out, limits).ok());
      EXPECT_TRUE(out == bytes);
      EXPECT_GE(out.capacity(), room);
    }
    std::string out;
    support::ReadLimits pipe;
    pipe.regular_only = false;
    pipe.room = 65536;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      static_cast<void>(support::write_all(ends[1], bytes));
      ::close(ends[1]);
    });
    const support::Error e = support::read_file("/dev/fd/" + std::to_string(ends[0]), out, pipe);
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(out == bytes);
  }
}

TEST(WriteAll, WritesEveryPieceInOrderAndReportsAWriteCutShort) {
  std::vector<std::string> texts;
  for (int k = 0; k < 150; ++k)
    texts.push_back(k % 7 == 3 ? "" : std::string(1 + k * 37 % 500, 'a' + k % 26));
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string whole;
  for (const std::string& t : texts) whole += t;

  testkit::TempDir dir;
  const auto written = [&](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const support::Error e = support::write_all(fd, pieces);
    ::close(fd);
    return e;
  };
  const support::Error e = written(dir.file("all"));
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(testkit::read_text(dir.file("all")) == whole);

  // A file size limit in the middle of a piece: the system writes up to it, then refuses.
  const std::size_t limit = whole.size() / 2 + 3;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit cut = saved;
  cut.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  const support::Error short_write = written(dir.file("cut"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(short_write.ok());
  EXPECT_NE(short_write.message().find("cannot write"), std::string::npos) << short_write.message();
  EXPECT_TRUE(testkit::read_text(dir.file("cut")) == whole.substr(0, limit));
}

// Writes that a signal cuts short, part way into a piece: the rest follows, each byte once.
TEST(WriteAll, GoesOnFromWhereAWriteCutShortByASignalStopped) {
  std::vector<std::string> texts;
  for (int k = 0; k < 90; ++k) texts.push_back(std::string(20000 + k * 7919 % 50000, 'a' + k % 26));
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string whole;
  for (const std::string& t : texts) whole += t;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A timer's signal, which interrupts the writer (and never the reader) without restarting it.
  struct sigaction quiet {
  }, saved{};
  quiet.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &saved), 0);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  struct itimerval every {};
  every.it_interval.tv_usec = every.it_value.tv_usec = 300;
  ::setitimer(ITIMER_REAL, &every, nullptr);
  const support::Error e = support::write_all(fds[1], pieces);
  const struct itimerval off {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(got.size(), whole.size());
  EXPECT_TRUE(got == whole);
}

TEST(Replace, ANewFileIsMade0600WhateverTheUmaskAndNothingElseIsLeft) {
  for (const mode_t mask : {022, 077, 0, 0277}) {
    testkit::TempDir dir;
    const mode_t saved = ::umask(mask);
    const support::Error e = support::replace_file(dir.file("new").string(), "bytes");
    const mode_t made = mode_of(dir.file("new"));
    const support::Error again = support::replace_file(dir.file("new").string(), "again");  // keeps 0600
    ::umask(saved);
    ASSERT_TRUE(e.ok()) << e.message();
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(made, 0600u) << "umask " << mask;
    EXPECT_EQ(mode_of(dir.file("new")), 0600u) << "umask " << mask;
    EXPECT_EQ(testkit::read_text(dir.file("new")), "again");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new"}));
  }
}

TEST(Replace, AnExistingFileKeepsItsModeAndOwnerAndALinkStaysALink) {
  testkit::TempDir dir;
  const fs::path real = dir.file("real");
  testkit::write_file(real, std::string_view("old"));
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink("real", dir.file("link"));

  ASSERT_TRUE(support::replace_file(dir.file("link").string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  EXPECT_EQ(testkit::read_text(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "real"}));
}

TEST(Replace, RefusesDanglingLinksFoldersDevicesAndExistingNamesWhenCreating) {
  testkit::TempDir dir;
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  testkit::write_file(dir.file("there"), std::string_view("kept"));
  support::ReplaceOptions create;
  create.create_only = true;
  struct Case {
    std::string path;
    support::ReplaceOptions options;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("dangling").string(), {}, "is a symbolic link that leads nowhere: No such file or directory"},
      {dir.path().string(), {}, "cannot open for writing: Is a directory"},
      {"/dev/null", {}, "not a regular file"},
      {dir.file("there").string(), create, "exists already: File exists"},
      {dir.file("dangling").string(), create, "exists already: File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(support::replace_file(c.path, "x", c.options).message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  EXPECT_EQ(testkit::read_text(dir.file("there")), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dangling", "there"}));
}

TEST(Replace, AHardLinkedFileIsRewrittenInPlaceSoEveryNameSeesIt) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("one"), std::string_view("a longer old content"));
  fs::create_hard_link(dir.file("one"), dir.file("two"));
  support::ReplaceOptions options;
  options.in_place_fallback = true;
  support::Replacement r;
  ASSERT_TRUE(r.begin(dir.file("one").string(), options).ok());
  EXPECT_TRUE(r.in_place());
  ASSERT_TRUE(r.write("new").ok());
  EXPECT_EQ(testkit::read_text(dir.file("two")), "a longer old content") << "written before the commit";
  ASSERT_TRUE(r.commit().ok());
  EXPECT_EQ(testkit::read_text(dir.file("two")), "new");
  EXPECT_EQ(fs::hard_link_count(dir.file("one")), 2u);
}

TEST(Replace, AnAbandonedReplacementLeavesTheFileAndTheFolderAsTheyWere) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("f"), std::string_view("old"));
  {
    support::Replacement r;
    ASSERT_TRUE(r.begin(dir.file("f").string()).ok());
    ASSERT_TRUE(r.write("half").ok());
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the staged file is beside the target";
  }
  EXPECT_EQ(testkit::read_text(dir.file("f")), "old");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f"}));
}

TEST(Printable, EscapesWhatIsNotPrintableAndCutsLongTexts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", 200, "plain text"},
      {"a\nb\tc", 200, "a\\x0ab\\x09c"},
      {"\xff\xc3\xa9", 200, "\\xff\\xc3\\xa9"},
      {std::string(10, 'x'), 10, std::string(10, 'x')},
      {std::string(11, 'x'), 10, "xxxxxxx..."},
      {"ab\ncdefghij", 8, "ab..."},  // an escape is never cut in two
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::printable(c.in, c.max), c.out) << c.in;
    EXPECT_EQ(support::printable(c.out, c.max), c.out) << "printable twice";
  }
  // Between quotes, where the text ends is plain.
  EXPECT_EQ(support::quoted("a\"b\\c\x1b"), R"("a\"b\\c\x1b")");
}

}  // namespace
