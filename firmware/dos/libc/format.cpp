// SPDX-License-Identifier: GPL-2.0-or-later
// Formatted output and hexadecimal input of the DOS runtime.
#include "firmware/dos/libc/format.h"

#include <cstring>

namespace dosrt {
namespace {

struct Conversion {
  bool left = false;  // '-'
  bool zero = false;  // '0'
  int width = 0;
  int precision = -1;
};

void pad(Out& out, char c, int n) {
  for (; n > 0; --n) put(out, c);
}

// A number's digits, least significant first, into `digits`; returns how many.
int digits_of(std::uint32_t v, unsigned base, const char* alphabet, char* digits) {
  int n = 0;
  do {
    digits[n++] = alphabet[v % base];
    v /= base;
  } while (v != 0);
  return n;
}

void put_number(Out& out, const Conversion& conv, bool negative, std::uint32_t magnitude, unsigned base,
                bool upper) {
  char digits[12];
  int n = (conv.precision == 0 && magnitude == 0)
              ? 0
              : digits_of(magnitude, base, upper ? "0123456789ABCDEF" : "0123456789abcdef", digits);
  const int zeros = conv.precision > n ? conv.precision - n : 0;
  const int body = (negative ? 1 : 0) + zeros + n;
  const int fill = conv.width > body ? conv.width - body : 0;
  const bool zero_fill = conv.zero && !conv.left && conv.precision < 0;
  if (!conv.left && !zero_fill) pad(out, ' ', fill);
  if (negative) put(out, '-');
  if (zero_fill) pad(out, '0', fill);
  pad(out, '0', zeros);
  while (n > 0) put(out, digits[--n]);
  if (conv.left) pad(out, ' ', fill);
}

void put_text(Out& out, const Conversion& conv, const char* s) {
  if (s == nullptr) s = "(null)";
  std::size_t n = 0;
  if (conv.precision < 0) {
    n = std::strlen(s);
  } else {
    const void* nul = std::memchr(s, 0, static_cast<std::size_t>(conv.precision));
    n = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - s)
                       : static_cast<std::size_t>(conv.precision);
  }
  const int fill = conv.width > static_cast<int>(n) ? conv.width - static_cast<int>(n) : 0;
  if (!conv.left) pad(out, ' ', fill);
  put_run(out, s, n);
  if (conv.left) pad(out, ' ', fill);
}

bool is_space(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void take(In& in) {
  ++in.pos;
}

// One %x conversion, as the C library reads it: an optional sign, an optional 0x after a leading
// 0, then hex digits, `width` characters at most in all (0: no limit). False when no digit came;
// the character that ended it is left unread.
bool scan_hex(In& in, int width, std::uint32_t& value) {
  int left = width > 0 ? width : -1;
  bool negative = false;
  bool digits = false;
  std::uint32_t v = 0;
  int c = peek(in);
  if (c == '-' || c == '+') {
    negative = c == '-';
    take(in);
    --left;
    c = left != 0 ? peek(in) : -1;
  }
  if (left != 0 && c == '0') {
    take(in);
    --left;
    digits = true;
    c = left != 0 ? peek(in) : -1;
    if (left != 0 && (c == 'x' || c == 'X')) {
      take(in);
      --left;
      c = left != 0 ? peek(in) : -1;
    }
  }
  for (int d; left != 0 && (d = hex_value(c)) >= 0;) {
    v = v * 16 + static_cast<std::uint32_t>(d);
    digits = true;
    take(in);
    --left;
    c = left != 0 ? peek(in) : -1;
  }
  value = negative ? 0u - v : v;
  return digits;
}

void put_raw(Out& out, char c) {
  if (out.pos == out.end && out.drain != nullptr) out.drain(out);
  if (out.pos != out.end) {
    *out.pos++ = c;
  } else {
    ++out.lost;
  }
  ++out.count;
}

}  // namespace

void put(Out& out, char c) {
  if (c == '\n' && out.text) put_raw(out, '\r');
  put_raw(out, c);
}

void put_run(Out& out, const char* s, std::size_t n) {
  while (n > 0) {
    // The stretch up to the next line end is copied whole, as far as the buffer has room.
    std::size_t line = n;
    if (out.text) {
      const void* lf = std::memchr(s, '\n', n);
      if (lf != nullptr) line = static_cast<std::size_t>(static_cast<const char*>(lf) - s);
    }
    while (line > 0) {
      if (out.pos == out.end && out.drain != nullptr) out.drain(out);
      const auto room = static_cast<std::size_t>(out.end - out.pos);
      if (room == 0) {
        out.lost += line;
        out.count += line;
      } else {
        const std::size_t k = line < room ? line : room;
        std::memcpy(out.pos, s, k);
        out.pos += k;
        out.count += k;
        s += k;
        n -= k;
        line -= k;
        continue;
      }
      s += line;
      n -= line;
      line = 0;
    }
    if (n > 0) {  // a line end
      put(out, '\n');
      ++s;
      --n;
    }
  }
}

std::size_t vformat(Out& out, const char* fmt, va_list ap) {
  const std::size_t before = out.count;
  const char* const fmt_end = fmt + std::strlen(fmt);
  for (;;) {
    // The text up to the next conversion goes out whole.
    const auto* pct =
        static_cast<const char*>(std::memchr(fmt, '%', static_cast<std::size_t>(fmt_end - fmt)));
    put_run(out, fmt, static_cast<std::size_t>((pct != nullptr ? pct : fmt_end) - fmt));
    if (pct == nullptr) break;
    fmt = pct + 1;

    Conversion conv;
    for (;; ++fmt) {
      if (*fmt == '-') {
        conv.left = true;
      } else if (*fmt == '0') {
        conv.zero = true;
      } else {
        break;
      }
    }
    while (*fmt >= '0' && *fmt <= '9') conv.width = conv.width * 10 + (*fmt++ - '0');
    if (*fmt == '.') {
      conv.precision = 0;
      ++fmt;
      while (*fmt >= '0' && *fmt <= '9') conv.precision = conv.precision * 10 + (*fmt++ - '0');
    }
    const bool is_long = *fmt == 'l';
    if (is_long) ++fmt;

    switch (*fmt) {
      case 'd':
      case 'i': {
        const long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
        const bool negative = v < 0;
        const auto magnitude = static_cast<unsigned long>(v);
        put_number(out, conv, negative, static_cast<std::uint32_t>(negative ? 0ul - magnitude : magnitude),
                   10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const unsigned long v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
        put_number(out, conv, false, static_cast<std::uint32_t>(v), *fmt == 'u' ? 10 : 16, *fmt == 'X');
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(ap, int));
        const int fill = conv.width > 1 ? conv.width - 1 : 0;
        if (!conv.left) pad(out, ' ', fill);
        put(out, c);
        if (conv.left) pad(out, ' ', fill);
        break;
      }
      case 's':
        put_text(out, conv, va_arg(ap, const char*));
        break;
      case '%':
        put(out, '%');
        break;
      case '\0':
        return out.count - before;  // a lone '%' at the end
      default:                      // not a conversion the runtime makes: shown as written
        put(out, '%');
        put(out, *fmt);
        break;
    }
    ++fmt;
  }
  return out.count - before;
}

int vscan(In& in, const char* fmt, va_list ap) {
  int made = 0;
  while (*fmt != '\0') {
    if (is_space(static_cast<unsigned char>(*fmt))) {
      while (is_space(peek(in))) take(in);
      ++fmt;
      continue;
    }
    if (*fmt != '%') {
      if (peek(in) != static_cast<unsigned char>(*fmt)) return made == 0 && peek(in) < 0 ? -1 : made;
      take(in);
      ++fmt;
      continue;
    }
    ++fmt;
    int width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    char length = 0;
    if (*fmt == 'l' || *fmt == 'h') length = *fmt++;
    if (*fmt != 'x' && *fmt != 'X') return made;  // no other conversion is read
    ++fmt;
    while (is_space(peek(in))) take(in);
    if (peek(in) < 0) return made == 0 ? -1 : made;
    std::uint32_t v = 0;
    if (!scan_hex(in, width, v)) return made;
    if (length == 'l') {
      *va_arg(ap, unsigned long*) = v;
    } else if (length == 'h') {
      *va_arg(ap, unsigned short*) = static_cast<unsigned short>(v);
    } else {
      *va_arg(ap, unsigned int*) = v;
    }
    ++made;
  }
  return made;
}

}  // namespace dosrt
