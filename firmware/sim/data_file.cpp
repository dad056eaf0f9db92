// SPDX-License-Identifier: GPL-2.0-or-later
// The data file on Linux: an update reads it in place; a capture is put in place whole at its end.
#include "firmware/sim/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace firmware::sim {
namespace {

void clear_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}
}  // namespace

DataFile::~DataFile() {
  discard();
}

bool DataFile::open_read(const char* name) {
  discard();
  // Opened without waiting: a FIFO with no writer would otherwise hold the run (and the machine's
  // lock) for ever.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A folder opens for reading but holds no data file.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A pipe: a read that finds no writer at all is refused like a file that cannot be opened; one
  // whose writer has not written yet goes on and waits for its bytes.
  int first = EOF;
  if (S_ISFIFO(st.st_mode)) {
    unsigned char c = 0;
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ::close(fd);
      return false;
    }
    if (n == 1) first = c;
  }
  if (!S_ISREG(st.st_mode)) clear_nonblocking(fd);  // a regular file's reads never wait
  std::FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) {
    ::close(fd);
    return false;
  }
  if (first != EOF) std::ungetc(first, fp);
  fp_ = fp;
  return true;
}

bool DataFile::open_write(const char* name) {
  discard();
  if (!open_for_writing(name, nullptr)) return false;
  writing_ = true;
  return true;
}

DataFile::WriteProbe DataFile::probe_write(const char* name) {
  discard();
  WriteProbe probe;
  probe.opens = open_for_writing(name, &probe);
  return probe;
}

bool DataFile::open_for_writing(const char* name, WriteProbe* probe) {
  if (*name == '\0') return false;  // no file has an empty name; fopen("", "wb") fails too

  struct stat link_st {};
  if (::lstat(name, &link_st) == 0) {
    struct stat st {};
    // A link that leads nowhere is not written through: its target would be created wherever it
    // points.
    if (::stat(name, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    // Anything but a regular file (a device, a pipe; a link to one counts as one) is written
    // directly. A pipe with no reader is refused at once rather than waited for.
    if (!S_ISREG(st.st_mode)) {
      const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return false;
      if (probe != nullptr) {
        // A write of nothing meets the device's own refusal (a full device, a terminal that hung
        // up) without writing a byte; a pipe takes it as nothing.
        probe->takes_bytes = ::write(fd, "", 0) == 0;
        ::close(fd);
        return true;
      }
      clear_nonblocking(fd);
      direct_fd_ = fd;
      return true;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  support::ReplaceOptions options;
  options.new_mode = 0600;
  options.staged_prefix = ".tembra-";
  options.in_place_fallback = true;
  options.dry_run = probe != nullptr;
  if (!replace_.begin(name, options).ok()) return false;
  struct stat target {};
  if (probe != nullptr && ::stat(name, &target) == 0) {
    // A file that takes no bytes at all (one of the system's own, such as a process's status).
    const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    probe->takes_bytes = fd >= 0 && ::write(fd, "", 0) == 0;
    if (fd >= 0) ::close(fd);
  }
  return true;
}

bool DataFile::put(std::string_view text) {
  if (!writing_) return false;
  pending_ += text;
  return true;
}

bool DataFile::commit() {
  if (fp_ != nullptr) {
    std::fclose(fp_);
    fp_ = nullptr;
    return true;
  }
  if (!writing_) return true;  // nothing open, or already committed
  writing_ = false;
  const std::string bytes = std::move(pending_);
  pending_.clear();

  if (direct_fd_ >= 0) {
    // A device or pipe: the data is out once it has all been written.
    const bool written = support::write_all(direct_fd_, bytes).ok();
    const bool closed = ::close(direct_fd_) == 0;
    direct_fd_ = -1;
    return written && closed;
  }
  if (!replace_.write(bytes).ok()) {
    replace_.abandon();
    return false;
  }
  return replace_.commit().ok();
}

void DataFile::discard() {
  if (fp_ != nullptr) std::fclose(fp_);
  fp_ = nullptr;
  if (direct_fd_ >= 0) ::close(direct_fd_);
  direct_fd_ = -1;
  replace_.abandon();
  pending_.clear();
  writing_ = false;
}

}  // namespace firmware::sim
