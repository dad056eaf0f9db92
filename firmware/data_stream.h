// SPDX-License-Identifier: GPL-2.0-or-later
// The program's data file, as each platform keeps it.
#pragma once

#include <cstdio>
#include <string_view>

namespace firmware {

// The data file as a run sees it: opened by name for reading (an update) or for writing (a
// capture), used through one stream, and at the end committed or discarded. Each platform keeps it
// on its own disk; a rehearsal of a run keeps it in memory and writes nothing.
class DataStream {
 public:
  virtual ~DataStream() = default;

  virtual bool open_read(const char* name) = 0;
  virtual bool open_write(const char* name) = 0;
  virtual std::FILE* stream() const = 0;
  // Writes; false when the stream refuses.
  virtual bool put(std::string_view text) = 0;
  // Ends the run's use of the file: a capture is put in place. False on any failure.
  virtual bool commit() = 0;
  // Closes without committing: a capture leaves nothing behind.
  virtual void discard() = 0;
};

}  // namespace firmware
