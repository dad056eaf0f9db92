// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file's session: the choice of file, its lock, reading and saving; see
// machine_session.h.
//
// Staged saves are named ".NAME.XXXXXX" beside the real machine file NAME (six random characters,
// made exclusively). Only a run that holds the machine's lock makes one, so any such file found by
// the holder of the lock was left by a run that was killed, and is removed.
#include "firmware/sim/machine_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "support/files.h"

namespace firmware::sim {
namespace {

// How long a run waits for a lock before it says that it is waiting.
constexpr int kQuietWaitMs = 1000;
constexpr int kPollMs = 20;

// Limits of the parts of an error line.
constexpr std::size_t kShownPath = 300;
constexpr std::size_t kShownFault = 300;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string staged_prefix(const std::string& real) {
  return "." + support::name_of(real) + ".";
}

bool is_staged_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (std::size_t k = prefix.size(); k < name.size(); ++k) {
    const char c = name[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// How a save replaces the machine file `real`. A new machine file (and so its staged file) is
// 0600: it holds the password's encoding.
support::ReplaceOptions save_options(const std::string& real) {
  support::ReplaceOptions options;
  options.new_mode = 0600;
  options.staged_prefix = staged_prefix(real);
  return options;
}

// The identity of the file that `name` leads to, when there is one.
std::optional<FileId> file_id(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

[[noreturn]] void lock_fault(const std::string& lock, const std::string& what, int err) {
  throw MachineFileError(
      support::Error::system("its lock " + support::printable(lock, kShownPath) + " " + what, err).message());
}

}  // namespace

MachineChoice choose_machine() {
  MachineChoice c;
  if (const char* named = env("TEMBRA_MACHINE")) {
    c.path = named;
    return c;
  }
  c.create_if_missing = true;
  const char* state = env("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    c.path = std::filesystem::path(state) / "tembra" / "machine.json";
  } else if (const char* home = env("HOME")) {
    c.path = std::filesystem::path(home) / ".local" / "state" / "tembra" / "machine.json";
  } else {
    c.create_if_missing = false;
    c.error =
        "no machine file: TEMBRA_MACHINE is not set, and without HOME or an absolute XDG_STATE_HOME "
        "there is no place for the default machine";
  }
  return c;
}

// --- The lock

MachineLock::~MachineLock() {
  release();
}

void MachineLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The lock file `lock` beside the machine file `real`, opened read-only (never through a link) and
// checked to be a regular file; a fault throws. A missing one is made when `make` (-1: another run
// made it first, to be opened again); else the folder is asked whether it would take it (-1).
// `st` gets the file's status.
int open_lock_file(const std::string& real, const std::string& lock, bool make, struct stat& st) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!make) {
      if (::faccessat(AT_FDCWD, support::folder_of(lock).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return -1;
      lock_fault(lock, "cannot be opened", errno);
    }
    // A new lock file takes the machine file's mode and, where this process may, its owner.
    struct stat ms {};
    const bool machine_there = ::stat(real.c_str(), &ms) == 0;
    const mode_t mode = machine_there ? static_cast<mode_t>(ms.st_mode & 0666) : 0600;
    fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) return -1;
    if (fd >= 0) {
      if (machine_there && (ms.st_uid != ::geteuid() || ms.st_gid != ::getegid())) {
        static_cast<void>(::fchown(fd, ms.st_uid, ms.st_gid));
      }
      ::fchmod(fd, mode);
    }
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) lock_fault(lock, "is a symbolic link, which is not followed", 0);
    lock_fault(lock, "cannot be opened", err);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    lock_fault(lock, "is not a regular file", 0);
  }
  return fd;
}

}  // namespace

void MachineLock::check(const std::string& real) {
  struct stat st {};
  const int fd = open_lock_file(real, real + ".lock", false, st);
  if (fd >= 0) ::close(fd);
}

