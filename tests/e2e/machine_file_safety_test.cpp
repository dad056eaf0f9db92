// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file under runs that die and runs that crowd: a run killed with SIGKILL at any moment
// leaves the machine file as it was before the run or as the run would have left it, never a mix;
// a lock left by a killed run blocks nobody; many runs at once on one machine all finish, one at a
// time, and the file ends as one of them left it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/texts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::Bytes;
using testkit::Json;

const std::string kDone = testkit::kBanner + testkit::kSuccess;

// The program started in the background in a workspace's folder, on its machine file, with
// standard output in a file and standard input from /dev/null or from a pipe the test holds.
class Child {
 public:
  Child(const testkit::Workspace& ws, const std::vector<std::string>& args, const fs::path& out,
        bool hold_input = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("TEMBRA_") || kv.starts_with("XDG_STATE_HOME=") || kv.starts_with("HOME=")) continue;
      env.emplace_back(kv);
    }
    env.push_back("TEMBRA_MACHINE=" + ws.machine_path().string());
    env.push_back("HOME=" + ws.dir().string());
    env.push_back("XDG_STATE_HOME=" + (ws.dir() / "state").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{testkit::tembra_bin()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (hold_input) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
      input_ = pipe_fds[1];
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, ws.dir().c_str());
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (input_ >= 0) ::close(input_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill() const { ::kill(pid_, SIGKILL); }

  // The exit status as testkit reports it: the exit code, or -1 for a death by signal.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

  // Whether the child has ended, without waiting for it.
  bool ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return false;
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  int input_ = -1;
};

// Whether some process holds the machine's lock now.
bool lock_is_held(const fs::path& machine) {
  const int fd = ::open((machine.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A machine with other configuration bytes than the default one and another boot sequence, and a
// data file captured on it: an update with that file on the default machine changes its state.
Bytes foreign_capture() {
  Json doc = testkit::make_machine();
  const std::uint8_t setup[] = {0x22, 0x8D, 0x01, 0x0E, 0x72, 0x01, 0x11, 0x45};
  testkit::set_cmos(doc, 0x40, setup);
  doc["firmware"]["boot_sequence"] = std::string(64, '7');
  testkit::Workspace other(doc);
  const auto r = other.tembra({"U.DAT", "/c"});
  if (r.exit_code != 0) throw std::runtime_error("capture for the update failed");
  return testkit::read_file(other.file("U.DAT"));
}

struct Reference {
  Bytes after;  // the machine file as the run leaves it
  Bytes data;   // the data file it writes (captures)
};

// What a run does to a machine file with the given bytes when nothing stops it.
Reference uninterrupted(const Bytes& machine, const std::vector<std::string>& args,
                        const Bytes& update_file) {
  testkit::Workspace ws;
  testkit::write_file(ws.machine_path(), machine);
  testkit::write_file(ws.file("U.DAT"), update_file);
  const auto r = ws.tembra(args);
  if (r.exit_code != 0) throw std::runtime_error("reference run failed");
  Reference ref{testkit::read_file(ws.machine_path()), {}};
  if (fs::exists(ws.file("C.DAT"))) ref.data = testkit::read_file(ws.file("C.DAT"));
  return ref;
}

// One run killed at a random moment of its course, many times over, each time from the same
// machine file: what is left is the file before the run or the file after it.
void kill_at_random_moments(const std::vector<std::string>& args, int rounds) {
  const Bytes update_file = foreign_capture();
  testkit::Workspace ws;
  testkit::write_file(ws.file("U.DAT"), update_file);
  const Bytes before = testkit::read_file(ws.machine_path());
  const Reference ref = uninterrupted(before, args, update_file);
  ASSERT_NE(ref.after, before) << "the run must change the machine file for the test to mean anything";

  // How long one whole run takes, from its start to its end.
  const auto t0 = Clock::now();
  {
    Child timing(ws, args, ws.file("out.txt"));
    ASSERT_EQ(timing.wait(), 0);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  std::mt19937 rng(20261230);
  std::uniform_int_distribution<long> moment(0, whole.count() * 11 / 10);

  int finished = 0, killed = 0;
  for (int round = 0; round < rounds; ++round) {
    testkit::write_file(ws.machine_path(), before);
    fs::remove(ws.file("C.DAT"));
    const long at = moment(rng);
    // While the run goes on, a reader keeps reading the machine file: it too must only ever see it
    // as it was or as the run leaves it.
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
      while (!stop) {
        try {
          const Bytes seen = testkit::read_file(ws.machine_path());
          if (seen != before && seen != ref.after) ++mixed;
        } catch (const std::exception&) {
          ++mixed;
        }
      }
    });
    Child run(ws, args, ws.file("out.txt"));
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    run.kill();
    const int status = run.wait();
    stop = true;
    reader.join();
    status == 0 ? ++finished : ++killed;

    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(at) + " us");
    EXPECT_EQ(mixed, 0) << "a reader saw the machine file half written";
    const Bytes left = testkit::read_file(ws.machine_path());
    const bool whole_file = left == before || left == ref.after;
    EXPECT_TRUE(whole_file) << "the machine file is neither as it was nor as the run leaves it";
    if (!whole_file) {
      EXPECT_NO_THROW(firmware::sim::parse_machine(testkit::read_machine(ws.machine_path())));
      break;
    }
    // A capture's data file is there whole or not at all.
    if (!ref.data.empty() && fs::exists(ws.file("C.DAT"))) {
      EXPECT_EQ(testkit::read_file(ws.file("C.DAT")), ref.data) << "a partial data file";
    }
  }
  // Some of the moments fell inside the run.
  EXPECT_GT(killed, 0) << finished << " runs finished before their moment came";

  // The locks the killed runs held went with them: the next run goes through and does its work.
  testkit::write_file(ws.machine_path(), before);
  fs::remove(ws.file("C.DAT"));
  const auto r = ws.tembra(args);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(testkit::read_file(ws.machine_path()), ref.after);
}

TEST(KilledRuns, CapturesLeaveTheMachineFileBeforeOrAfter) {
  kill_at_random_moments({"C.DAT", "/c"}, 40);
}

TEST(KilledRuns, UpdatesLeaveTheMachineFileBeforeOrAfter) {
  kill_at_random_moments({"U.DAT", "/u"}, 40);
}

// A run that holds the lock (the usage screen waits for a key with the machine open) makes the
// next run wait, not interleave; killed, it releases the lock, the waiting run goes on, and the
// killed run has not saved anything.
TEST(KilledRuns, ALockLeftByAKilledRunBlocksNobody) {
  testkit::Workspace ws;
  const Bytes before = testkit::read_file(ws.machine_path());
  Child holder(ws, {"F.DAT"}, ws.file("holder.txt"), /*hold_input=*/true);
  const auto deadline = Clock::now() + 20s;
  while (!lock_is_held(ws.machine_path()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lock_is_held(ws.machine_path())) << "the waiting run never took the lock";

  Child waiting(ws, {"C.DAT", "/c"}, ws.file("waiting.txt"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.ended()) << "a run went ahead while another held the machine";
  EXPECT_EQ(testkit::read_file(ws.machine_path()), before);

  holder.kill();
  EXPECT_EQ(holder.wait(), -1);
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_EQ(testkit::read_text(ws.file("waiting.txt")), kDone);
  EXPECT_FALSE(lock_is_held(ws.machine_path()));
  // The machine file is the capture's alone, trace and all: nothing of the killed run is in it.
  EXPECT_EQ(testkit::read_file(ws.machine_path()), uninterrupted(before, {"C.DAT", "/c"}, {}).after);
  // A second run after all this is not held up either.
  EXPECT_EQ(ws.tembra({"C.DAT", "/c"}).exit_code, 0);
}

// 32 runs at once on one machine, captures and updates mixed: all finish with their success text;
// every capture holds the machine as it was before any update or after one, never in between; the
// machine file ends as the last run left it, its trace that run's, whole.
TEST(ConcurrentRuns, ThirtyTwoCapturesAndUpdatesAllFinishOneAtATime) {
  const Bytes update_file = foreign_capture();
  testkit::Workspace ws;
  testkit::write_file(ws.file("U.DAT"), update_file);
  const Bytes start = testkit::read_file(ws.machine_path());

  // The references: a capture before any update; an update; a capture and an update after it.
  const Reference capture_before = uninterrupted(start, {"C.DAT", "/c"}, update_file);
  const Reference first_update = uninterrupted(start, {"U.DAT", "/u", "/n"}, update_file);
  const Reference capture_after = uninterrupted(first_update.after, {"C.DAT", "/c"}, update_file);
  const Reference update_after = uninterrupted(first_update.after, {"U.DAT", "/u", "/n"}, update_file);
  ASSERT_NE(capture_before.data, capture_after.data);

  constexpr int kRuns = 32;
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    const bool capture = i % 2 == 0;
    const std::vector<std::string> args = capture ? std::vector<std::string>{"C" + n + ".DAT", "/c"}
                                                  : std::vector<std::string>{"U.DAT", "/u", "/n"};
    runs.push_back(std::make_unique<Child>(ws, args, ws.file("out" + n + ".txt")));
  }
  const auto deadline = Clock::now() + 60s;
  for (int i = 0; i < kRuns; ++i) {
    while (!runs[static_cast<std::size_t>(i)]->ended() && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(runs[static_cast<std::size_t>(i)]->ended()) << "run " << i << " did not finish";
  }

  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("run " + n);
    EXPECT_EQ(runs[static_cast<std::size_t>(i)]->wait(), 0);
    EXPECT_EQ(testkit::read_text(ws.file("out" + n + ".txt")), kDone);
    // A run that waited more than a second for the lock says so, on one line.
    const std::string err = testkit::read_text(ws.file("out" + n + ".txt.err"));
    EXPECT_TRUE(err.empty() || err == "tembra: machine file " + ws.machine_path().string() +
                                          ": in use by another run; waiting for it to finish\n")
        << err;
    if (i % 2 == 0) {
      const Bytes data = testkit::read_file(ws.file("C" + n + ".DAT"));
      EXPECT_TRUE(data == capture_before.data || data == capture_after.data)
          << "a capture saw a machine in between";
    }
  }
  // Every run adds to the history; the rest is as the last run alone leaves it.
  const auto without_history = [](const Bytes& file) {
    Json doc = Json::parse(file);
    doc.erase("history");
    return doc;
  };
  const Json end = without_history(testkit::read_file(ws.machine_path()));
  EXPECT_TRUE(end == without_history(capture_after.after) || end == without_history(update_after.after))
      << "the machine file is not as any single run leaves it";
  EXPECT_GE(testkit::read_machine(ws.machine_path())["history"].size(), std::size_t{kRuns});
  EXPECT_FALSE(lock_is_held(ws.machine_path()));
  EXPECT_FALSE(fs::exists(ws.machine_path().string() + ".tmp"));
}

}  // namespace
