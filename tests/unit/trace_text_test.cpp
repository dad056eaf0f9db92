// The trace's events as the machine writes them, and the shapes a reader of the trace takes as valid
// JSON without scanning them: every event written has one, and no text that is not valid JSON does.
#include "firmware/sim/trace_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/contract.h"
#include "firmware/sim/byte_blocks.h"
#include "firmware/sim/json_scan.h"

namespace {

using firmware::Cpu;
using firmware::sim::detail::own_event_length;
using firmware::sim::detail::TraceText;
using firmware::sim::detail::valid_json;

// One event of every kind, with the values that vary their text: masked password bytes, both
// port widths, interrupts on and off, the carry, byte counts of every length.
std::vector<std::string> written_events() {
  TraceText t;
  Cpu in, out;
  in.eax = 0xCA00;
  in.ebx = 0x0138;  // CMOS B8h: the value read is masked
  out = in;
  out.eax = 0x0012;
  t.interrupt(firmware::kBiosInt, false, in, out);
  in.eax = 0xCA01;
  in.ecx = 0x0055;  // a password byte written: CL masked before and after
  t.interrupt(firmware::kBiosInt, false, in, in);
  in = Cpu{};
  in.eax = 0x4800;
  in.ebx = 0xFFFF;
  out = in;
  out.eax = 0x0008;
  out.cf = true;
  t.interrupt(firmware::kDosInt, true, in, out);
  in = Cpu{};
  in.eax = 0x534D0520;
  in.ebx = 0x00131211;  // scan codes: masked
  in.edi = 0x00010000;
  t.smi(in, 0x534D0000);
  t.port(false, 0x1031, 0x40, 2);
  t.port(true, 0x8000, 0xDEADBEEF, 8);
  t.reset(0x1234);
  t.key();
  t.write(0, 0);
  t.write(0, 21);
  t.write(0xFFFF, std::numeric_limits<std::size_t>::max());
  std::vector<std::string> out_events;
  for (std::size_t k = 0; k < t.size(); ++k) out_events.emplace_back(t.event(k));
  return out_events;
}

TEST(TraceText, EveryEventWrittenHasItsOwnShape) {
  const auto events = written_events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_NE(events[0].find("\"ax\":\"00**\""), std::string::npos) << events[0];
  for (const std::string& e : events) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(valid_json(e));
    EXPECT_EQ(own_event_length(e), e.size());
    // Followed by the rest of the trace, it still ends where it ends.
    EXPECT_EQ(own_event_length(e + ",\n    {\"key\":true}\n  ]"), e.size());
  }
}