void MachineLock::acquire(const std::string& real, const std::string& shown, const std::string& program) {
  release();
  const std::string lock = real + ".lock";
  bool told = false;
  for (;;) {
    struct stat st {};
    const int fd = open_lock_file(real, lock, true, st);
    if (fd < 0) continue;  // made by another run meanwhile

    // Taken at once, or after a wait that is announced once it has lasted a while, and from then
    // on waits without polling.
    int waited = 0, how = LOCK_EX | LOCK_NB;
    while (::flock(fd, how) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int err = errno;
        ::close(fd);
        lock_fault(lock, "cannot be locked", err);
      }
      if (waited < kQuietWaitMs) {
        sleep_ms(kPollMs);
        waited += kPollMs;
        continue;
      }
      if (!told) {
        const std::string line = program + ": machine file " + support::printable(shown, kShownPath) +
                                 ": in use by another run; waiting for it to finish\n";
        static_cast<void>(support::write_all(STDERR_FILENO, line));
        told = true;
      }
      how = LOCK_EX;
    }

    // The lock counts only while its name still leads to the file locked: one that was removed
    // or replaced meanwhile is taken again.
    struct stat now {};
    if (::lstat(lock.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

// --- The session

MachineSession::MachineSession(MachineChoice choice, std::string program)
    : choice_(std::move(choice)), program_(std::move(program)) {}

MachineFile MachineSession::open() {
  if (!choice_.error.empty()) throw MachineFileError(choice_.error);
  const std::string path = choice_.path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT && !choice_.create_if_missing) throw MachineFileError("does not exist");
    if (err != ENOENT) throw MachineFileError(support::Error::system("cannot open", err).message());
    if (choice_.path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(choice_.path.parent_path(), ec);
      if (ec) throw MachineFileError("cannot create its folder: " + ec.message());
    }
  }
  // Resolved once: the lock, the staged file and the rename all work beside the real file, so
  // runs through a link and through the real name exclude each other, and the link stays.
  if (const support::Error e = support::resolve_links(path, real_); !e.ok())
    throw MachineFileError(e.message());
  // Anything but a regular file is refused before a lock is made beside it (a link to a device
  // would otherwise put one in /dev).
  if (::stat(real_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw MachineFileError(S_ISDIR(st.st_mode) ? support::Error::system("cannot read", EISDIR).message()
                                               : std::string("not a regular file"));
  }
  lock_.acquire(real_, path, program_);

  if (choice_.create_if_missing && ::lstat(real_.c_str(), &st) != 0 && errno == ENOENT) {
    if (const support::Error e = support::replace_file(real_, detail::format_document(default_machine()));
        !e.ok()) {
      throw MachineFileError("cannot create: " + e.message());
    }
  }
  remove_stale_staged();

  // A run keeps of the history only what it saves.
  MachineFile file = detail::load_machine_file(real_, {.whole_history = false});
  own_ = OwnFiles(real_, file_id(real_), file_id(real_ + ".lock"));
  return file;
}

void MachineSession::save(
    const std::function<void(const std::function<void(std::span<const std::string_view>)>&)>& make) {
  const support::ReplaceOptions options = save_options(real_);
  // Written to the staged file a batch of pieces at a time; flushed and put in place only once all is written
  // (a failure leaves the machine file as it was, and removes the staged one).
  support::Replacement replacement;
  support::Error e = replacement.begin(real_, options);
  if (e.ok()) {
    make([&](std::span<const std::string_view> pieces) {
      if (e.ok()) e = replacement.write(pieces);
    });
  }
  if (e.ok()) e = replacement.commit();
  if (!e.ok()) throw MachineFileError("cannot save: " + e.message());
}

SessionFaults MachineSession::probe() const {
  SessionFaults faults;
  std::string real;
  struct stat st {};
  if (choice_.error.empty() && ::lstat(choice_.path.c_str(), &st) != 0 && errno == ENOENT) {
    return faults;  // a file yet to be made (or refused as missing) meets nothing more
  }
  if (!choice_.error.empty()) {
    faults.open = choice_.error;
  } else if (const support::Error e = support::resolve_links(choice_.path.string(), real); !e.ok()) {
    faults.open = e.message();
  } else {
    try {
      MachineLock::check(real);
    } catch (const MachineFileError& e) {
      faults.open = e.what();
      return faults;
    }
    support::ReplaceOptions options = save_options(real);
    options.dry_run = true;
    if (const support::Error e = support::Replacement().begin(real, options); !e.ok())
      faults.save = "cannot save: " + e.message();
  }
  return faults;
}

void MachineSession::close() {
  lock_.release();
}

std::string MachineSession::error_line(const std::string& fault) const {
  if (choice_.path.empty()) return program_ + ": " + support::printable(fault, kShownFault);
  return program_ + ": machine file " + support::printable(choice_.path.string(), kShownPath) + ": " +
         support::printable(fault, kShownFault);
}

bool MachineSession::is_own_file(const std::string& name) const {
  return own_.contains(name);
}

OwnFiles::OwnFiles(std::string real, std::optional<FileId> file, std::optional<FileId> lock)
    : real_(std::move(real)), file_(file), lock_(lock) {}

OwnFiles OwnFiles::of(const std::filesystem::path& path) {
  std::string real;
  if (path.empty() || !support::resolve_links(path.string(), real).ok()) return OwnFiles();
  return OwnFiles(real, file_id(real), file_id(real + ".lock"));
}

bool OwnFiles::contains(const std::string& name) const {
  if (real_.empty()) return false;
  std::string resolved;
  if (support::resolve_links(name, resolved).ok()) {
    if (resolved == real_ || resolved == real_ + ".lock") return true;
    if (support::folder_of(resolved) == support::folder_of(real_) &&
        is_staged_name(support::name_of(resolved), staged_prefix(real_))) {
      return true;
    }
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  const auto same = [&st](const std::optional<FileId>& id) {
    return id && st.st_dev == id->device && st.st_ino == id->inode;
  };
  return same(file_) || same(lock_);
}

void MachineSession::remove_stale_staged() const {
  const std::string folder = support::folder_of(real_);
  const std::string prefix = staged_prefix(real_);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!is_staged_name(name, prefix)) continue;
    // Only a regular file of that name, never what a link leads to; unlinkat removes the name.
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      static_cast<void>(::unlinkat(dfd, name.c_str(), 0));
    }
  }
  ::closedir(dir);
}

}  // namespace firmware::sim
