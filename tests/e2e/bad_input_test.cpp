// SPDX-License-Identifier: GPL-2.0-or-later
// Bad input from every side: machine files damaged in odd ways, command lines with odd bytes and
// very long arguments, file names that are not UTF-8, a folder where the data file should be.
// Each gets a clear error or the documented behaviour, never a crash, and nothing is written that
// should not be.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/texts.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

using testkit::kBanner;
using testkit::kSuccess;

using testkit::listing;

std::string digits(std::size_t n, char c = '0') {
  return std::string(n, c);
}

// A data file captured on the default machine, for the updates.
const Bytes& default_capture() {
  static const Bytes bytes = [] {
    testkit::Workspace ws;
    const RunResult r = ws.tembra({"C.DAT", "/c", "/q"});
    if (r.exit_code != 0) throw std::runtime_error("capture failed");
    return testkit::read_file(ws.file("C.DAT"));
  }();
  return bytes;
}

// The machine's lasting state as its file holds it: what no failed run may change.
std::string lasting(const Json& doc) {
  return testkit::to_hex(testkit::cmos(doc)) + " " + doc.value("eeprom", std::string()) + " " +
         testkit::to_hex(testkit::boot_sequence(doc)) + " " + doc.value("resets", Json(0)).dump();
}

// --- Machine files damaged in every way: exit 2, the one line naming the file and the fault,
// nothing on standard output, the file and its folder as they were.

struct DamagedFile {
  const char* name;
  std::string text;
  std::string fault;  // the stderr line after "tembra: machine file PATH: "
};

void PrintTo(const DamagedFile& c, std::ostream* os) {
  *os << c.name;
}

