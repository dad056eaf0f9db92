// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS runtime's formatting and hex input, built for the host and held against the host's C
// library: the program's own formats with random values, and the data file's "%4x" and "%8lx" on
// the inputs a file can hold, fed a byte at a time so that every refill boundary is crossed.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/dos/libc/format.h"

namespace {

// Formats into a buffer of `room` characters that a drain empties into `drained` (room 0: one
// large buffer, never drained).
struct Sink {
  std::string drained;
  std::vector<char> buffer;
  dosrt::Out out;

  Sink(std::size_t room, bool text) : buffer(room == 0 ? 4096 : room) {
    out.pos = buffer.data();
    out.end = buffer.data() + buffer.size();
    out.text = text;
    if (room != 0) out.drain = drain;
  }
  static void drain(dosrt::Out& out);
  std::string text() const { return drained + std::string(buffer.data(), static_cast<const char*>(out.pos)); }
};

Sink* g_sink = nullptr;  // the sink being drained

void Sink::drain(dosrt::Out& out) {
  g_sink->drained.append(g_sink->buffer.data(), out.pos);
  out.pos = g_sink->buffer.data();
}

std::string dos_format(Sink& sink, const char* fmt, ...) {
  g_sink = &sink;
  va_list ap;
  va_start(ap, fmt);
  dosrt::vformat(sink.out, fmt, ap);
  va_end(ap);
  return sink.text();
}

template <class... A>
std::string host_format(const char* fmt, A... args) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, static_cast<std::size_t>(n));
}

template <class... A>
void expect_same(const char* fmt, A... args) {
  Sink big(0, false);
  Sink small(3, false);  // drained every three characters
  const std::string want = host_format(fmt, args...);
  EXPECT_EQ(dos_format(big, fmt, args...), want) << fmt;
  EXPECT_EQ(dos_format(small, fmt, args...), want) << fmt << " through a 3-byte buffer";
  EXPECT_EQ(big.out.count, want.size()) << fmt;
}

TEST(DosFormat, TheProgramsFormatsMatchTheHostsWithRandomValues) {
  std::mt19937 rng(25);
  const std::vector<std::uint32_t> edges{0,     1,      9,       10,         15,          16,         0xFF,
                                         0x100, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  std::vector<std::uint32_t> values = edges;
  for (int k = 0; k < 300; ++k) values.push_back(static_cast<std::uint32_t>(rng()) >> (rng() % 32));

  for (const std::uint32_t v : values) {
    const auto u = static_cast<unsigned>(v);
    const auto i = static_cast<int>(v);
    const auto ul = static_cast<unsigned long>(v);
    for (const char* fmt : {"%4.4x", "%04x", "%2x", "%2.2X", "%x", "%X", "%u"}) expect_same(fmt, u);
    expect_same("(%6x|%-6X|%.0x|%08.3x)", u, u, u & 1, u);
    for (const char* fmt : {"%8.8lx", "%lx", "%8lX"}) expect_same(fmt, ul);
    for (const char* fmt : {"%d", "%i", "%5d", "%-5d|", "%05d", "%.3d", "%d.0  \n"}) expect_same(fmt, i);
    expect_same("%ld", static_cast<long>(static_cast<std::int32_t>(v)));
    expect_same("[%c]", static_cast<int>(v % 95 + 32));
  }

  const std::vector<std::string> texts{"",   "a", "TEMBRA", "TEMBRA2C", "TEMBRA2C.DAT", "C:\\CONFIG1.DAT",
                                       "x y"};
  for (const std::string& t : texts) {
    for (const char* fmt :
         {"%s", "%.8s", "%10s|", "%-10s|", "%.0s|", "%3.2s|", "\nCould not open File :  %s  for reading. \n"})
      expect_same(fmt, t.c_str());
  }
  expect_same("100%% %s %d %4.4x", "done", 5, 0x1Fu);
}

// Text mode: each LF is preceded by a CR, wherever the buffer happens to be drained; a CR counts.
TEST(DosFormat, TextModeEndsEachLineWithCrLf) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    Sink s(room, true);
    const std::string want = "\r\nTEMBRA : 5.0  \r\nab\r\n\r\n";
    EXPECT_EQ(dos_format(s, "\n%s : %d.0  \nab\n\n", "TEMBRA", 5), want) << room;
    EXPECT_EQ(s.out.count, want.size());
  }
}

std::size_t format_into(dosrt::Out& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::size_t n = dosrt::vformat(out, fmt, ap);
  va_end(ap);
  return n;
}

