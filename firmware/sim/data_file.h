// SPDX-License-Identifier: GPL-2.0-or-later
// The data file on Linux: the program's data file stream over the host's files.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "firmware/data_stream.h"
#include "support/files.h"

namespace firmware::sim {

// The data file stream. An update reads it in place. A capture is held in memory and put in place
// only at commit(), so a failed capture loses nothing: a regular file is replaced whole through a
// staged file beside it (keeping its mode and, where allowed, its owner; a new file is made 0600, as
// it holds the password's encoding), or rewritten in place when it has other links or its folder
// takes no staged file; a target that is not a regular file (a device, a pipe) is written directly.
// Neither side ever waits on a pipe that has no process at its other end.
class DataFile final : public firmware::DataStream {
 public:
  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile() override;

  bool open_read(const char* name) override;
  bool open_write(const char* name) override;
  // What open_write and commit would meet with `name`, asked without making, truncating or
  // writing anything: a device or pipe is opened for writing as a capture opens it and closed at
  // once (a pipe's reader sees a writer come and go); a file's folder is asked whether it takes a
  // new one.
  struct WriteProbe {
    bool opens = false;       // open_write would take it
    bool takes_bytes = true;  // a device that refuses every write (a full device) does not
  };
  WriteProbe probe_write(const char* name);

  std::FILE* stream() const override { return fp_; }

  // Writes; false when the stream refuses.
  bool put(std::string_view text) override;

  // Ends a capture: the bytes written go to the file, flushed to disk. False on any failure, and
  // a regular target is then left as it was.
  bool commit() override;
  // Closes without committing: the target is left as it was.
  void discard() override;

 private:
  bool open_for_writing(const char* name, WriteProbe* probe);

  std::FILE* fp_ = nullptr;  // reading
  bool writing_ = false;
  int direct_fd_ = -1;            // writing to a device or pipe
  support::Replacement replace_;  // writing a regular file
  std::string pending_;           // the capture's bytes until commit
};

}  // namespace firmware::sim
