// SPDX-License-Identifier: GPL-2.0-or-later
// Files on disk, read and replaced safely: a bounded reader that takes only what it was asked for
// (a regular file, up to a size), and one crash-safe replace that a reader sees whole or not at
// all. Failures come back as values carrying the system's own error text; nothing here throws or
// ends the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace support {

// The outcome of a file operation: empty when it succeeded, else what failed ("cannot open:
// Permission denied") and the system's error number (0 for a fault that is not a system error,
// such as a file too large).
class Error {
 public:
  Error() = default;
  Error(std::string what, int err) : what_(std::move(what)), err_(err) {}
  // "STEP: <the system's text for err>", or STEP alone when err is 0.
  static Error system(std::string_view step, int err);

  bool ok() const { return what_.empty(); }
  const std::string& message() const { return what_; }
  int code() const { return err_; }

 private:
  std::string what_;
  int err_ = 0;
};

// What read_file accepts.
struct ReadLimits {
  std::size_t max_size = 16u << 20;  // more than this is refused, and never read in full
  bool follow_links = true;          // false: a symbolic link at the path itself is refused
  bool regular_only = true;          // false: devices and pipes are read too (up to max_size)
  std::size_t room = 0;              // the least memory `out` keeps, for a caller that uses it again
};

// Reads the whole file at `path` into `out`, leaving its access time as it was where the process
// owns the file. The file is opened without waiting (a FIFO with no writer is not waited for) and
// checked before it is read: a folder, or anything but a regular
// file when `regular_only`, is refused; so is a file larger than `max_size`, at once when its size
// is known and as soon as it is passed while reading otherwise.
Error read_file(const std::string& path, std::string& out, const ReadLimits& limits = {});

// The whole pages inside `size` bytes from `begin`, writable memory the process is about to write,
// mapped in one call rather than one fault each, where the system can (else the writes map them).
void map_pages_now(void* begin, std::size_t size);

// The text of an error number, as strerror gives it.
std::string error_text(int err);

// The path a symbolic link at `path` leads to, followed to the end; `path` itself when it is not
// a link. A link that leads nowhere (dangling, a loop) is an error.
Error resolve_links(const std::string& path, std::string& resolved);

// The folder part of a path ("." for a bare name) and the name part.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

// How replace() treats the file it replaces.
struct ReplaceOptions {
  // The mode of a file that does not exist yet. An existing file keeps its own mode, and its owner
  // and group where the process may set them.
  mode_t new_mode = 0600;
  // The staged file's name in the target's folder is this prefix and six random characters; empty:
  // "." + the target's name + ".". Whoever cleans up staged files of killed runs goes by it.
  std::string staged_prefix;
  // Never replace: an existing file (or link) at the path is left alone and the replace fails with
  // EEXIST.
  bool create_only = false;
  // An existing file with more than one link, or in a folder where no staged file can be made,
  // is rewritten in place (truncated, written, flushed) as a plain open for writing would, rather
  // than refused. Off, only the atomic replace is made.
  bool in_place_fallback = false;
  // Checks only: begin() asks the system whether the replace could begin (the target opened for
  // writing where it would be, the folder asked whether it takes a new file) and makes nothing;
  // no replacement is begun.
  bool dry_run = false;
};

// A replacement of one file, staged: begin() checks that the file can be replaced and makes the
// staged file, write() adds to it, commit() puts it in place, flushed to disk with its folder.
// Abandoned (destroyed before commit), it removes its staged file and the target stays as it was.
//
// A symbolic link at the target is followed: the file it leads to is replaced and the link stays.
// A dangling link is refused. The staged file is always a new file of this process (created
// exclusively), so nothing planted under its name is ever written to or renamed.
class Replacement {
 public:
  Replacement();
  ~Replacement();
  Replacement(Replacement&&) noexcept;
  Replacement& operator=(Replacement&&) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  Error begin(const std::string& path, const ReplaceOptions& options = {});
  Error write(std::string_view bytes);
  // The pieces one after the other, in as few system calls as the system allows.
  Error write(std::span<const std::string_view> pieces);
  Error commit();
  void abandon();

  // The file that is being replaced (links followed), and whether it is rewritten in place.
  const std::string& target() const;
  bool in_place() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// begin, write and commit in one.
Error replace_file(const std::string& path, std::string_view bytes, const ReplaceOptions& options = {});

// Writes all of `bytes` to `fd`, going on after interruptions.
Error write_all(int fd, std::string_view bytes);
// Writes all of the pieces to `fd`, in order, gathered into as few calls as the system allows.
Error write_all(int fd, std::span<const std::string_view> pieces);

// Flushes a folder's entries (a rename or a new name in it) to disk. A file system that cannot
// flush folders counts as done.
Error sync_folder(const std::string& folder);

// A text made safe for one line of a message or of a terminal's output: bytes outside printable
// ASCII (line ends, control characters, anything not ASCII) written as \xNN, and cut to at most
// `max` characters, the cut marked with "...". Every text from a file or a command line is written
// so; text already written so comes back unchanged.
std::string printable(std::string_view text, std::size_t max = 200);
// `text` between double quotes as printable writes it, uncut, with a quote or a backslash in it
// after a backslash, so that where it ends is plain.
std::string quoted(std::string_view text);

}  // namespace support