// A buffer that cannot be drained keeps the start of the text and counts the rest, as snprintf
// does.
TEST(DosFormat, AFullBufferKeepsTheStartAndCountsTheRest) {
  const std::string want = host_format("%.8s file_name %4.4x", "TEMBRA2C", 0x1234u);
  for (const std::size_t room :
       {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{9}, std::size_t{40}}) {
    char buf[40];
    dosrt::Out out;
    out.pos = buf;
    out.end = buf + room;
    EXPECT_EQ(format_into(out, "%.8s file_name %4.4x", "TEMBRA2C", 0x1234u), want.size());
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(out.pos - buf)), want.substr(0, room)) << room;
    EXPECT_EQ(out.lost, want.size() - std::min(room, want.size()));
  }
}

// --- Hex input

// The input a byte at a time: every character comes through a refill.
struct Feed {
  std::string text;
  std::size_t next = 0;
  std::uint8_t byte = 0;
  dosrt::In in;

  explicit Feed(std::string t) : text(std::move(t)) {
    in.pos = in.end = &byte;
    in.refill = refill;
  }
  static Feed* current;
  static bool refill(dosrt::In& in) {
    Feed& f = *current;
    if (f.next == f.text.size()) return false;
    f.byte = static_cast<std::uint8_t>(f.text[f.next++]);
    in.pos = &f.byte;
    in.end = &f.byte + 1;
    return true;
  }
  // What is left unread.
  std::string rest() {
    std::string r;
    for (int c; (c = dosrt::peek(in)) >= 0; ++in.pos) r += static_cast<char>(c);
    return r;
  }
};
Feed* Feed::current = nullptr;

int dos_scan(Feed& f, const char* fmt, ...) {
  Feed::current = &f;
  va_list ap;
  va_start(ap, fmt);
  const int n = dosrt::vscan(f.in, fmt, ap);
  va_end(ap);
  return n;
}

struct HostScan {
  int result;
  std::uint32_t value;
  std::string rest;
};

HostScan host_scan(const std::string& text, bool is_long, const char* fmt) {
  std::FILE* fp = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), fp);
  std::rewind(fp);
  HostScan h{};
  unsigned int u = 0xDEAD;
  unsigned long ul = 0xDEAD;
  h.result = is_long ? std::fscanf(fp, fmt, &ul) : std::fscanf(fp, fmt, &u);
  h.value = static_cast<std::uint32_t>(is_long ? ul : u);
  for (int c; (c = std::fgetc(fp)) != EOF;) h.rest += static_cast<char>(c);
  std::fclose(fp);
  return h;
}

TEST(DosScan, HexInputMatchesTheHostsOnWhatAFileCanHold) {
  std::vector<std::string> inputs{"0010",
                                  "fff0",
                                  "FFF0",
                                  "0xg",
                                  "0x",
                                  "0x1f",
                                  "-",
                                  "+5",
                                  "-5",
                                  "  12",
                                  "0X1234",
                                  "x1",
                                  "  ",
                                  "",
                                  "0",
                                  "00x1",
                                  "-0x1",
                                  "+x",
                                  "ffffffff1",
                                  "12345",
                                  "-ffffffff",
                                  "-80000000",
                                  " \t\n\v\f\r7",
                                  "0000fff0EEPROM_E",
                                  "1a2B3c4DVPD_B",
                                  "\xff\x01",
                                  "0\xff",
                                  "g",
                                  "0001\xff"
                                  "0000"};
  std::mt19937 rng(2);
  const std::string alphabet = "0123456789abcdefABCDEFxX+- \n\tgG";
  for (int k = 0; k < 400; ++k) {
    std::string t;
    for (std::size_t n = rng() % 12; n > 0; --n) t += alphabet[rng() % alphabet.size()];
    inputs.push_back(t);
  }
  for (const std::string& text : inputs) {
    for (const bool is_long : {false, true}) {
      for (const char* fmt : is_long ? std::vector<const char*>{"%8lx", "%lx", "%2lx"}
                                     : std::vector<const char*>{"%4x", "%x", "%1x", "%3x"}) {
        SCOPED_TRACE(testing::Message() << fmt << " on \"" << text << "\"");
        const HostScan want = host_scan(text, is_long, fmt);
        if (want.result == 1 && std::strcmp(fmt, "%lx") == 0 && text.size() > 8) continue;  // past 32 bits
        Feed f(text);
        unsigned int u = 0xDEAD;
        unsigned long ul = 0xDEAD;
        const int got = is_long ? dos_scan(f, fmt, &ul) : dos_scan(f, fmt, &u);
        EXPECT_EQ(got, want.result);
        if (want.result == 1) {
          EXPECT_EQ(static_cast<std::uint32_t>(is_long ? ul : u), want.value);
        }
        EXPECT_EQ(f.rest(), want.rest);
      }
    }
  }
}

}  // namespace