TEST(TraceText, AnInterruptIsReadAtItsPlaces) {
  const auto events = written_events();
  const auto read = firmware::sim::detail::own_interrupt(events[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->vector, "15");
  EXPECT_EQ(read->interrupts, '0');
  EXPECT_EQ(read->in[0], "ca00");
  EXPECT_EQ(read->in[1], "0138");
  EXPECT_EQ(read->out[0], "00**");
  EXPECT_EQ(read->out[7], "0000");
  EXPECT_EQ(read->carry, '0');
  const auto dos = firmware::sim::detail::own_interrupt(events[2]);
  ASSERT_TRUE(dos);
  EXPECT_EQ(dos->vector, "21");
  EXPECT_EQ(dos->interrupts, '1');
  EXPECT_EQ(dos->in[1], "ffff");
  EXPECT_EQ(dos->carry, '1');
  for (std::size_t k = 3; k < events.size(); ++k) {
    EXPECT_FALSE(firmware::sim::detail::own_interrupt(events[k]));
    EXPECT_FALSE(firmware::sim::detail::own_interrupt(events[k], std::nullopt, true));
  }
  // An event known to be as the machine writes it is read at the same places, its shape not
  // checked again.
  const auto as_written = firmware::sim::detail::own_interrupt(events[0], std::nullopt, true);
  ASSERT_TRUE(as_written);
  EXPECT_EQ(as_written->in, read->in);
  EXPECT_EQ(as_written->out, read->out);
  EXPECT_EQ(as_written->carry, read->carry);
  EXPECT_FALSE(firmware::sim::detail::own_interrupt(events[0] + " "));
  // Asked for one vector: that vector's events only.
  EXPECT_FALSE(firmware::sim::detail::own_interrupt(events[0], 0x21));
  EXPECT_TRUE(firmware::sim::detail::own_interrupt(events[0], 0x15));
  ASSERT_TRUE(firmware::sim::detail::own_interrupt(events[2], 0x21));
  EXPECT_EQ(firmware::sim::detail::own_interrupt(events[2], 0x21)->in[1], "ffff");
  std::string damaged = events[2];
  damaged[damaged.find("ffff")] = 'g';
  EXPECT_FALSE(firmware::sim::detail::own_interrupt(damaged, 0x21));
}

// A trace read from a file is as the machine writes it only where every event has its shape, and
// the text was read by the fast path.
TEST(TraceEvents, AsWrittenOnlyWhereEveryEventHasItsShape) {
  using firmware::sim::TraceEvents;
  const auto events = written_events();
  const auto read = [](std::string members, const std::vector<std::string>& trace) {
    std::string text = "{" + members + "\"trace\":[";
    for (std::size_t k = 0; k < trace.size(); ++k) text += (k == 0 ? "" : ",") + trace[k];
    text += "]}";
    TraceEvents out;
    static_cast<void>(firmware::sim::detail::parse_document(support::FileText(std::move(text)), out));
    EXPECT_EQ(out.size(), trace.size());
    return out.as_written();
  };
  EXPECT_TRUE(read("", events));
  EXPECT_TRUE(read("", {}));
  std::vector<std::string> spaced = events;
  spaced[7] = "{\"key\": true}";
  EXPECT_FALSE(read("", spaced));
  EXPECT_FALSE(read("\"n\\u0061me\":1,", events)) << "a key with an escape takes the full parse";
}

TEST(TraceText, EachPlaceTakesItsOwnBytesAndNoOther) {
  // Every byte value at every place of every event written: a hex slot takes 0-9, a-f and '*', a
  // decimal one 0-9, a fixed place its own byte alone.
  for (const std::string& e : written_events()) {
    const auto own = firmware::sim::detail::own_event(e);
    ASSERT_EQ(own.length, e.size()) << e;
    const std::string shape(own.shape);
    for (std::size_t k = 0; k < shape.size(); ++k) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool decimal = c >= '0' && c <= '9';
        const bool want = shape[k] == '#'   ? decimal || (c >= 'a' && c <= 'f') || c == '*'
                          : shape[k] == '?' ? decimal
                                            : c == shape[k];
        std::string changed = e;
        changed[k] = c;
        if (want != (own_event_length(changed) == changed.size())) {
          ADD_FAILURE() << e << " at " << k << ": byte " << b;
        }
      }
    }
  }
}

TEST(TraceText, AShapeIsAlwaysValidJson) {
  // Every event with one byte changed, dropped or added: where a shape is still found, the text it
  // spans is valid JSON; a text that is not an event of the machine's never has one.
  const std::string replacements = "\"\\{}[],:0a9fF*G \x01\x80-.e";
  for (const std::string& e : written_events()) {
    std::vector<std::string> variants;
    for (std::size_t k = 0; k < e.size(); ++k) {
      for (const char c : replacements) {
        std::string changed = e;
        changed[k] = c;
        variants.push_back(changed);
        variants.push_back(e.substr(0, k) + c + e.substr(k));
      }
      variants.push_back(e.substr(0, k) + e.substr(k + 1));
    }
    for (const std::string& v : variants) {
      const std::size_t n = own_event_length(v);
      if (n == 0) continue;
      ASSERT_LE(n, v.size()) << v;
      EXPECT_TRUE(valid_json(v.substr(0, n))) << v;
    }
  }
  for (const std::string_view other :
       {"", "{", "{}", "{\"key\":false}", "{\"key\":true", "[{\"key\":true}]",
        "{\"write\":\"0000\",\"bytes\":007}", "{\"write\":\"0000\",\"bytes\":}",
        "{\"in\":\"1031\",\"value\":\"4\"}", "{\"reset\":\"ABCD\"}"}) {
    EXPECT_EQ(own_event_length(other), 0u) << other;
  }
}

// A plain run ends at the first byte that a string cannot hold as it stands, wherever it lies in
// or across the blocks of sixteen, and runs to the end where there is none.
TEST(ByteBlocks, APlainRunEndsAtTheFirstByteAStringCannotHoldAsItStands) {
  using firmware::sim::detail::plain_run;
  for (const unsigned char special : {'"', '\\', '\0', '\x1f', '\x80', '\xff'}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(special);
        if (at + 1 < length) text[at + 1] = static_cast<char>(special);  // a second one never counts
        EXPECT_EQ(plain_run(text.data(), text.size()), at) << "byte " << int{special} << " at " << at;
      }
      const std::string plain(length, '~');
      EXPECT_EQ(plain_run(plain.data(), plain.size()), length);
    }
  }
}

}  // namespace
