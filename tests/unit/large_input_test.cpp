// SPDX-License-Identifier: GPL-2.0-or-later
// Machine files that are valid but hostile: huge objects, deep nesting, long arrays and traces.
// Each is read in time linear in its size (a quadratic reader takes tens of seconds on these) and
// the document kept in memory is a small multiple of the text.
#include <gtest/gtest.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "firmware/sim/document_reader.h"
#include "firmware/sim/sim_machine.h"
#include "support/files.h"
#include "testkit/testkit.h"

namespace {

using firmware::sim::Json;
using firmware::sim::MachineFileError;
using firmware::sim::detail::parse_document;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Well above what a linear reader needs, far below a quadratic one (which takes tens of seconds
// here unsanitized, minutes under the sanitizers); the sanitizers slow a linear reader some tenfold.
constexpr double kSecondsAllowed = kSanitized ? 60.0 : 5.0;

std::string keys(const std::string& prefix, int n, bool same_key) {
  std::string s = "{\"format\":1";
  for (int i = 0; i < n; ++i)
    s += ",\"" + prefix + (same_key ? "" : std::to_string(i)) + "\":" + std::to_string(i);
  return s + "}";
}

std::string trace(int events) {
  const std::string event =
      R"({"int":"15","if":0,"in":{"ax":"ca00","bx":"0010","cx":"0000","dx":"0000","si":"0000","di":"0000",)"
      R"("es":"0000","ds":"0000"},"out":{"ax":"0026","bx":"0010","cx":"0000","dx":"0000","si":"0000",)"
      R"("di":"0000","es":"0000","ds":"0000","cf":0}})";
  std::string s = "{\"format\":1,\"trace\":[";
  for (int i = 0; i < events; ++i) s += (i ? ",\n    " : "\n    ") + event;
  return s + "\n  ]}";
}

struct Case {
  const char* name;
  std::function<std::string()> text;
  std::function<void(const Json&)> check;  // null: the text must be refused
  const char* fault = "";
};

const Case kCases[] = {
    {"100,000 keys in the top-level object", [] { return keys("k", 100000, false); },
     [](const Json& d) {
       EXPECT_EQ(d.size(), 100001u);
       EXPECT_EQ(d.at("k99999"), 99999);
     }},
    {"100,000 keys in a nested object",
     [] { return "{\"format\":1,\"x\":" + keys("k", 100000, false) + "}"; },
     [](const Json& d) { EXPECT_EQ(d.at("x").size(), 100001u); }},
    {"one key given 100,000 times", [] { return keys("k", 100000, true); },
     [](const Json& d) {
       EXPECT_EQ(d.size(), 2u);
       EXPECT_EQ(d.at("k"), 99999);  // the last value, in the first place
     }},
    {"an array of 1,000,000 numbers",
     [] {
       std::string s = "{\"format\":1,\"x\":[0";
       for (int i = 1; i < 1000000; ++i) s += ",1";
       return s + "]}";
     },
     [](const Json& d) { EXPECT_EQ(d.at("x").size(), 1000000u); }},
    {"arrays 100,000 deep",
     [] { return "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"; }, nullptr,
     "nested more than 256 arrays and objects deep"},
    {"a trace 100,000 deep",
     [] { return "{\"trace\":" + std::string(100000, '[') + std::string(100000, ']') + "}"; }, nullptr,
     "nested more than 256 arrays and objects deep"},
    {"200,000 trace events", [] { return trace(200000); },
     [](const Json& d) { EXPECT_EQ(d.at("trace"), Json::array()); }},
    {"200,000 trace events, the last one cut short",
     [] {
       std::string s = trace(200000);
       return s.erase(s.size() - 8, 1);  // a closing brace of the last event
     },
     nullptr, "not valid JSON: "},
};

class LargeInput : public testing::TestWithParam<Case> {};

TEST_P(LargeInput, IsReadInLinearTimeAndBoundedMemory) {
  const Case& c = GetParam();
  const std::string text = c.text();
  const auto start = std::chrono::steady_clock::now();
  const std::size_t heap_before = mallinfo2().uordblks;
  if (!c.check) {
    try {
      parse_document(text, false);
      ADD_FAILURE() << "accepted";
    } catch (const MachineFileError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.fault)) << e.what();
    }
  } else {
    const Json doc = parse_document(text, false);
    if (!kSanitized) {
      // What the document holds, against the text it came from.
      const std::size_t held = mallinfo2().uordblks - heap_before;
      EXPECT_LE(held, 32 * text.size()) << held << " bytes for " << text.size();
    }
    c.check(doc);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, kSecondsAllowed) << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Hostile, LargeInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The tool's reading of a trace: its events handed over one at a time, counted, and the last one's
// value; `doc` the document without them.
struct HandedTrace {
  Json doc;
  std::size_t events = 0;
  std::string last;  // the last event's "out" "ax"
};
HandedTrace hand_over(std::string& text, firmware::sim::MemoryBytes* memories = nullptr) {
  HandedTrace h;
  const firmware::sim::EachTraceEvent each = [&h](std::size_t, const firmware::sim::TraceEvent& e) {
    h.last = e["out"]["ax"].GetString();
  };
  firmware::sim::detail::TraceSeen seen{.each = &each};
  const std::string was = text;
  h.doc = firmware::sim::detail::parse_text(
      text, [&was] { return was; }, false, memories, firmware::sim::detail::kWholeHistory, &seen);
  h.events = seen.events;
  return h;
}

// The tool's reading: a long trace is handed over one event at a time, in little more memory than
// the text itself.
TEST(LargeInput, ToolTakesALongTraceAnEventAtATime) {
  std::string text = trace(200000);
  const std::size_t size = text.size();
  const std::size_t heap_before = mallinfo2().uordblks;
  const HandedTrace h = hand_over(text);
  std::string().swap(text);
  ASSERT_EQ(h.events, 200000u);
  EXPECT_EQ(h.last, "0026");
  EXPECT_EQ(h.doc.at("trace"), Json::array());
  if (!kSanitized) {
    EXPECT_LE(mallinfo2().uordblks - heap_before + size, size * 3 / 2);  // beyond the text
  }
}

// A memory as large as a machine file may be is held as its bytes, half the size of its text;
// one that is not hex is held as the string it is.
TEST(LargeInput, AMemoryOfMegabytesIsHeldAsItsBytes) {
  using firmware::sim::MemoryPlaces;
  for (const bool hex : {true, false}) {
    SCOPED_TRACE(hex ? "hex" : "not hex at its end");
    std::string text = "{\"format\":1,\"eeprom\":\"" + std::string(8u << 20, 'a');
    if (!hex) text.back() = 'x';
    text += "\"}";
    const auto start = std::chrono::steady_clock::now();
    const auto heap = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };  // mapped blocks too
    const std::size_t heap_before = heap();
    firmware::sim::MemoryBytes memories;
    const Json doc = parse_document(text, false, &memories);
    const std::size_t held = heap() - heap_before;
    EXPECT_EQ(memories.places.at[firmware::sim::kEeprom] != MemoryPlaces::kNowhere, hex);
    EXPECT_EQ(doc.contains("eeprom"), !hex);
    if (!kSanitized) {
      EXPECT_LE(held, (hex ? text.size() / 2 : text.size()) + 65536) << held;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, kSecondsAllowed);
  }
}

// A file made large by its memories: the tool keeps their bytes and nothing of its trace.
TEST(LargeInput, ToolKeepsOnlyTheMemoriesOfAFileMadeLargeByThem) {
  const auto heap = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };  // mapped blocks too
  firmware::sim::MemoryBytes memories;
  const std::size_t heap_before = heap();
  std::string text = trace(10);
  text.insert(1, "\"ebda\":\"" + std::string(4u << 20, '0') + "\",");
  const HandedTrace h = hand_over(text, &memories);
  std::string().swap(text);
  ASSERT_EQ(h.events, 10u);
  EXPECT_EQ(h.last, "0026");
  EXPECT_NE(memories.places.at[firmware::sim::kEbda], firmware::sim::MemoryPlaces::kNowhere);
  if (!kSanitized) {
    // The EBDA's bytes; the text is freed.
    EXPECT_LE(heap() - heap_before, (2u << 20) + 65536);
  }
}

}  // namespace
