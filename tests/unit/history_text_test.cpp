// SPDX-License-Identifier: GPL-2.0-or-later
// The history kept as its entries' text when they are laid out as the machine writes them: the
// same checks, the same entries, the same saved text and the same runs added as when every entry
// is read as a JSON value.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/sim/document_reader.h"
#include "firmware/sim/history.h"
#include "firmware/sim/sim_machine.h"

namespace {

using firmware::sim::Json;
using firmware::sim::MachineFileError;
using firmware::sim::MemoryBytes;
using firmware::sim::detail::format_document;
using firmware::sim::detail::parse_document;

constexpr const char* kEntry =
    R"({"time":"2026-12-30T08:00:00Z","arguments":["f.dat","/u","/pap","**"],"exit_code":0,"restarted":true,"events":249})";

// What the field checks make of a document: "ok", or the fault.
std::string checked(const Json& doc) {
  try {
    firmware::sim::parse_machine(doc);
    return "ok";
  } catch (const MachineFileError& e) {
    return e.what();
  }
}

struct Case {
  std::string name;
  std::string history;  // the value of "history"
  bool as_text;         // whether the reader keeps it as its entries' text
};

std::string repeated(const std::string& entry, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i == 0 ? "\n    " : ",\n    ") + entry;
  return s + "\n  ]";
}

std::vector<Case> cases() {
  const std::string e = kEntry;
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string s = e;
    s.replace(s.find(from), from.size(), to);
    return "[" + s + "]";
  };
  return {
      {"OneEntry", "[" + e + "]", true},
      {"OwnEntriesLaidOutOtherwise", "[ " + e + " ,\t" + e + "\n]", true},
      {"AsSaved", repeated(e, 3), true},
      {"AFull200", repeated(e, 200), true},
      {"MoreThan200", repeated(e, 230), true},
      {"NoArguments", with(R"(["f.dat","/u","/pap","**"])", "[]"), true},
      {"NotAsciiArgument", with("f.dat", "\xc3\xa9t\xc3\xa9.dat"), true},
      {"LargestCounts", with(R"("events":249)", R"("events":18446744073709551615)"), true},
      {"ExitCode255", with(R"("exit_code":0)", R"("exit_code":255)"), true},
      {"Empty", "[]", false},
      {"Spaced", "[" + Json::parse(e).dump(2) + "]", true},
      {"EscapedArgument", with("f.dat", R"(f\"q.dat)"), true},
      {"EscapedLetter", with("f.dat", R"(\u0066.dat)"), true},
      {"EscapedControl", with("f.dat", R"(f\u001f\u000b\\u001F.dat)"), true},
      {"EscapesPastEightBytes", with("f.dat", R"(abcdefgh\"ijklmnop\\qrstuvwx\u001fyz\u007f.dat)"), true},
      {"NotAsciiPastEightBytes", with("f.dat", "abcdefgh\xc3\xa9ijklmnop.dat"), true},
      {"MinusZeroExitCode", with(R"("exit_code":0)", R"("exit_code":-0)"), true},
      {"AnotherKeyOfNumbers",
       with(R"("events":249)", R"("events":249,"x":[1.0,-0.0,1e300,2E-3,-5,null,{"y":[]}])"), true},
      {"OtherOrder", R"([{"arguments":[],"time":"t","exit_code":0,"restarted":false,"events":1}])", true},
      {"AnotherKey", with(R"("events":249)", R"("events":249,"x":1)"), true},
      {"ExitCode256", with(R"("exit_code":0)", R"("exit_code":256)"), false},
      {"NegativeExitCode", with(R"("exit_code":0)", R"("exit_code":-1)"), false},
      {"LeadingZero", with(R"("events":249)", R"("events":0249)"), false},
      {"EventsPast64Bits", with(R"("events":249)", R"("events":18446744073709551616)"), false},
      {"AFraction", with(R"("events":249)", R"("events":2.5)"), false},
      {"ANumberArgument", with(R"("/u")", "1"), false},
      {"RestartedNull", with(R"("restarted":true)", R"("restarted":null)"), false},
      {"BadUtf8", with("f.dat", "f\xff.dat"), false},
      {"ControlCharacter", with("f.dat", "f\x01.dat"), false},
      {"CutShort", "[" + e.substr(0, e.size() - 1) + "]", false},
      {"NoClosingBracket", "[" + e, false},
      {"TrailingComma", "[" + e + ",]", false},
      {"OneOwnOneSpaced", "[" + e + ", " + Json::parse(e).dump(1) + "]", true},
      {"NotAnArray", R"("x")", false},
  };
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class HistoryText : public testing::TestWithParam<Case> {};

