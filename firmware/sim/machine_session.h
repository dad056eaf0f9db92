// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file of a run: which file it is (decided once, from the environment), its lock, and
// its reading and saving. The device model works on the machine file this reads for it
// (read_machine_file's reading) and gives back the text to save.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "firmware/sim/machine_file.h"

namespace firmware::sim {

// Which machine file a run uses; choose_machine() (machine_session.h) decides it once.
struct MachineChoice {
  std::filesystem::path path;      // as TEMBRA_MACHINE names it, or the default machine's
  bool create_if_missing = false;  // the default machine: made from the built-in profile on first use
  std::string error;               // not empty: no machine file can be named; said when one is needed
};

// The machine file a run uses: TEMBRA_MACHINE when it is set and not empty (the file must exist).
// Else the default machine, $XDG_STATE_HOME/tembra/machine.json, or
// $HOME/.local/state/tembra/machine.json when XDG_STATE_HOME is unset, empty or not an absolute
// path (such a value is ignored, as the XDG rules say). With neither an absolute XDG_STATE_HOME
// nor a HOME there is no default machine: the choice carries the error.
MachineChoice choose_machine();

// One file's identity on its file system.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// The files that are one machine file's own: the file, its lock and its staged saves, known by
// their resolved paths and, where known, as the same file as the machine file or its lock. A data
// file must never be one of them.
class OwnFiles {
 public:
  OwnFiles() = default;  // no file is its own
  // `real` is the machine file with every link resolved.
  OwnFiles(std::string real, std::optional<FileId> file, std::optional<FileId> lock);
  // The machine file named `path`, resolved and identified now, with its lock when there is one.
  static OwnFiles of(const std::filesystem::path& path);

  bool contains(const std::string& name) const;

 private:
  std::string real_;
  std::optional<FileId> file_, lock_;
};

// The exclusive lock of one machine: flock on a lock file beside the real machine file, named as
// it is with ".lock" added. The lock file is opened read-only (flock needs no more) and never
// through a symbolic link; a new one takes the machine file's mode (0600 while there is none).
// When another run holds the lock, one line on standard error says so after about a second, and
// the wait goes on.
class MachineLock {
 public:
  MachineLock() = default;
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // `real` is the machine file with every link resolved; `shown` is the name messages use and
  // `program` their prefix. Throws MachineFileError naming the fault.
  void acquire(const std::string& real, const std::string& shown, const std::string& program);
  void release();
  // Whether acquire() would take the lock of `real` without meeting a fault, asked without making
  // or locking anything; the fault throws as acquire() throws it.
  static void check(const std::string& real);

 private:
  int fd_ = -1;
};

// What a run's session with its machine file would meet that ends the run with exit code 2: the
// fault open() would throw at the machine's lock, and the one save() would throw where no staged
// save can be made; empty where there is none.
struct SessionFaults {
  std::string open, save;
};

// The session of one run with its machine file: open() resolves the path, takes the lock, makes the
// default machine when it may, removes the staged files that killed runs left, and reads the
// document; save() replaces the file crash-safely under the lock; close() drops the lock.
class MachineSession {
 public:
  explicit MachineSession(MachineChoice choice, std::string program = "tembra");
  MachineSession(const MachineSession&) = delete;
  MachineSession& operator=(const MachineSession&) = delete;

  // Throws MachineFileError with the fault (without the file's name; error_line() adds it). The
  // trace of the file is not kept (a run replaces it), nor more of its history than a run saves;
  // the memory that held the file's text comes back as MachineFile::spare, for the run to use again.
  MachineFile open();
  // Saves the text that `make` hands to its writer piece by piece, written as it comes. Throws
  // MachineFileError ("cannot save: ...").
  void save(
      const std::function<void(const std::function<void(std::span<const std::string_view>)>& write)>& make);
  void close();
  // The faults open() and save() would meet, found without taking the lock or making any file.
  SessionFaults probe() const;

  // "PROGRAM: machine file PATH: FAULT" as one printable line, without its line end.
  std::string error_line(const std::string& fault) const;

  // Whether a file named `name` is this machine's file, its lock or one of its staged saves (the
  // same resolved path, or the same file): a data file must never be one of them.
  bool is_own_file(const std::string& name) const;

 private:
  void remove_stale_staged() const;

  MachineChoice choice_;
  std::string program_;
  std::string real_;  // the machine file with every link resolved
  MachineLock lock_;
  OwnFiles own_;  // known once open
};

}  // namespace firmware::sim
