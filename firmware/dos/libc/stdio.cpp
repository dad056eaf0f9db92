// SPDX-License-Identifier: GPL-2.0-or-later
// The standard I/O functions the program calls, over DOS handles.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/dos/dos.h"
#include "firmware/dos/libc/stream.h"

namespace dosrt {
namespace {

using firmware::dos::read_file;
using firmware::dos::write_file;

Stream& owner(Out& out) {
  return *reinterpret_cast<Stream*>(reinterpret_cast<char*>(&out) - offsetof(Stream, out));
}
Stream& owner(In& in) {
  return *reinterpret_cast<Stream*>(reinterpret_cast<char*>(&in) - offsetof(Stream, in));
}

void drain(Out& out) {
  flush(owner(out));
}

bool refill(In& in) {
  Stream& s = owner(in);
  if (s.failed) return false;
  const auto r = read_file(s.handle, s.buffer, sizeof s.buffer);
  if (!r.ok) s.failed = true;
  if (!r.ok || r.ax == 0) return false;
  in.pos = s.buffer;
  in.end = s.buffer + r.ax;
  return true;
}

Stream console_out;

struct ConsoleStart {
  ConsoleStart() { open_output(console_out, firmware::dos::kStdout, true); }
} console_start;

}  // namespace

// The buffer itself is left as it is: only the bytes put into it are ever read.
void open_output(Stream& s, std::uint16_t handle, bool text) {
  s.out = Out{};
  s.in = In{};
  s.failed = false;
  s.handle = handle;
  s.out.pos = reinterpret_cast<char*>(s.buffer);
  s.out.end = s.out.pos + sizeof s.buffer;
  s.out.text = text;
  s.out.drain = drain;
}

void open_input(Stream& s, std::uint16_t handle) {
  s.out = Out{};
  s.in = In{};
  s.failed = false;
  s.handle = handle;
  s.in.pos = s.in.end = s.buffer;
  s.in.refill = refill;
}

bool flush(Stream& s) {
  char* const start = reinterpret_cast<char*>(s.buffer);
  const auto n = static_cast<std::uint16_t>(s.out.pos - start);
  s.out.pos = start;
  if (n == 0 || s.failed) return !s.failed;
  const auto r = write_file(s.handle, start, n);
  if (!r.ok || r.ax != n) s.failed = true;  // a short write: the disk is full
  return !s.failed;
}

}  // namespace dosrt

using dosrt::as_stream;

extern "C" {

FILE* stdout = dosrt::as_file(dosrt::console_out);

int vfprintf(FILE* f, const char* fmt, va_list ap) {
  dosrt::Stream& s = as_stream(f);
  const std::size_t n = dosrt::vformat(s.out, fmt, ap);
  return s.failed ? -1 : static_cast<int>(n);
}

int fprintf(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vfprintf(f, fmt, ap);
  va_end(ap);
  return n;
}

int vsnprintf(char* buffer, std::size_t size, const char* fmt, va_list ap) {
  dosrt::Out out;
  out.pos = buffer;
  out.end = buffer + (size > 0 ? size - 1 : 0);
  const std::size_t n = dosrt::vformat(out, fmt, ap);
  if (size > 0) *out.pos = '\0';
  return static_cast<int>(n);
}

int snprintf(char* buffer, std::size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buffer, size, fmt, ap);
  va_end(ap);
  return n;
}

int fflush(FILE* f) {
  return dosrt::flush(as_stream(f)) ? 0 : EOF;
}

int fgetc(FILE* f) {
  dosrt::Stream& s = as_stream(f);
  const int c = dosrt::peek(s.in);
  if (c >= 0) ++s.in.pos;
  return c < 0 ? EOF : c;
}

std::size_t fread(void* buffer, std::size_t size, std::size_t count, FILE* f) {
  dosrt::Stream& s = as_stream(f);
  auto* to = static_cast<std::uint8_t*>(buffer);
  const std::size_t want = size * count;
  std::size_t got = 0;
  while (got < want && dosrt::peek(s.in) >= 0) {
    const auto held = static_cast<std::size_t>(s.in.end - s.in.pos);
    const std::size_t n = held < want - got ? held : want - got;
    std::memcpy(to + got, s.in.pos, n);
    s.in.pos += n;
    got += n;
  }
  return size == 0 ? 0 : got / size;
}

int fscanf(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = dosrt::vscan(as_stream(f).in, fmt, ap);
  va_end(ap);
  return n;
}

}  // extern "C"