TEST_P(HistoryText, IsReadCheckedSavedAndAddedToAsTheEntriesItHolds) {
  const Case& c = GetParam();
  const std::string text = "{\"format\": 1, \"history\": " + c.history + ", \"trace\": []}";
  // The document read one way, or the fault.
  // Read as a machine keeps its file, given `memories`.
  const auto read = [&text](MemoryBytes* memories, std::string& fault) -> std::optional<Json> {
    try {
      return parse_document(text, false, memories);
    } catch (const MachineFileError& e) {
      fault = e.what();
      return std::nullopt;
    }
  };
  std::string want_fault, got_fault;
  MemoryBytes memories;
  std::optional<Json> as_values = read(nullptr, want_fault);  // the reference: every entry a value
  std::optional<Json> as_read = read(&memories, got_fault);
  ASSERT_EQ(got_fault, want_fault);
  if (!as_values) return;
  const Json& held = as_read->at("history");
  EXPECT_EQ(held.is_binary() && !held.get_binary().has_subtype(), c.as_text);
  EXPECT_EQ(checked(*as_read), checked(*as_values));
  if (checked(*as_values) != "ok") return;
  EXPECT_EQ(firmware::sim::history_entries(as_read->at("history")), as_values->at("history"));
  EXPECT_EQ(format_document(*as_read), format_document(*as_values));
  // Two runs added: the newest 200 kept, the same saved text. The clock stands still for them, so
  // that both documents' entries have one time whatever second it turns to between them.
  const char* clock = std::getenv("SOURCE_DATE_EPOCH");
  const std::string saved_clock = clock ? clock : "";
  ::setenv("SOURCE_DATE_EPOCH", "1798675200", 1);
  for (int run = 0; run < 2; ++run) {
    for (Json* doc : {&*as_read, &*as_values})
      firmware::sim::detail::append_history(*doc, {"g.dat", "/c", "/pap", "1e1f"}, 0, false, 248);
  }
  if (clock) {
    ::setenv("SOURCE_DATE_EPOCH", saved_clock.c_str(), 1);
  } else {
    ::unsetenv("SOURCE_DATE_EPOCH");
  }
  const Json history = firmware::sim::history_entries(as_read->at("history"));
  EXPECT_EQ(history, as_values->at("history"));
  EXPECT_LE(history.size(), firmware::sim::detail::kHistoryKept);
  EXPECT_EQ(history.back()["arguments"], Json({"g.dat", "/c", "/pap", "**"}));
  EXPECT_EQ(format_document(*as_read), format_document(*as_values));
  // What a run saves is read as text again (an entry laid out otherwise is saved as the library
  // writes it: the same text for "Spaced", an escape kept for "EscapedArgument").
  if (c.as_text || c.name == "Spaced") {
    EXPECT_TRUE(parse_document(format_document(*as_read), false, &memories).at("history").is_binary());
  }
}

INSTANTIATE_TEST_SUITE_P(History, HistoryText, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A run keeps of a long history only the newest entries it saves, every entry still checked: the
// same history once a run's entry is added, and the same fault, named at its place in the file.
TEST(HistoryText, ARunKeepsOnlyWhatItSaves) {
  const auto read = [](std::string history, std::size_t kept) {
    std::string text = "{\"format\": 1, \"history\": " + history + "}";
    const std::string original = text;
    MemoryBytes memories;
    return firmware::sim::detail::parse_text(
        text, [&] { return original; }, false, &memories, kept);
  };
  std::string entries = "[";
  for (int i = 0; i < 1000; ++i) {
    std::string e = kEntry;
    e.replace(e.find("249"), 3, std::to_string(i));
    entries += (i == 0 ? "" : ",") + e;
  }
  Json whole = read(entries + "]", firmware::sim::detail::kWholeHistory);
  Json kept = read(entries + "]", firmware::sim::detail::kHistoryKept);
  EXPECT_EQ(firmware::sim::history_entries(kept.at("history")).size(), firmware::sim::detail::kHistoryKept);
  for (Json* doc : {&whole, &kept}) firmware::sim::detail::append_history(*doc, {"g.dat", "/c"}, 0, false, 1);
  EXPECT_EQ(format_document(kept), format_document(whole));

  std::string damaged = entries + "]";
  damaged.replace(damaged.find("\"events\":3}"), 11, "\"events\":-3}");
  EXPECT_EQ(checked(read(damaged, firmware::sim::detail::kHistoryKept)),
            "history[3].events: expected a non-negative integer, got a negative number");
  damaged = entries + "]";
  damaged.replace(damaged.find("\"events\":998}"), 13, "\"events\":true}");
  EXPECT_EQ(checked(read(damaged, firmware::sim::detail::kHistoryKept)),
            "history[998].events: expected a non-negative integer, got boolean");
}

}  // namespace
