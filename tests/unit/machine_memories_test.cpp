// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's memories (the hex of "bda", "ebda", "cmos" and "eeprom") read straight from the
// machine file's text into bytes, apart from the document, and saved from them: the same state,
// the same faults and the same saved text as when they are read as the strings they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/sim/document_reader.h"
#include "firmware/sim/machine_file.h"
#include "firmware/sim/sim_machine.h"
#include "support/hex.h"
#include "testkit/testkit.h"

namespace {

using firmware::sim::Json;
using firmware::sim::kEeprom;
using firmware::sim::MachineFileError;
using firmware::sim::MachineState;
using firmware::sim::MemoryBytes;
using firmware::sim::MemoryPlaces;
using firmware::sim::SimMachine;
using firmware::sim::detail::format_document;
using firmware::sim::detail::memories_of;
using firmware::sim::detail::parse_document;

std::string lower_hex(std::size_t bytes, unsigned mul = 0x1D, unsigned add = 0x5A) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(i * mul + add);
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What parse_machine makes of a document and the memories taken out of it: its memories, or its
// fault.
std::string state_of(const Json& doc, MemoryBytes memories = {}) {
  try {
    const MachineState st = firmware::sim::parse_machine(doc, std::move(memories));
    return "bda " + support::hex_bytes(st.bda) + " ebda " + support::hex_bytes(st.ebda) + " cmos " +
           support::hex_bytes(st.cmos) + " eeprom " + support::hex_bytes(st.eeprom);
  } catch (const MachineFileError& e) {
    return std::string("fault: ") + e.what();
  }
}

struct Case {
  std::string name;
  std::string members;  // after "format"
  bool bytes;           // whether the first of "eeprom", "ebda", "cmos" and "bda" is taken out as bytes
};

std::vector<Case> cases() {
  std::vector<Case> c = {
      {"EveryByteValue", "\"eeprom\": \"" + lower_hex(256, 1, 0) + "\"", true},
      {"A64KiBEeprom", "\"eeprom\": \"" + lower_hex(0x10000) + "\"", true},
      {"AllMemories",
       "\"bda\": \"" + lower_hex(286) + "\", \"memory_kb\": 600, \"ebda_kb\": 2, \"ebda\": \"" +
           lower_hex(2047) + "\", \"cmos\": \"" + lower_hex(256) + "\", \"eeprom\": \"" + lower_hex(300) +
           "\"",
       true},
      {"UpperCase", "\"eeprom\": \"" + upper(lower_hex(40)) + "\"", false},
      {"OneUpperCaseDigitLate", "\"eeprom\": \"" + lower_hex(40) + "F0\"", false},
      {"Escapes", R"("eeprom": "\u0030\u0031ab")", true},
      {"EscapedQuoteAfterDigits", R"("eeprom": "0011\"22")", false},
      {"OddLength", "\"eeprom\": \"" + lower_hex(20) + "0\"", false},
      {"NotHexInAWord", R"("eeprom": "0123456g01234567")", false},
      {"NotHexInTheTail", R"("eeprom": "0123456701234567012g")", false},
      {"ASpace", R"("eeprom": "0011 22")", false},
      {"NotAscii", "\"eeprom\": \"00\xc3\xa9\"", false},
      {"Empty", R"("eeprom": "")", true},
      {"ANumber", R"("eeprom": 5)", false},
      {"Null", R"("eeprom": null)", false},
      {"AnArray", R"("eeprom": ["00"])", false},
      {"TooLong", "\"eeprom\": \"" + lower_hex(0x10001) + "\"", true},
      {"CmosTooLong", "\"cmos\": \"" + lower_hex(257) + "\"", true},
      {"EbdaPastItsSize", "\"ebda_kb\": 1, \"ebda\": \"" + lower_hex(1024) + "\"", true},
      {"GivenTwiceBytesLast", "\"eeprom\": \"ABCD\", \"x\": 1, \"eeprom\": \"00112233\"", true},
      {"GivenTwiceTextLast", "\"eeprom\": \"00112233\", \"x\": 1, \"eeprom\": \"ABCD\"", false},
      {"NotAMemory", R"("firmware": {"eeprom": "00"}, "x": "0011", "eeprom": "aa")", true},
  };
  // Every length of a tail after the eight-digit steps.
  for (std::size_t n = 1; n <= 9; ++n) {
    c.push_back({"Bytes" + std::to_string(n), "\"eeprom\": \"" + lower_hex(n) + "\"", true});
  }
  return c;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Memory : public testing::TestWithParam<Case> {};

TEST_P(Memory, ReadAsBytesGivesTheStateAndTheTextOfTheStrings) {
  const Case& c = GetParam();
  const std::string text = "{\"format\": 1, " + c.members + ", \"trace\": [{\"in\": \"1031\"}]}";
  MemoryBytes memories;
  const Json as_bytes = parse_document(text, false, &memories);
  const Json as_text = parse_document(text, false);
  std::size_t probe = firmware::sim::kMemoryCount;
  for (const std::size_t m :
       {firmware::sim::kEeprom, firmware::sim::kEbda, firmware::sim::kCmos, firmware::sim::kBda}) {
    if (probe == firmware::sim::kMemoryCount && as_text.contains(firmware::sim::kMemoryFields[m])) probe = m;
  }
  ASSERT_NE(probe, firmware::sim::kMemoryCount);
  EXPECT_EQ(memories.places.at[probe] != MemoryPlaces::kNowhere, c.bytes);
  EXPECT_EQ(as_bytes.contains(firmware::sim::kMemoryFields[probe]), !c.bytes);
  EXPECT_EQ(state_of(as_bytes, memories), state_of(as_text));
  EXPECT_EQ(format_document(as_bytes, memories.places, memories_of(memories)), format_document(as_text));
  // A machine that reads the file shows the memories as text again, as they were written.
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "machine.json", text);
  SimMachine machine(firmware::sim::MachineChoice{dir.path() / "machine.json", false, {}});
  machine.set_console([](std::span<const std::uint8_t>) {});  // a fault's line
  try {
    Json want = as_text;
    want["cmos"] = support::hex_bytes(machine.state().cmos);
    want["eeprom"] = support::hex_bytes(machine.state().eeprom);
    const Json shown = machine.document();
    for (const char* key : {"bda", "ebda", "cmos", "eeprom"}) {
      if (want.contains(key)) {
        EXPECT_EQ(shown.at(key), want[key]) << key;
      }
    }
  } catch (const firmware::ProcessExit&) {
    EXPECT_TRUE(state_of(as_text).starts_with("fault: "));
  }
}

// A memory is read as bytes only where every character is a lower-case hex digit: each character
// that is not one, at every place of memories of each length, keeps the string as it is.
TEST(Memories, AreBytesOnlyWhereEveryCharacterIsALowerCaseDigit) {
  const std::string digits = "0123456789abcdef";
  for (std::size_t n = 2; n <= 40; n += 2) {
    std::string hex;
    std::vector<std::uint8_t> want;
    for (std::size_t k = 0; k < n; ++k) hex += digits[(k * 5 + n) % 16];
    for (std::size_t k = 0; k < n; k += 2) {
      want.push_back(static_cast<std::uint8_t>(digits.find(hex[k]) << 4 | digits.find(hex[k + 1])));
    }
    MemoryBytes memories;
    const Json doc = parse_document("{\"eeprom\": \"" + hex + "\"}", false, &memories);
    ASSERT_NE(memories.places.at[kEeprom], MemoryPlaces::kNowhere) << hex;
    EXPECT_EQ(memories.bytes[kEeprom], want) << hex;
    for (std::size_t at = 0; at < n; ++at) {
      for (const char bad : {'A', 'F', 'g', 'G', '/', ':', '`', '*', ' ', '\x7f'}) {
        std::string damaged = hex;
        damaged[at] = bad;
        const Json d = parse_document("{\"eeprom\": \"" + damaged + "\"}", false, &memories);
        ASSERT_EQ(memories.places.at[kEeprom], MemoryPlaces::kNowhere) << damaged;
        EXPECT_EQ(d.at("eeprom"), damaged);
      }
    }
  }
}

// A save writes the same text in batches, none much beyond 64 KiB whatever the memories' size.
TEST(Memories, AreSavedInPiecesOfTheSameText) {
  const std::string text = "{\"format\": 1, \"memory_kb\": 385, \"ebda_kb\": 255, \"ebda\": \"" +
                           lower_hex(255 * 1024 - 1) + "\", \"eeprom\": \"" + lower_hex(0x10000) +
                           "\", \"history\": [], \"note\": \"" + std::string(70000, 'n') + "\"}";
  MemoryBytes memories;
  const Json doc = parse_document(text, false, &memories);
  std::string joined;
  std::size_t pieces = 0;
  const auto bytes = memories_of(memories);
  firmware::sim::detail::write_document(doc, memories.places, bytes, nullptr,
                                        [&](std::span<const std::string_view> batch) {
                                          std::size_t size = 0;
                                          for (const std::string_view piece : batch) {
                                            joined += piece;
                                            size += piece.size();
                                          }
                                          EXPECT_LE(size, 140u * 1024) << "batch " << pieces;
                                          ++pieces;
                                        });
  EXPECT_GT(pieces, 8u);
  EXPECT_TRUE(joined == format_document(doc, memories.places, bytes))
      << "the pieces differ from the whole text";
}

// A run saves each memory where the file had it: the CMOS and the EEPROM from its state (after the
// other fields when the file has none), the BDA and the EBDA as the file wrote them; the same text
// as the document of a machine made from the file's JSON.
TEST(Memories, ARunSavesEachWhereTheFileHadIt) {
  const auto field = [](const char* key, const std::string& hex) {
    return "\"" + std::string(key) + "\": \"" + hex + "\", ";
  };
  const std::string cmos = lower_hex(256), eeprom = lower_hex(40), bda = lower_hex(20);
  const std::string note = "\"note\": {\"x\": [1]}, ";
  const std::vector<std::string> files = {
      "",
      field("cmos", cmos) + field("eeprom", eeprom) + field("bda", bda),
      field("cmos", cmos) + field("bda", bda) + note + field("eeprom", eeprom),
      note + field("bda", bda) + "\"history\": [], \"trace\": [], ",
      field("cmos", upper(cmos)) + note + field("bda", upper(bda)) + field("eeprom", upper(eeprom)),
      field("cmos", cmos) + note + field("cmos", upper(cmos)) + field("bda", bda) + field("bda", upper(bda)),
      field("cmos", upper(cmos)) + note + field("cmos", cmos) + field("bda", upper(bda)) + field("bda", bda),
      field("eeprom", eeprom) + "\"firmware\": {}, " + field("eeprom", eeprom) + "\"resets\": 2, " +
          field("eeprom", upper(eeprom)),
  };
  for (const std::string& members : files) {
    SCOPED_TRACE(members);
    const std::string text = "{" + members + "\"format\": 1}";
    testkit::TempDir dir;
    testkit::write_file(dir.path() / "machine.json", text);
    {
      SimMachine run(firmware::sim::MachineChoice{dir.path() / "machine.json", false, {}});
      run.state();
      ASSERT_EQ(run.finish(0), 0);
    }
    Json saved = Json::parse(testkit::read_text(dir.path() / "machine.json"));
    Json shown = SimMachine(Json::parse(text)).document();
    saved.erase("history");  // the run's entry
    shown.erase("history");
    EXPECT_EQ(saved.dump(), shown.dump());
  }
}

INSTANTIATE_TEST_SUITE_P(Memories, Memory, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