std::vector<DamagedFile> damaged_files() {
  const std::string cmos = digits(512);
  return {
      // Truncated, or not JSON at all.
      {"TruncatedInAString", R"({"format": 1, "cmos": "00003000120)",
       "not valid JSON: parse error at line 1, column 35: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"TruncatedAfterAComma", R"({"format": 1,)",
       "not valid JSON: parse error at line 1, column 14: syntax error while parsing object key - unexpected "
       "end "
       "of input; expected string literal"},
      {"TrailingText", R"({"format": 1} x)",
       "not valid JSON: parse error at line 1, column 15: syntax error while parsing value - invalid "
       "literal; "
       "expected end of input"},
      {"NotUtf8", "{\"format\": 1, \"note\": \"\xff\"}",
       "not valid JSON: parse error at line 1, column 24: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte"},  // no byte of the file quoted
      {"NulByteThenText", std::string("{\"format\": 1}\0{\"format\": 2", 27),
       "not valid JSON: a NUL byte at offset 13"},
      {"ControlCharacterInAString", "{\"format\": 1, \"note\": \"a\tb\"}",
       "not valid JSON: parse error at line 1, column 25: syntax error while parsing value - invalid string: "
       "control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      // Wrong lengths.
      {"CmosOneDigitShort", "{\"format\": 1, \"cmos\": \"" + digits(511) + "\"}",
       "cmos: expected 512 hex digits, got 511"},
      {"BootSequenceOneByteLong",
       "{\"format\": 1, \"firmware\": {\"boot_sequence\": \"" + digits(66) + "\"}}",
       "firmware.boot_sequence: expected 64 hex digits, got 66"},
      {"EbdaBytesLongerThanTheEbda", "{\"format\": 1, \"ebda_kb\": 1, \"ebda\": \"" + digits(2048) + "\"}",
       "ebda: 1024 bytes do not fit an EBDA of 1 KiB (at most 1023)"},
      {"EepromEmpty", R"({"format": 1, "eeprom": ""})", "eeprom: expected at least 1 bytes, got 0"},
      {"EepromOddLength", R"({"format": 1, "eeprom": "abc"})", "eeprom: odd number of hex digits (3)"},
      {"CmosOneByteLong", "{\"format\": 1, \"cmos\": \"" + digits(514) + "\"}",
       "cmos: expected 512 hex digits, got 514"},
      {"BdaOneByteLong", "{\"format\": 1, \"bda\": \"" + digits(574) + "\"}",
       "bda: expected at most 286 bytes, got 287"},
      {"EepromPast64KiB", "{\"format\": 1, \"eeprom\": \"" + digits(2 * 0x10001) + "\"}",
       "eeprom: expected at most 65536 bytes, got 65537"},
      {"EepromAnArray", R"({"format": 1, "eeprom": ["00"]})", "eeprom: expected a string, got array"},
      // Not hex.
      {"CmosNotHexLate", "{\"format\": 1, \"cmos\": \"" + cmos.substr(0, 510) + "0x\"}",
       "cmos: not a hex digit: 'x' at position 511"},
      {"PatchHexWithAPrefix", R"({"format": 1, "rom": {"patches": [{"offset": 0, "hex": "0x12"}]}})",
       "rom.patches[0].hex: not a hex digit: 'x' at position 1"},
      {"EbdaNotHexLate",
       "{\"format\": 1, \"memory_kb\": 600, \"ebda_kb\": 2, \"ebda\": \"" + digits(1000) + "5g" + digits(4) +
           "\"}",
       "ebda: not a hex digit: 'g' at position 1001"},
      {"EepromNotHexInsideEightDigits", R"({"format": 1, "eeprom": "0123456z01234567"})",
       "eeprom: not a hex digit: 'z' at position 7"},
      {"EbdaWithAnEscapedLetter", R"({"format": 1, "ebda": "00\u0067a"})",
       "ebda: not a hex digit: 'g' at position 2"},
      {"CmosWithANulCharacter", "{\"format\": 1, \"cmos\": \"" + cmos.substr(0, 510) + "\\u0000\\u0000\"}",
       "cmos: not a hex digit: '\\x00' at position 510"},
      {"HexNumberWithALineEnd", R"({"format": 1, "memory_kb": "0x2\n7f"})",
       "memory_kb: not a hex number: \"0x2\\x0a7f\""},
      // Wrong types.
      {"RomAnArray", R"({"format": 1, "rom": []})", "rom: expected an object, got array"},
      {"EnhancedSecurityAString", R"({"format": 1, "firmware": {"enhanced_security": "yes"}})",
       "firmware.enhanced_security: expected true or false, got string"},
      {"ResetsABoolean", R"({"format": 1, "resets": true})",
       "resets: expected a non-negative integer or a \"0x\" hex string, got boolean"},
      {"BuildLevelANumber", R"({"format": 1, "rom": {"vpd": {"build_level": 42}}})",
       "rom.vpd.build_level: expected a string, got number"},
      {"PatchWithoutItsBytes", R"({"format": 1, "rom": {"patches": [{"offset": 0}]}})",
       "rom.patches[0].hex: missing"},
      {"AWordForANumber", "{\"format\": 1, \"memory_kb\": \"" + digits(100, 'q') + "\"}",
       "memory_kb: expected a number or a \"0x\" hex string, got \"" + digits(40, 'q') +
           "\"... (100 characters)"},
      // Huge numbers.
      {"IntegerBeyond64Bits", R"({"format": 1, "resets": 18446744073709551616})",
       "resets: expected a non-negative integer or a \"0x\" hex string, got a number too large"},
      {"NumberBeyondADouble", R"({"format": 1, "ebda_kb": 1e999})",
       "not valid JSON: number overflow parsing '1e999'"},
      {"HexStringBeyond64Bits", R"({"format": 1, "memory_kb": "0x10000000000000000"})",
       "memory_kb: number too large: \"0x10000000000000000\""},
      {"ResetsBeyond64Bits", R"({"format": 1, "resets": "0x10000000000000000"})",
       "resets: number too large: \"0x10000000000000000\""},
      {"FormatHuge", R"({"format": 99999999999})", "format: unsupported version 99999999999 (expected 1)"},
      // Negative offsets and numbers.
      {"VpdOffsetNegative", R"({"format": 1, "rom": {"vpd": {"offset": -16}}})",
       "rom.vpd.offset: must not be negative, got -16"},
      {"PatchOffsetNegative", R"({"format": 1, "rom": {"patches": [{"offset": -1, "hex": "00"}]}})",
       "rom.patches[0].offset: must not be negative, got -1"},
      {"ChangeStatusNegative", R"({"format": 1, "firmware": {"change_status": -4}})",
       "firmware.change_status: must not be negative, got -4"},
      // Structures that run off the ROM segment, and memory past 640 KiB.
      {"VpdRunsOffTheRom", R"({"format": 1, "rom": {"vpd": {"offset": "0xfff0", "length": 48}}})",
       "rom.vpd: a structure of 48 bytes at offset 0xfff0 runs past the end of the ROM segment"},
      {"ShortVpdStillNeedsItsLevel", R"({"format": 1, "rom": {"vpd": {"offset": "0xffeb", "length": 0}}})",
       "rom.vpd: a structure of 22 bytes at offset 0xffeb runs past the end of the ROM segment"},
      {"PatchRunsOffTheRom", R"({"format": 1, "rom": {"patches": [{"offset": "0xffff", "hex": "aa55"}]}})",
       "rom.patches[0]: 2 bytes at offset 0xffff run past the end of the ROM segment"},
      {"MemoryBelow128K", R"({"format": 1, "memory_kb": 64})", "memory_kb: at least 128 KiB, got 64"},
      // Nesting that copying or writing the document would never survive.
      {"NestedTooDeep",
       "{\"format\": 1, \"note\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested more than 256 arrays and objects deep"},
      // A damaged trace, whose events a run would have replaced: judged as the whole file is.
      {"TraceUnclosed", R"({"format": 1, "trace": [{"in": "1031", "value": "40"},)",
       "not valid JSON: parse error at line 1, column 55: syntax error while parsing value - unexpected end "
       "of "
       "input; expected '[', '{', or a literal"},
      {"TraceWithAControlCharacter", "{\"format\": 1, \"trace\": [{\"in\": \"10\x01\"}]}",
       "not valid JSON: parse error at line 1, column 35: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {"TraceWithANumberBeyondADouble", R"({"format": 1, "trace": [{"eax": 1e400}]})",
       "not valid JSON: number overflow parsing '1e400'"},
      {"TraceNestedTooDeep",
       "{\"format\": 1, \"trace\": [" + std::string(300, '[') + std::string(300, ']') + "]}",
       "nested more than 256 arrays and objects deep"},
      {"TraceAnObject", R"({"format": 1, "trace": {"in": "1031"}})", "trace: expected an array, got object"},
      {"SecondTraceNotAnArray", R"({"format": 1, "trace": [], "trace": 5})",
       "trace: expected an array, got number"},
  };
}

class DamagedMachineFile : public ::testing::TestWithParam<DamagedFile> {};

TEST_P(DamagedMachineFile, EndsWithTwoOnOneLineAndChangesNothing) {
  const DamagedFile& c = GetParam();
  testkit::Workspace ws;
  testkit::write_file(ws.machine_path(), c.text);
  testkit::write_file(ws.file("U.DAT"), default_capture());
  const std::string line = "tembra: machine file " + ws.machine_path().string() + ": " + c.fault + "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"C.DAT", "/c"}, {"U.DAT", "/u"}}) {
    SCOPED_TRACE(args[1]);
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(testkit::read_text(ws.machine_path()), c.text) << "the machine file was changed";
    EXPECT_EQ(testkit::read_file(ws.file("U.DAT")), default_capture());
    EXPECT_EQ(listing(ws.dir()), (std::set<std::string>{"U.DAT"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedMachineFile, ::testing::ValuesIn(damaged_files()),
                         [](const auto& info) { return std::string(info.param.name); });

// Traces that are odd but valid JSON load, nested as deep as a file may be too: the run replaces
// the trace and keeps every other field as it was, wherever the trace stands among them.
TEST(OddButValidMachineFile, LoadsAndHasItsTraceReplaced) {
  const std::string deepest =
      std::string(254, '[') + std::string(254, ']');  // with the root and "x": 256 levels
  const std::string texts[] = {
      R"({"trace": [{"int": "15", "in": {"ax": [1, [2, {"x": null}]]}}, [[]], 5, "s\u00e9", null, 1.5e3, -0],
          "format": 1, "firmware": {"trace": [1, 2]}, "z": "\u00e9"})",
      R"({"format": 1, "trace": [], "trace": [1, 2, 3], "x": {"trace": [{"a": 1}]}})",
      "{\"format\": 1, \"x\": [" + deepest + "], \"trace\": [\"caf\xc3\xa9\"]}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    testkit::Workspace ws;
    testkit::write_file(ws.machine_path(), text);
    const RunResult r = ws.tembra({"C.DAT", "/c"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, kBanner + kSuccess);
    const Json before = Json::parse(text);
    const Json after = ws.machine();
    for (const auto& [key, value] : before.items()) {
      if (key != "trace" && key != "chipset_1031" && key != "cmos" && key != "eeprom" && key != "resets" &&
          key != "firmware") {
        EXPECT_EQ(after[key], value) << key;
      }
    }
    ASSERT_TRUE(after["trace"].is_array());
    EXPECT_EQ(testkit::describe(after["trace"][0]), R"({"in":"1031","value":"40"})");
    // Where the trace stood, it stands.
    EXPECT_EQ(after.begin().key(), before.begin().key());
    EXPECT_EQ(testkit::read_file(ws.file("C.DAT")), default_capture());
  }
}

// --- Command lines with very long arguments and odd bytes.

TEST(LongArguments, AFileNameOf100KBCannotBeOpenedEitherWay) {
  const std::string name(100 * 1024, 'n');
  testkit::Workspace ws;
  const std::string before = lasting(ws.machine());
  const RunResult c = ws.tembra({name, "/c"});
  EXPECT_EQ(c.exit_code, 4) << c.exit_code;
  EXPECT_EQ(c.out, kBanner + "\nCould not open File :  " + name + " for writing.\n");
  const RunResult u = ws.tembra({name, "/u"});
  EXPECT_EQ(u.exit_code, 4) << u.exit_code;
  EXPECT_EQ(u.out, kBanner + "\nCould not open File :  " + name + "  for reading. \n");
  EXPECT_EQ(c.err + u.err, "");
  EXPECT_EQ(listing(ws.dir()), std::set<std::string>{});
  EXPECT_EQ(lasting(ws.machine()), before);
}

TEST(LongArguments, OnlyTheFirstFourteenCharactersOfA100KBPasswordCount) {
  Json doc = testkit::make_machine();
  const std::uint8_t scan[] = {0x1E, 0x2F, 0x30, 0xAA, 0xAA, 0xAA, 0xAA};
  testkit::set_password(doc, scan);
  testkit::Workspace ws(doc);
  const std::string value = "1e2f30" + std::string(100 * 1024, 'a');
  const RunResult r = ws.tembra({"C.DAT", "/c", "/pap", value});
  EXPECT_EQ(r.exit_code, 0) << r.exit_code << r.out;
  EXPECT_EQ(r.out, kBanner + kSuccess);
  // The same capture as with the fourteen characters alone.
  testkit::Workspace same(doc);
  ASSERT_EQ(same.tembra({"C.DAT", "/c", "/pap", "1e2f30aaaaaaaa"}).exit_code, 0);
  EXPECT_EQ(testkit::read_file(ws.file("C.DAT")), testkit::read_file(same.file("C.DAT")));
}

TEST(LongArguments, AnOptionOf100KBIsJudgedByItsFirstCharacters) {
  testkit::Workspace ws;
  const RunResult r = ws.tembra({"C.DAT", "/c" + std::string(100 * 1024, 'x'), std::string(100 * 1024, '/')});
  EXPECT_EQ(r.exit_code, 0) << r.exit_code;
  EXPECT_EQ(r.out, kBanner + kSuccess);
  EXPECT_EQ(testkit::read_file(ws.file("C.DAT")), default_capture());
}

// Arguments of control characters, escape sequences, non-UTF-8 bytes or nothing at all match no
// option: the run is the plain capture.
TEST(OddBytes, ArgumentsThatMatchNoOptionChangeNothing) {
  const std::vector<std::string> odd[] = {{"", "\x01", "\x1b[2J", "\xff/c"},
                                          {"/\xffq", "-\xc3\xa9", "/", "\x7f"}};
  for (const auto& extra : odd) {
    testkit::Workspace ws;
    std::vector<std::string> args{"C.DAT", "/c"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = ws.tembra(args);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, kBanner + kSuccess);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::read_file(ws.file("C.DAT")), default_capture());
  }
}

// A file name that is not UTF-8 is used as the bytes it is, for the file and for the messages.
TEST(OddBytes, AFileNameThatIsNotUtf8IsUsedAsItIs) {
  const std::string name = "\xff\xfe\x01-\xc3(.DAT";
  testkit::Workspace ws;
  const RunResult c = ws.tembra({name, "/c"});
  EXPECT_EQ(c.exit_code, 0) << c;
  ASSERT_TRUE(fs::exists(ws.dir() / name));
  EXPECT_EQ(testkit::read_file(ws.dir() / name), default_capture());
  const RunResult u = ws.tembra({name, "/u", "/n"});
  EXPECT_EQ(u.exit_code, 0) << u;
  EXPECT_EQ(u.out, kBanner + kSuccess);

  const std::string missing = "\xc0\xaf\xfe.DAT";
  const RunResult m = ws.tembra({missing, "/u"});
  EXPECT_EQ(m.exit_code, 4) << m;
  EXPECT_EQ(m.out, kBanner + "\nCould not open File :  " + missing + "  for reading. \n");
}

// No file has an empty name; one whose name takes all 255 bytes a name may have is written as any
// other, and a longer one cannot be made.
TEST(FileNames, EmptyOrAsLongAsANameMayBe) {
  testkit::Workspace ws;
  const RunResult empty_c = ws.tembra({"", "/c"});
  EXPECT_EQ(empty_c.exit_code, 4) << empty_c;
  EXPECT_EQ(empty_c.out, kBanner + "\nCould not open File :   for writing.\n");
  EXPECT_TRUE(testkit::int_calls(ws.machine(), "15").empty())
      << "the CMOS was read for a file that cannot be";
  const RunResult empty_u = ws.tembra({"", "/u"});
  EXPECT_EQ(empty_u.exit_code, 4) << empty_u;
  EXPECT_EQ(empty_u.out, kBanner + "\nCould not open File :    for reading. \n");

  const std::string longest(255, 'L');
  const RunResult l = ws.tembra({longest, "/c"});
  EXPECT_EQ(l.exit_code, 0) << l;
  EXPECT_EQ(testkit::read_file(ws.file(longest)), default_capture());
  ASSERT_EQ(ws.tembra({longest, "/c"}).exit_code, 0) << "replacing it";

  const std::string too_long(256, 'L');
  const RunResult t = ws.tembra({too_long, "/c"});
  EXPECT_EQ(t.exit_code, 4) << t;
  EXPECT_EQ(t.out, kBanner + "\nCould not open File :  " + too_long + " for writing.\n");
  EXPECT_EQ(listing(ws.dir()), (std::set<std::string>{longest}));
}

// --- A folder where the data file should be, under any of its names: exit 4 before the CMOS is
// touched, the folder as it was, the machine's lasting state as it was.

TEST(FolderAsDataFile, IsRefusedUnderAnyOfItsNames) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"D/", "/c"}, kBanner + "\nCould not open File :  D/ for writing.\n"},
      {{"D/.", "/c"}, kBanner + "\nCould not open File :  D/. for writing.\n"},
      {{"LINK", "/c"}, kBanner + "\nCould not open File :  LINK for writing.\n"},
      {{"LINK/", "/u"}, kBanner + "\nCould not open File :  LINK/  for reading. \n"},
      {{".", "/u"}, kBanner + "\nCould not open File :  .  for reading. \n"},
      {{"D/..", "/c"}, kBanner + "\nCould not open File :  D/.. for writing.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    testkit::Workspace ws;
    fs::create_directory(ws.file("D"));
    fs::create_directory_symlink("D", ws.file("LINK"));
    const std::string before = lasting(ws.machine());
    const RunResult r = ws.tembra(c.args);
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_empty(ws.file("D")));
    EXPECT_TRUE(fs::is_symlink(ws.file("LINK")));
    EXPECT_EQ(listing(ws.dir()), (std::set<std::string>{"D", "LINK"}));
    EXPECT_TRUE(testkit::int_calls(ws.machine(), "15").empty());
    EXPECT_EQ(lasting(ws.machine()), before);
  }
}

}  // namespace
