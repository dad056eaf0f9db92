// SPDX-License-Identifier: GPL-2.0-or-later
// The string functions the program and the compiler call. Copies and fills are string instructions
// with 32-bit addresses (the addr32 prefix): real-mode code whose pointers are 32-bit offsets.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "firmware/dos/dos.h"

extern "C" {

void* memcpy(void* dst, const void* src, std::size_t n) {
  void* d = dst;
  asm volatile("addr32 rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dst;
}

void* memmove(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (d <= s || d >= s + n) return memcpy(dst, src, n);
  // Overlapping, the destination higher: copied from the end down.
  const std::uint8_t* s_end = s + n - 1;
  std::uint8_t* d_end = d + n - 1;
  asm volatile("std\n\taddr32 rep movsb\n\tcld" : "+D"(d_end), "+S"(s_end), "+c"(n) : : "memory");
  return dst;
}

void* memset(void* dst, int c, std::size_t n) {
  void* d = dst;
  asm volatile("addr32 rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dst;
}

int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  for (std::size_t k = 0; k < n; ++k) {
    if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
  }
  return 0;
}

// The C++ header gives memchr const-correct overloads; the one definition behind them takes the
// C name.
void* find_byte(const void* s, int c, std::size_t n) __asm__("memchr");
void* find_byte(const void* s, int c, std::size_t n) {
  if (n == 0) return nullptr;
  const void* p = s;
  bool found;
  asm volatile("addr32 repne scasb" : "+D"(p), "+c"(n), "=@ccz"(found) : "a"(c) : "memory");
  return found ? const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(p) - 1) : nullptr;
}

std::size_t strlen(const char* s) {
  const void* end = find_byte(s, 0, 0xFFFF);
  return static_cast<std::size_t>(static_cast<const char*>(end) - s);
}

char* strncpy(char* dst, const char* src, std::size_t n) {
  std::size_t k = 0;
  for (; k < n && src[k] != '\0'; ++k) dst[k] = src[k];
  for (; k < n; ++k) dst[k] = '\0';
  return dst;
}

// Nothing in the program ends this way; were it to, the run fails without a success code.
void abort() {
  firmware::dos::exit_process(1);
}

}  // extern "C"
