// SPDX-License-Identifier: GPL-2.0-or-later
// The data file on DOS, streamed through DOS handles with a 512-byte buffer: no file is ever held
// whole in memory. A capture writes a temporary file beside the data file and, once it is all
// written and closed, deletes the old data file and renames the temporary in its place (DOS cannot
// rename over a file), so that a capture that fails keeps the old file. A device (NUL, CON, a
// printer) is written directly.
#pragma once

#include <cstdint>
#include <string_view>

#include "firmware/data_stream.h"
#include "firmware/dos/libc/stream.h"

namespace firmware::dos {

class DataFile final : public firmware::DataStream {
 public:
  bool open_read(const char* name) override;
  bool open_write(const char* name) override;
  std::FILE* stream() const override;
  bool put(std::string_view text) override;
  bool commit() override;
  void discard() override;

  // The name of the temporary that a capture of `target` writes: TEMBRA0.$$$ beside it (TEMBRA1.$$$
  // when the target has that name). False when the name does not fit.
  static bool temporary_for(const char* target, char (&out)[128]);

 private:
  enum class Mode : std::uint8_t { closed, reading, direct, staged };

  void close_handle();

  Mode mode_ = Mode::closed;
  bool target_exists_ = false;
  mutable dosrt::Stream file_;
  const char* target_ = nullptr;
  char temporary_[128] = {};
};

}  // namespace firmware::dos
