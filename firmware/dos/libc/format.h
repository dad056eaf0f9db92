// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS runtime's formatted output and hexadecimal input, over buffers that a stream or a string
// supplies. Nothing here calls the operating system, so the same code also builds for the host,
// where it is tested against the host's C library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace dosrt {

// Where formatted text goes: the room left in a buffer, and what to do when it is full.
struct Out {
  char* pos = nullptr;
  char* end = nullptr;
  bool text = false;              // each LF goes out as CR LF
  void (*drain)(Out&) = nullptr;  // makes room (a stream writes its buffer out), or leaves none
  std::size_t lost = 0;           // characters that found no room
  std::size_t count = 0;          // characters produced, CRs included
};

// Where hexadecimal input comes from: the bytes buffered, and how to fetch more.
struct In {
  const std::uint8_t* pos = nullptr;
  const std::uint8_t* end = nullptr;
  bool (*refill)(In&) = nullptr;  // false at the end of the input (or on an error)
};

// Appends characters; in text mode each LF is preceded by a CR.
void put(Out& out, char c);
void put_run(Out& out, const char* s, std::size_t n);

// printf formatting for the conversions the program uses: %d %i %u %x %X %c %s %%, with the flags
// '-' and '0', a width, a precision and the length 'l'. Returns the characters produced, CRs
// included.
std::size_t vformat(Out& out, const char* fmt, va_list ap);

// scanf input for the directives the program's data file needs: white space, and %x with a width
// and the lengths 'h' and 'l' (at most 32 bits are kept). Returns the conversions made, or -1 when
// the input ends before the first one.
int vscan(In& in, const char* fmt, va_list ap);

// The next byte without taking it, or -1 at the end of the input.
inline int peek(In& in) {
  if (in.pos == in.end && (in.refill == nullptr || !in.refill(in))) return -1;
  return *in.pos;
}

}  // namespace dosrt
