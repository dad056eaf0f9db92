// SPDX-License-Identifier: GPL-2.0-or-later
// The key waits on a terminal (the usage screen's, the new password's record dump): a run ended by
// Ctrl-C, SIGTERM or SIGHUP while it waits gives the terminal its mode back and ends as a killed
// run ends, with the machine file as it was; a stop gives the mode back until the run continues.
// The program runs on a pseudo-terminal here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using testkit::Workspace;

// A program run with a pseudo-terminal as its standard streams: as its controlling terminal in a
// session of its own, or, as a job of the test's own session (`job`), in a process group of its
// own, which a stop signal stops (one in a session of its own would be an orphaned group, whose
// stop signals the system drops).
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::string& machine, const std::string& cwd,
              bool job = false) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave_name = ::ptsname(master_);
    // Held open by the test, so that the terminal's mode outlives the program.
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    ::tcgetattr(slave_, &before_);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (job) {
        ::setpgid(0, 0);
      } else {
        ::setsid();
      }
      // In a session of its own, the terminal becomes the controlling terminal.
      const int tty = ::open(slave_name.c_str(), job ? O_RDWR | O_NOCTTY : O_RDWR);
      if (tty < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      ::setenv("TEMBRA_MACHINE", machine.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(testkit::tembra_bin().c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The terminal's mode before the program started (it may be waiting for its key by the time
  // the test first looks).
  const termios& mode_before() const { return before_; }

  termios mode() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  // Reads the program's output until `text` has appeared and the terminal's echo is off (the key
  // wait has begun), or 20 seconds have passed.
  bool wait_for_key_wait(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      drain(50);
      if (output_.find(text) != std::string::npos && (mode().c_lflag & ECHO) == 0) return true;
    }
    return false;
  }

  // Waits until the terminal's echo is on (`echo`) or off, for up to 20 seconds.
  bool wait_for_echo(bool echo) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (((mode().c_lflag & ECHO) != 0) == echo) return true;
      drain(20);
    }
    return false;
  }

  // Waits for the program to stop; false when it did not within 20 seconds.
  bool wait_stopped() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      drain(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG | WUNTRACED) == pid_) {
        if (WIFSTOPPED(st)) return true;
        status_ = st;
        return false;
      }
    }
    return false;
  }

  void type(const std::string& keys) const {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE();
  }

  // Waits for the program to end, reading what it prints meanwhile.
  int wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      drain(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    // What the program wrote last may still wait in the terminal.
    while (drain(50)) {
    }
    return status_;
  }

  const std::string& output() const { return output_; }

 private:
  // Reads what the program has written, waiting up to `timeout_ms` for it; false when nothing came.
  bool drain(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
};

TEST(KeyWait, AnInterruptedWaitGivesTheTerminalItsModeBack) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* prompt;  // printed just before the wait
    int signal;
    bool by_key;  // Ctrl-C typed on the terminal, else the signal sent
  };
  const Case cases[] = {
      {"usage screen, Ctrl-C", {"F.DAT"}, "PRESS ANY KEY TO CONTINUE", SIGINT, true},
      {"usage screen, SIGTERM", {"F.DAT"}, "PRESS ANY KEY TO CONTINUE", SIGTERM, false},
      {"new password's record, Ctrl-C",
       {"F.DAT", "/u", "/newpap", "101112"},
       "Tembra printCMOS",
       SIGINT,
       true},
      {"new password's record, SIGHUP",
       {"F.DAT", "/u", "/newpap", "101112"},
       "Tembra printCMOS",
       SIGHUP,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ASSERT_EQ(ws.tembra({"F.DAT", "/c", "/q"}).exit_code, 0);
    const std::string before = testkit::read_text(ws.machine_path());

    TerminalRun run(c.args, ws.machine_path().string(), ws.dir().string());
    ASSERT_TRUE(run.started());
    const termios cooked = run.mode_before();
    ASSERT_NE(cooked.c_lflag & ECHO, 0u);
    ASSERT_TRUE(run.wait_for_key_wait(c.prompt)) << run.output();

    if (c.by_key) {
      run.type(std::string(1, static_cast<char>(cooked.c_cc[VINTR])));
    } else {
      ::kill(run.pid(), c.signal);
    }
    const int status = run.wait();
    ASSERT_GE(status, 0) << "the run did not end\n" << run.output();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;

    const termios after = run.mode();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), cooked.c_lflag & (ECHO | ICANON))
        << "echo or line mode left off";
    EXPECT_EQ(testkit::read_text(ws.machine_path()), before) << "the machine file changed";
    // The killed run's lock went with it.
    EXPECT_EQ(ws.tembra({"G.DAT", "/c", "/q"}).exit_code, 0);
  }
}

// A stop during the wait (Ctrl-Z in a shell) gives the terminal its mode back while the program is
// stopped; continued, it waits for its key without echo again, and the key ends the run as usual.
TEST(KeyWait, AStopGivesTheModeBackAndAContinueTakesTheKeyModeAgain) {
  Workspace ws;
  TerminalRun run({"F.DAT"}, ws.machine_path().string(), ws.dir().string(), true);
  ASSERT_TRUE(run.started());
  const termios cooked = run.mode_before();
  ASSERT_NE(cooked.c_lflag & ECHO, 0u);
  ASSERT_TRUE(run.wait_for_key_wait("PRESS ANY KEY TO CONTINUE")) << run.output();
  for (int round = 0; round < 2; ++round) {  // stopped and continued twice: the handler stays
    SCOPED_TRACE(round);
    ::kill(run.pid(), SIGTSTP);
    ASSERT_TRUE(run.wait_stopped()) << run.output();
    EXPECT_EQ(run.mode().c_lflag & (ECHO | ICANON), cooked.c_lflag & (ECHO | ICANON))
        << "the stopped program left the terminal without echo";
    ::kill(run.pid(), SIGCONT);
    EXPECT_TRUE(run.wait_for_echo(false)) << "the continued wait did not take the key mode again";
  }
  run.type("k");
  const int status = run.wait();
  ASSERT_GE(status, 0) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(run.mode().c_lflag & (ECHO | ICANON), cooked.c_lflag & (ECHO | ICANON));
}

// A key ends the wait as before, and the terminal's mode is put back then too.
TEST(KeyWait, AKeyEndsTheWaitAndRestoresTheMode) {
  Workspace ws;
  TerminalRun run({"F.DAT"}, ws.machine_path().string(), ws.dir().string());
  ASSERT_TRUE(run.started());
  const termios cooked = run.mode_before();
  ASSERT_TRUE(run.wait_for_key_wait("PRESS ANY KEY TO CONTINUE")) << run.output();
  run.type("k");
  const int status = run.wait();
  ASSERT_GE(status, 0) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(run.mode().c_lflag & (ECHO | ICANON), cooked.c_lflag & (ECHO | ICANON));
  EXPECT_NE(run.output().find("9 - Password missing or incorrect"), std::string::npos) << run.output();
}

}  // namespace
