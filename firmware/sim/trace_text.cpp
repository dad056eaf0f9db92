// SPDX-License-Identifier: GPL-2.0-or-later
// Trace events written straight into a buffer on the stack, then appended to the saved text.
#include "firmware/sim/trace_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "firmware/contract.h"
#include "support/hex.h"

namespace firmware::sim::detail {
namespace {

// An interrupt event, the most common one, is written into a copy of its shape: '#' stands for a
// hex digit or a mask's '*', '?' for a decimal digit.
constexpr std::string_view kInterruptShape =
    R"({"int":"##","if":?,"in":{"ax":"####","bx":"####","cx":"####","dx":"####","si":"####","di":"####",)"
    R"("es":"####","ds":"####"},"out":{"ax":"####","bx":"####","cx":"####","dx":"####","si":"####",)"
    R"("di":"####","es":"####","ds":"####","cf":?}})";

// Where the interrupt shape's values begin, in order: the vector, "if", the registers in and out
// (ax, bx, cx, dx, si, di, es, ds), "cf".
constexpr std::size_t kVectorAt = 0, kIfAt = 1, kInAt = 2, kOutAt = 10, kCarryAt = 18;
constexpr auto kInterruptPlaces = [] {
  std::array<std::size_t, 19> at{};
  std::size_t n = 0;
  for (std::size_t k = 0; k < kInterruptShape.size(); ++k) {
    const bool slot = kInterruptShape[k] == '#' || kInterruptShape[k] == '?';
    if (slot && (k == 0 || kInterruptShape[k - 1] != kInterruptShape[k])) at[n++] = k;
  }
  return at;
}();

// Room for any event written by a Writer below: the longest, an SMI, takes 152 bytes (a write
// event's byte count at most 20 digits).
constexpr std::size_t kEventMax = 320;

// Which bytes of a value the trace shows as "**" in place of their two hex digits: bit n set hides
// byte n (bit 0 the low byte).
using ByteMask = std::uint8_t;

// Every port and SMI value goes through here: `digits` hex digits of v at `at`, the bytes that
// `masked` names written "**".
void put_value(char* at, std::uint32_t v, int digits, ByteMask masked = 0) {
  for (int byte = digits / 2 - 1; byte >= 0; --byte) {
    if ((masked >> byte) & 1) {
      at[0] = at[1] = '*';
    } else {
      std::memcpy(at, &support::kHexPairs[2 * ((v >> (8 * byte)) & 0xFF)], 2);
    }
    at += 2;
  }
}

// A register's four hex digits at `at`.
inline void put_register(char* at, std::uint16_t v) {
  std::memcpy(at, &support::kHexPairs[2 * (v >> 8)], 2);
  std::memcpy(at + 2, &support::kHexPairs[2 * (v & 0xFF)], 2);
}

// An INT event's registers, in the order it lists them, from the shape's value `First` on.
template <std::size_t First>
void put_registers(char* event, const Cpu& c) {
  constexpr auto& at = kInterruptPlaces;
  put_register(event + at[First], low16(c.eax));
  put_register(event + at[First + 1], low16(c.ebx));
  put_register(event + at[First + 2], low16(c.ecx));
  put_register(event + at[First + 3], low16(c.edx));
  put_register(event + at[First + 4], low16(c.esi));
  put_register(event + at[First + 5], low16(c.edi));
  put_register(event + at[First + 6], c.es);
  put_register(event + at[First + 7], c.ds);
}

// An event written into a buffer of its own.
class Writer {
 public:
  std::string_view written() const { return std::string_view(buf_, static_cast<std::size_t>(p_ - buf_)); }

