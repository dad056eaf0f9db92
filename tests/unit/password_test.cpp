// SPDX-License-Identifier: GPL-2.0-or-later
// The password texts: satox decodes a scan-code text, flipNibbles encodes scan codes the way the
// firmware stores them, parsoldPAP finds the last "/pap" value, and option_matches is the prefix
// test that every option scan uses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/sim/security_firmware.h"
#include "firmware/sim/sim_machine.h"
#include "testkit/testkit.h"
#include "utils/cmosutil/tembra.h"

namespace {

using testkit::Bytes;
using testkit::hex_dump;

constexpr std::uint8_t kUntouched = 0xEE;

struct SatoxCase {
  const char* name;
  std::string text;
  std::int16_t length;
  Bytes expected;  // the 8 bytes of the buffer afterwards; kUntouched where nothing was produced
};

TEST(Satox, DecodesPairsOfCharacters) {
  const auto E = kUntouched;
  const SatoxCase cases[] = {
      {"three scan codes", "101112", 7, {0x10, 0x11, 0x12, E, E, E, E, E}},
      {"odd length ends with the terminator as low part", "abc", 7, {0xAB, 0x89, E, E, E, E, E, E}},
      {"upper case decodes alike", "ABC", 7, {0xAB, 0x89, E, E, E, E, E, E}},
      {"mixed case", "1e1F", 7, {0x1E, 0x1F, E, E, E, E, E, E}},
      {"mixed case the other way", "1E1f", 7, {0x1E, 0x1F, E, E, E, E, E, E}},
      {"one character", "a", 7, {0x69, E, E, E, E, E, E, E}},
      {"empty text produces nothing", "", 7, {E, E, E, E, E, E, E, E}},
      {"a zero scan code is produced like any other", "00", 7, {0x00, E, E, E, E, E, E, E}},
      {"16 characters: only 7 pairs", "0102030405060708", 7, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, E}},
      {"14 characters fill all seven", "a1b2c3d4e5f6ff", 7, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xFF, E}},
      {"length limits the bytes", "0102030405", 3, {0x01, 0x02, 0x03, E, E, E, E, E}},
      {"length zero produces nothing", "0102", 0, {E, E, E, E, E, E, E, E}},
      // Characters outside the hex digits count by the same arithmetic: 'z' is 7Ah - 37h = 43h, so
      // in the low position it changes the high four bits too; 'g' is 30h, and 30h * 16 wraps to 0.
      {"non-digit in the low position", "1z", 7, {0x53, E, E, E, E, E, E, E}},
      {"non-digit in the high position", "g5", 7, {0x05, E, E, E, E, E, E, E}},
      // A character from 80h up counts as a signed byte: E9h is -23, less 37h is -78; * 16 mod 256.
      {"character above 7Fh counts signed",
       "\xE9"
       "0",
       7,
       {0x20, E, E, E, E, E, E, E}},
  };
  for (const SatoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(8, kUntouched);
    cmosutil::satox(c.text.c_str(), buffer.data(), c.length);
    EXPECT_EQ(buffer, c.expected) << hex_dump(buffer);
  }
}

struct FlipCase {
  const char* name;
  Bytes before;  // 8 bytes; the eighth must never change
  std::int16_t count;
  Bytes after;
};

TEST(FlipNibbles, EncodesUpToTheFirstZeroAndFillsToTheSeventh) {
  const FlipCase cases[] = {
      {"the decoded abc",
       {0xAB, 0x89, 0, 0, 0, 0, 0, 0x5A},
       7,
       {0x55, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"80h becomes 07h, not F7h",
       {0x80, 0, 0, 0, 0, 0, 0, 0x5A},
       7,
       {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"F0h becomes 00h",
       {0xF0, 0, 0, 0, 0, 0, 0, 0x5A},
       7,
       {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"below 80h: complement of the swapped nibbles",
       {0x10, 0x11, 0x12, 0x7F, 0, 0, 0, 0x5A},
       7,
       {0xFE, 0xEE, 0xDE, 0x08, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"a zero in the middle ends the encoding",
       {0x10, 0x00, 0x12, 0x13, 0x14, 0x15, 0x16, 0x5A},
       7,
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"seven bytes: all encoded, nothing filled, the eighth untouched",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x5A},
       7,
       {0xEF, 0xDF, 0xCF, 0xBF, 0xAF, 0x9F, 0x8F, 0x5A}},
      {"a count above seven is held to seven",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x5A},
       9,
       {0xEF, 0xDF, 0xCF, 0xBF, 0xAF, 0x9F, 0x8F, 0x5A}},
      {"a smaller count encodes fewer and fills the rest",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x5A},
       3,
       {0xEF, 0xDF, 0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"count zero fills all seven",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x5A},
       0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"no scan code at all",
       {0, 0, 0, 0, 0, 0, 0, 0x5A},
       7,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
      {"FFh scan code", {0xFF, 0, 0, 0, 0, 0, 0, 0x5A}, 7, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5A}},
  };
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.before;
    cmosutil::flipNibbles(buffer.data(), c.count);
    EXPECT_EQ(buffer, c.after) << hex_dump(buffer);
  }
}

