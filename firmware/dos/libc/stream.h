// SPDX-License-Identifier: GPL-2.0-or-later
// A stream of the DOS runtime over a DOS handle, with a 512-byte buffer: what its FILE pointers
// point at. The console streams are in text mode (each LF goes out as CR LF); a data file's are
// binary.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/dos/libc/format.h"

namespace dosrt {

struct Stream {
  Out out;
  In in;
  std::uint16_t handle = 0;
  bool failed = false;  // a write or read was refused, or came up short
  std::uint8_t buffer[512];
};

// Makes `s` a stream that writes to `handle`, or reads from it.
void open_output(Stream& s, std::uint16_t handle, bool text);
void open_input(Stream& s, std::uint16_t handle);
// Writes what the buffer holds; false once any write has failed.
bool flush(Stream& s);

inline std::FILE* as_file(Stream& s) {
  return reinterpret_cast<std::FILE*>(&s);
}
inline Stream& as_stream(std::FILE* f) {
  return *reinterpret_cast<Stream*>(f);
}

}  // namespace dosrt
