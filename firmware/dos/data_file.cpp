// SPDX-License-Identifier: GPL-2.0-or-later
// The data file on DOS.
#include "firmware/dos/data_file.h"

#include <cstring>

#include "firmware/dos/dos.h"

namespace firmware::dos {
namespace {

constexpr std::uint16_t kFileNotFound = 2;

char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_name(const char* a, const char* b) {
  for (; *a != '\0' && fold(*a) == fold(*b); ++a, ++b) {
  }
  return *a == '\0' && *b == '\0';
}

}  // namespace

bool DataFile::temporary_for(const char* target, char (&out)[128]) {
  // The folder part of the name: up to its last '\', '/' or the drive's ':'.
  std::size_t folder = 0;
  for (std::size_t k = 0; target[k] != '\0'; ++k) {
    if (target[k] == '\\' || target[k] == '/' || target[k] == ':') folder = k + 1;
  }
  constexpr char kName[] = "TEMBRA0.$$$";
  if (folder + sizeof kName > sizeof out) return false;
  std::memcpy(out, target, folder);
  std::memcpy(out + folder, kName, sizeof kName);
  if (same_name(out + folder, target + folder)) out[folder + 6] = '1';
  return true;
}

bool DataFile::open_read(const char* name) {
  discard();
  const Result r = open_file(name, 0);
  if (!r.ok) return false;
  dosrt::open_input(file_, r.ax);
  mode_ = Mode::reading;
  return true;
}

bool DataFile::open_write(const char* name) {
  discard();
  if (*name == '\0') return false;
  // An existing target: a device is written directly; a file is replaced at the end. A target
  // that cannot be opened for writing (read-only, a folder, a path that does not exist) is refused
  // now, before anything is written.
  const Result existing = open_file(name, 1);
  if (existing.ok) {
    const Result info = device_info(existing.ax);
    if (info.ok && (info.ax & kDeviceBit) != 0) {
      dosrt::open_output(file_, existing.ax, false);
      mode_ = Mode::direct;
      return true;
    }
    close_file(existing.ax);
  } else if (existing.ax != kFileNotFound) {
    return false;
  }
  if (!temporary_for(name, temporary_)) return false;
  const Result made = create_file(temporary_);
  if (!made.ok) return false;
  dosrt::open_output(file_, made.ax, false);
  target_ = name;
  target_exists_ = existing.ok;
  mode_ = Mode::staged;
  return true;
}

std::FILE* DataFile::stream() const {
  return mode_ == Mode::reading ? dosrt::as_file(file_) : nullptr;
}

bool DataFile::put(std::string_view text) {
  if (mode_ != Mode::direct && mode_ != Mode::staged) return false;
  dosrt::put_run(file_.out, text.data(), text.size());
  return !file_.failed;
}

void DataFile::close_handle() {
  if (mode_ != Mode::closed) close_file(file_.handle);
}

bool DataFile::commit() {
  const Mode mode = mode_;
  if (mode == Mode::closed) return true;
  if (mode == Mode::reading) {
    close_handle();
    mode_ = Mode::closed;
    return true;
  }
  const bool written = dosrt::flush(file_);
  const bool closed = close_file(file_.handle).ok;
  mode_ = Mode::closed;
  if (mode == Mode::direct) return written && closed;
  if (!written || !closed || (target_exists_ && !delete_file(target_).ok)) {
    delete_file(temporary_);
    return false;
  }
  // From here to the rename the new capture is only in the temporary (see the README).
  return rename_file(temporary_, target_).ok;
}

void DataFile::discard() {
  close_handle();
  if (mode_ == Mode::staged) delete_file(temporary_);
  mode_ = Mode::closed;
}

}  // namespace firmware::dos