  void text(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  // "hex" with its quotes.
  void quoted(std::uint32_t v, int digits, ByteMask masked = 0) {
    *p_++ = '"';
    put_value(p_, v, digits, masked);
    p_ += digits;
    *p_++ = '"';
  }

  void number(std::size_t n) { p_ = std::to_chars(p_, buf_ + kEventMax, n).ptr; }

 private:
  char buf_[kEventMax];
  char* p_ = buf_;
};

// The bytes of a password word that carry a scan code (every byte but the zero ones), so that a
// password never lands in the machine file in the clear.
ByteMask nonzero_bytes(std::uint32_t v) {
  ByteMask m = 0;
  for (int byte = 0; byte < 4; ++byte)
    if (static_cast<std::uint8_t>(v >> (8 * byte)) != 0) m = static_cast<ByteMask>(m | (1u << byte));
  return m;
}

// A CMOS read or write (INT 15h CA00h, CA01h) of the password's bytes B8h-BEh hides the value in
// the written event: AL after a read, CL before and after a write.
void hide_cmos_password(std::uint8_t vector, const Cpu& in, char* event) {
  if (vector != kBiosInt) return;
  const std::uint16_t ax = low16(in.eax);
  const std::uint16_t read = bios_ax(kAhCmosService, kCmosRead);
  const std::uint16_t write = bios_ax(kAhCmosService, kCmosWrite);
  if (ax != read && ax != write) return;
  const std::uint8_t bank = high8(in.ebx), index = low8(in.ebx);
  if (bank > 1 || index > 0x7F || !in_pap(bank * 0x80u + index)) return;
  // A register's low byte is the last two of its four digits.
  const auto hide_low_byte = [event](std::size_t value) {
    std::memcpy(event + kInterruptPlaces[value] + 2, "**", 2);
  };
  if (ax == read) {
    hide_low_byte(kOutAt);  // AX
  } else {
    hide_low_byte(kInAt + 2);  // CX
    hide_low_byte(kOutAt + 2);
  }
}

}  // namespace

void TraceText::reuse(std::string memory) {
  // A large text (a machine file made large by its trace or its memories) is freed rather than
  // kept whole for one run's events.
  if (counting_ || !starts_.empty() || memory.capacity() < std::max(text_.capacity(), kTraceRoom) ||
      memory.capacity() > kTraceReusedMost) {
    return;
  }
  memory.clear();
  text_ = std::move(memory);
}

void TraceText::add(std::string_view event) {
  if (starts_.empty()) {
    text_.reserve(kTraceRoom);
    text_ += kFirstLine;
  } else {
    text_ += kNextLine;
  }
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.append(event);
}

void TraceText::interrupt(std::uint8_t vector, bool interrupts_enabled, const Cpu& in, const Cpu& out) {
  if (counted()) return;
  char event[kInterruptShape.size()];
  std::memcpy(event, kInterruptShape.data(), sizeof event);
  put_value(event + kInterruptPlaces[kVectorAt], vector, 2);
  event[kInterruptPlaces[kIfAt]] = interrupts_enabled ? '1' : '0';
  put_registers<kInAt>(event, in);
  put_registers<kOutAt>(event, out);
  event[kInterruptPlaces[kCarryAt]] = out.cf ? '1' : '0';
  hide_cmos_password(vector, in, event);
  add(std::string_view(event, sizeof event));
}

void TraceText::smi(const Cpu& in, std::uint32_t eax_after) {
  if (counted()) return;
  const struct {
    std::string_view before;
    std::uint32_t value;
    int digits;
    ByteMask masked;
  } values[] = {{"{\"smi\":{\"eax\":", in.eax, 8, 0},
                {",\"ebx\":", in.ebx, 8, nonzero_bytes(in.ebx)},
                {",\"ecx\":", in.ecx, 8, nonzero_bytes(in.ecx)},
                {",\"edx\":", in.edx, 8, 0},
                {",\"esi\":", in.esi, 8, 0},
                {",\"edi\":", in.edi, 8, 0},
                {",\"ds\":", in.ds, 4, 0},
                {",\"es\":", in.es, 4, 0},
                {"},\"eax\":", eax_after, 8, 0}};
  Writer w;
  for (const auto& v : values) {
    w.text(v.before);
    w.quoted(v.value, v.digits, v.masked);
  }
  w.text("}");
  add(w.written());
}

void TraceText::port(bool write, std::uint16_t port, std::uint32_t value, int digits) {
  if (counted()) return;
  Writer w;
  w.text(write ? "{\"out\":" : "{\"in\":");
  w.quoted(port, 4);
  w.text(",\"value\":");
  w.quoted(value, digits);
  w.text("}");
  add(w.written());
}

void TraceText::reset(std::uint16_t flag) {
  if (counted()) return;
  Writer w;
  w.text("{\"reset\":");
  w.quoted(flag, 4);
  w.text("}");
  add(w.written());
}

void TraceText::key() {
  if (counted()) return;
  add("{\"key\":true}");
}

void TraceText::write(std::uint16_t handle, std::size_t bytes) {
  if (counted()) return;
  Writer w;
  w.text("{\"write\":");
  w.quoted(handle, 4);
  w.text(",\"bytes\":");
  w.number(bytes);
  w.text("}");
  add(w.written());
}

std::string_view TraceText::event(std::size_t i) const {
  const std::size_t begin = starts_[i];
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - kNextLine.size() : text_.size();
  return std::string_view(text_).substr(begin, end - begin);
}

std::string TraceText::take(std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  spans.clear();
  spans.reserve(starts_.size());
  for (std::size_t k = 0; k < starts_.size(); ++k) spans.emplace_back(starts_[k], event(k).size());
  starts_.clear();
  std::string out = std::move(text_);
  text_.clear();
  return out;
}

}  // namespace firmware::sim::detail