TEST(FlipNibbles, AgreesWithTheFirmwaresEncodingForEveryScanCode) {
  // The machine stores its password with the same rule; a difference would lock the user out after
  // an update that installs a new password.
  for (int scan = 1; scan <= 0xFF; ++scan) {
    SCOPED_TRACE(scan);
    std::array<std::uint8_t, 7> pw{static_cast<std::uint8_t>(scan)};
    cmosutil::flipNibbles(pw.data(), 7);
    EXPECT_EQ(pw[0], firmware::sim::encode_scan_code(static_cast<std::uint8_t>(scan)));
  }
}

TEST(SatoxThenFlipNibbles, TurnsTheTextAbcIntoItsStoredForm) {
  std::array<std::uint8_t, 8> pw{};
  cmosutil::satox("abc", pw.data(), 7);
  cmosutil::flipNibbles(pw.data(), 7);
  EXPECT_EQ(Bytes(pw.begin(), pw.end()), (Bytes{0x55, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
}

struct ParsCase {
  const char* name;
  std::vector<std::string> args;  // after the program name: the file name, then the options
  std::string expected;           // the 14 bytes of the buffer afterwards ('X': untouched)
};

TEST(ParsoldPAP, CopiesTheValueOfTheLastPapArgument) {
  using namespace std::string_literals;
  const ParsCase cases[] = {
      {"no /pap leaves the buffer alone", {"F.DAT", "/u", "101112"}, "XXXXXXXXXXXXXX"},
      {"one value, zero-ended, rest kept", {"F.DAT", "/u", "/pap", "101112"}, "101112\0XXXXXXX"s},
      {"the last of two wins", {"F.DAT", "/pap", "11", "/u", "/pap", "2233"}, "2233\0XXXXXXXXX"s},
      {"a later shorter value leaves the earlier's tail behind its zero",
       {"F.DAT", "/pap", "1122334455", "/pap", "66"},
       "66\0"
       "2334455\0XXX"s},
      {"/pap last gives an empty value", {"F.DAT", "/u", "/pap"}, "\0XXXXXXXXXXXXX"s},
      {"/pap last after an earlier value",
       {"F.DAT", "/pap", "1122", "/u", "/pap"},
       "\0"
       "122\0XXXXXXXXX"s},
      {"case and trailing characters do not matter", {"F.DAT", "/PAPER", "1e1f"}, "1e1f\0XXXXXXXXX"s},
      {"a dash is not the option", {"F.DAT", "-pap", "1e1f"}, "XXXXXXXXXXXXXX"},
      {"three characters are not enough", {"F.DAT", "/pa", "1e1f"}, "XXXXXXXXXXXXXX"},
      {"the file name is never an option", {"/pap", "1e1f", "/u"}, "XXXXXXXXXXXXXX"},
      {"16 characters: the first 14, no zero", {"F.DAT", "/pap", "0102030405060708"}, "01020304050607"},
      {"14 characters: no zero either", {"F.DAT", "/pap", "a1b2c3d4e5f6ff"}, "a1b2c3d4e5f6ff"},
  };
  for (const ParsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> strings{"tembra"};
    strings.insert(strings.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::array<char, 16> buffer;
    buffer.fill('X');
    cmosutil::parsoldPAP(buffer.data(), static_cast<std::int16_t>(strings.size()), argv.data());
    EXPECT_EQ(std::string(buffer.data(), 14), c.expected);
    EXPECT_EQ(std::string(buffer.data() + 14, 2), "XX") << "written past the 14 characters";
  }
}

TEST(OptionMatches, ComparesAFixedPrefixFoldingOnlyLetters) {
  struct Case {
    const char* arg;
    const char* lit;
    std::size_t n;
    bool match;
  };
  const Case cases[] = {
      {"/c", "/c", 2, true},
      {"/C", "/c", 2, true},
      {"/Capture", "/c", 2, true},
      {"-c", "/c", 2, false},
      {"/", "/c", 2, false},
      {"", "/c", 2, false},
      {"/pap", "/pap", 4, true},
      {"/PAP", "/pap", 4, true},
      {"/Papers", "/pap", 4, true},
      {"/pa", "/pap", 4, false},
      {"/newpap", "/newpap", 7, true},
      {"/NEWPAP1", "/newpap", 7, true},
      {"/newpa", "/newpap", 7, false},
      // Only A-Z fold: '[' and '{' (or '@' and '`') differ by 20h like a letter pair, yet are not one.
      {"/[", "/{", 2, false},
      {"/@", "/`", 2, false},
      {"/\xC9", "/\xE9", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.arg << "\" vs \"" << c.lit << "\" on " << c.n);
    EXPECT_EQ(firmware::command_line::option_matches(c.arg, c.lit, c.n), c.match);
  }
}

}  // namespace
