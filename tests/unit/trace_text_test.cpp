// SPDX-License-Identifier: GPL-2.0-or-later
// The trace's events as the machine writes them, and as a reader of a machine file gives them back.
#include "firmware/sim/trace_text.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware/contract.h"
#include "firmware/sim/document_reader.h"

namespace {

using firmware::Cpu;
using firmware::sim::Json;
using firmware::sim::detail::parse_text;
using firmware::sim::detail::TraceSeen;
using firmware::sim::detail::TraceText;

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

// A machine file whose trace holds `events`, compact.
std::string machine_file_of(const std::vector<std::string>& events) {
  std::string own = "{\"trace\":[";
  for (std::size_t k = 0; k < events.size(); ++k) own += (k == 0 ? "" : ",") + events[k];
  return own + "]}";
}

TEST(TraceText, EveryEventWrittenIsCompactJson) {
  const auto events = written_events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_NE(events[0].find("\"ax\":\"00**\""), std::string::npos) << events[0];
  for (const std::string& e : events) {
    SCOPED_TRACE(e);
    EXPECT_EQ(Json::parse(e).dump(), e);
  }
}

// A trace read without being kept: its events counted, and each handed over as read, with its
// place, as the value the file holds.
struct Handed {
  std::size_t count = 0;
  std::vector<std::pair<std::size_t, std::string>> events;  // each one's place and compact text
};
Handed hand_over(std::string text, bool with_each = true) {
  Handed h;
  const firmware::sim::EachTraceEvent each = [&h](std::size_t place, const firmware::sim::TraceEvent& e) {
    rapidjson::StringBuffer compact;
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    e.Accept(writer);
    h.events.emplace_back(place, compact.GetString());
  };
  TraceSeen seen{.each = with_each ? &each : nullptr};
  const std::string was = text;
  static_cast<void>(parse_text(
      text, [&was] { return was; }, false, nullptr, {}, &seen));
  h.count = seen.events;
  return h;
}

TEST(TraceEvents, AreHandedOverAsReadWhateverTheLayout) {
  const auto events = written_events();
  const std::string own = machine_file_of(events);
  for (const int indent : {-1, 0, 1, 4}) {
    SCOPED_TRACE(indent);
    const std::string text = Json::parse(own).dump(indent);
    const Handed h = hand_over(text);
    EXPECT_EQ(h.count, events.size());
    ASSERT_EQ(h.events.size(), events.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
      EXPECT_EQ(h.events[k].first, k);
      EXPECT_EQ(h.events[k].second, events[k]);
    }
    // Only counted.
    const Handed counted = hand_over(text, false);
    EXPECT_EQ(counted.count, events.size());
    EXPECT_TRUE(counted.events.empty());
  }
  // A trace given again starts again at place 0; the count is the last one's.
  const struct {
    std::string_view text;
    std::size_t count;
    std::vector<std::pair<std::size_t, std::string>> events;
  } cases[] = {
      {R"({"trace":[{"key":true},2],"trace":["x"]})", 1, {{0, R"({"key":true})"}, {1, "2"}, {0, "\"x\""}}},
      {R"({"trace":[{"key":true}],"trace":[]})", 0, {{0, R"({"key":true})"}}},
      {R"({"trace":[[{"reset":"0000"}],{"a":{"b":[null,-1,0.5]}}]})",
       2,
       {{0, R"([{"reset":"0000"}])"}, {1, R"({"a":{"b":[null,-1,0.5]}})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Handed h = hand_over(std::string(c.text));
    EXPECT_EQ(h.count, c.count);
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(hand_over(std::string(c.text), false).count, c.count);
  }
}

}  // namespace
