// SPDX-License-Identifier: GPL-2.0-or-later
// The table of data files that an update judges: a file captured on one machine, damaged one
// field at a time, and offered to another machine of the same BIOS level. One table drives both
// the update's own tests (update_validation_test.cpp: `tembra FILE /u`) and the companion tool's
// (tool_check_test.cpp: `tembra-tool check FILE` must end with the same code, and tool_inspect_
// test.cpp: what inspect finds wrong with each file).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/testkit.h"

namespace update_files {

using testkit::Bytes;
using testkit::Json;

// Places in a captured file.
inline constexpr std::size_t kImageSize = 309;
inline constexpr std::size_t kEepromAt = 309;  // "EEPROM_B", 4 length digits, block, 8 sum digits, "EEPROM_E"
inline constexpr std::size_t kEepromEnd = 337;  // a capture's EEPROM section is empty: 28 bytes
inline constexpr std::size_t kLevelAt = 256;
inline constexpr std::size_t kMarkAt = 267;
inline constexpr std::size_t kChecksumAt = 276;
inline constexpr std::size_t kBootSeqAt = 277;

// --- Machines

// The machine a file is captured on: the default desktop's BIOS level with CMOS setup bytes and a
// boot sequence of its own, and no administrative password.
inline Json source_machine() {
  Json doc = testkit::make_machine();
  Bytes c = testkit::cmos(doc);
  for (unsigned a = 0x10; a < 0x100; ++a) c[a] = static_cast<std::uint8_t>(a * 7 + 3);
  for (unsigned a = 0xB8; a <= 0xBE; ++a) c[a] = 0xFF;
  testkit::set_cmos(doc, 0, c);
  Bytes boot(32);
  for (std::size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<std::uint8_t>(0x21 + 3 * i);
  doc["firmware"]["boot_sequence"] = testkit::to_hex(boot);
  return doc;
}

// The machine the file is offered to: the default desktop, changed by a case's patch.
inline Json target_machine(const Json& patch) {
  Json doc = testkit::make_machine();
  doc.merge_patch(patch);
  return doc;
}

inline Json with_level(const char* level) {
  return {{"rom", {{"vpd", {{"build_level", level}}}}}};
}

// --- Files

// The data file that `tembra f.dat /c EXTRA...` captures on `machine`, as its bytes.
inline Bytes capture_on(const Json& machine, const std::vector<std::string>& extra = {}) {
  testkit::Workspace ws(machine);
  std::vector<std::string> args{"f.dat", "/c"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto r = ws.tembra(args);
  EXPECT_EQ(r.exit_code, 0) << r;
  return testkit::read_file(ws.file("f.dat"));
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline void reseal(Bytes& f) {
  std::uint8_t sum = 0;
  for (std::size_t k = 0; k < kChecksumAt; ++k) sum = static_cast<std::uint8_t>(sum + f[k]);
  f[kChecksumAt] = sum;
}

inline void put(Bytes& f, std::size_t at, std::string_view s) {
  std::copy(s.begin(), s.end(), f.begin() + static_cast<long>(at));
}

inline Bytes head(const Bytes& f, std::size_t n) {
  return Bytes(f.begin(), f.begin() + static_cast<long>(n));
}

// The captured file with its EEPROM section replaced by `section`, the later sections kept.
inline Bytes with_eeprom(const Bytes& f, const Bytes& section) {
  Bytes out = head(f, kEepromAt);
  out.insert(out.end(), section.begin(), section.end());
  out.insert(out.end(), f.begin() + kEepromEnd, f.end());
  return out;
}

// An EEPROM section around `block`, its fields written as given.
inline Bytes eeprom_section(const Bytes& block, const char* length_format, const char* sum_format) {
  std::uint32_t sum = static_cast<std::uint32_t>(block.size());
  for (std::uint8_t b : block)
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(b)));
  char digits[16];
  Bytes out = text("EEPROM_B");
  std::snprintf(digits, sizeof digits, length_format, static_cast<unsigned>(block.size()));
  out.insert(out.end(), digits, digits + 4);
  out.insert(out.end(), block.begin(), block.end());
  std::snprintf(digits, sizeof digits, sum_format, static_cast<unsigned long>(sum));
  out.insert(out.end(), digits, digits + 8);
  const Bytes end = text("EEPROM_E");
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// --- The table of files

struct FileCase {
  const char* name;
  std::function<Bytes(const Bytes&)> make;  // from the file as captured on the source machine
  int code;
  const char* golden;                  // standard output without "/q", under tests/golden/update/
  std::vector<std::string> options{};  // after "/u"
  Json target = Json::object();        // patch for the machine updated
  bool allocates = false;              // an EEPROM block is asked of DOS
  std::string err{};                   // standard error, with and without "/q"

  // Whether the level option is among the options ("/m", "/MAN", "-man", ...).
  bool level_option() const {
    return std::any_of(options.begin(), options.end(), [](const std::string& o) {
      return o.size() >= 2 && (o[0] == '/' || o[0] == '-') && (o[1] == 'm' || o[1] == 'M');
    });
  }
};

inline void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

inline Bytes same(const Bytes& f) {
  return f;
}

// Expected codes follow the reading steps: the image is read whole (past the end: FFh), its sum
// taken over bytes 0-275 and compared with byte 276; the 8 tag bytes are skipped unexamined; the
// length ("%4x") and the stored sum ("%8lx") keep 0 when they do not parse; the block sum starts
// at the length and adds signed bytes; nothing after the stored sum is read. Then the checks in
// their order: corrupt (5), another program's (6), another level (3; with "/m" the build
// identifier only), case-sensitive byte comparisons.
inline const FileCase kCases[] = {
    {"AsCaptured", same, 0, "success.txt", {}, Json::object(), false},
    // Each field of the image changed alone: everything up to byte 276 is in the checksum, so the
    // integrity check refuses it before the creator or level checks could look.
    {"CmosByte",
     [](const Bytes& f) {
       Bytes g = f;
       g[0x40] ^= 0x01;
       return g;
     },
     5, "corrupt.txt"},
    {"LeadingZeroByte",
     [](const Bytes& f) {
       Bytes g = f;
       g[0x05] = 0x01;
       return g;
     },
     5, "corrupt.txt"},
    {"LevelByte",
     [](const Bytes& f) {
       Bytes g = f;
       g[kLevelAt + 4] ^= 0x01;
       return g;
     },
     5, "corrupt.txt"},
    {"LevelTerminator",
     [](const Bytes& f) {
       Bytes g = f;
       g[265] = 'X';
       return g;
     },
     5, "corrupt.txt"},
    {"Constant03",
     [](const Bytes& f) {
       Bytes g = f;
       g[266] = 0x04;
       return g;
     },
     5, "corrupt.txt"},
    {"CreatorMark",
     [](const Bytes& f) {
       Bytes g = f;
       g[kMarkAt + 3] = 'X';
       return g;
     },
     5, "corrupt.txt"},
    {"Constant05",
     [](const Bytes& f) {
       Bytes g = f;
       g[275] = 0x06;
       return g;
     },
     5, "corrupt.txt"},
    {"ChecksumByte",
     [](const Bytes& f) {
       Bytes g = f;
       ++g[kChecksumAt];
       return g;
     },
     5, "corrupt.txt"},
    // The same fields changed with the checksum made to fit: the checks look only at the mark and
    // the level, never at the constants, the leading zeros or the CMOS bytes.
    {"CmosByteResealed",
     [](const Bytes& f) {
       Bytes g = f;
       g[0x40] ^= 0x01;
       reseal(g);
       return g;
     },
     0, "success.txt"},
    {"LeadingZeroByteResealed",
     [](const Bytes& f) {
       Bytes g = f;
       g[0x05] = 0x01;
       reseal(g);
       return g;
     },
     0, "success.txt"},
    {"Constant03Resealed",
     [](const Bytes& f) {
       Bytes g = f;
       g[266] = 0x04;
       reseal(g);
       return g;
     },
     0, "success.txt"},
    {"Constant05Resealed",
     [](const Bytes& f) {
       Bytes g = f;
       g[275] = 0x06;
       reseal(g);
       return g;
     },
     0, "success.txt"},
    {"LevelTerminatorResealed",
     [](const Bytes& f) {
       Bytes g = f;
       g[265] = 'X';
       reseal(g);
       return g;
     },
     3, "level.txt"},
    // The boot-sequence bytes follow the checksum: a changed one goes unnoticed.
    {"BootSequenceByte",
     [](const Bytes& f) {
       Bytes g = f;
       g[kBootSeqAt + 3] ^= 0xFF;
       return g;
     },
     0, "success.txt"},
    // Cut short inside the image: corrupt, even where the checksum holds (the boot sequence lies
    // outside it, and its missing bytes would be written as FFh). The image alone is a whole file.
    {"ImageOnly", [](const Bytes& f) { return head(f, kImageSize); }, 0, "success.txt"},
    {"TruncatedInCmos", [](const Bytes& f) { return head(f, 200); }, 5, "corrupt.txt"},
    {"TruncatedBeforeChecksum", [](const Bytes& f) { return head(f, kChecksumAt); }, 5, "corrupt.txt"},
    {"TruncatedInBootSequence", [](const Bytes& f) { return head(f, 290); }, 5, "corrupt.txt"},
    {"OneByteShort", [](const Bytes& f) { return head(f, kImageSize - 1); }, 5, "corrupt.txt"},
    {"Empty", [](const Bytes&) { return Bytes{}; }, 5, "corrupt.txt"},
    // The tag is skipped, never compared; what follows the EEPROM block sum is never read.
    {"ReplacedEepromTag",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kEepromAt, "XXXXXXXX");
       return g;
     },
     0, "success.txt"},
    {"NoEepromEndTag", [](const Bytes& f) { return head(f, kEepromEnd - 8); }, 0, "success.txt"},
    {"NoLaterSections", [](const Bytes& f) { return head(f, kEepromEnd); }, 0, "success.txt"},
    {"DamagedLaterSections",
     [](const Bytes& f) {
       Bytes g = f;
       for (std::size_t k = kEepromEnd; k < g.size(); ++k) g[k] = static_cast<std::uint8_t>(k * 13);
       return g;
     },
     0, "success.txt"},
    {"TrailingBytes",
     [](const Bytes& f) {
       Bytes g = f;
       g.insert(g.end(), 100, 'Z');
       return g;
     },
     0, "success.txt"},
    // A length that is not hex digits reads as 0, and so does the stored sum after it: an empty
    // block whose sum matches.
    {"LengthNotHex",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kEepromAt + 8, "zzzz");
       return g;
     },
     0, "success.txt"},
    // The EEPROM block: its sum must match; the digits may be upper case; the block itself is
    // only checked, never applied.
    {"UpperCaseDigits",
     [](const Bytes& f) { return with_eeprom(f, eeprom_section(Bytes(0x1A, 0x80), "%4.4X", "%8.8lX")); },
     0,
     "success.txt",
     {},
     Json::object(),
     true},
    {"WrongBlockSum",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kEepromAt + 12, "00000001");
       return g;
     },
     5, "corrupt.txt"},
    {"BlockSumOfAnotherBlock",
     [](const Bytes& f) {
       Bytes s = eeprom_section(text("ABCD"), "%4.4x", "%8.8lx");
       s[12] = 'E';  // the sum was taken over "ABCD"
       return with_eeprom(f, s);
     },
     5,
     "corrupt.txt",
     {},
     Json::object(),
     true},
    {"BlockCutShort",
     [](const Bytes& f) { return with_eeprom(head(f, kEepromEnd), text("EEPROM_B0010ABCD")); },
     5,
     "corrupt.txt",
     {},
     Json::object(),
     true},
    {"LargestBlock",
     [](const Bytes& f) { return with_eeprom(f, eeprom_section(Bytes(0xFFF0, 0x7F), "%4.4x", "%8.8lx")); },
     0,
     "success.txt",
     {},
     Json::object(),
     true},
    // Longer than any block that can be had: corrupt, and nothing is asked of DOS.
    {"LengthFFF1h",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kEepromAt + 8, "fff1");
       return g;
     },
     5, "corrupt.txt"},
    {"LengthFFFFh",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kEepromAt + 8, "FFFF");
       return g;
     },
     5, "corrupt.txt"},
    // A block that the DOS arena cannot hold: dos_malloc's own message, then exit 4.
    {"BlockWithoutMemory",
     [](const Bytes& f) { return with_eeprom(f, eeprom_section(Bytes(16, 1), "%4.4x", "%8.8lx")); },
     4,
     "banner.txt",
     {},
     {{"memory_kb", 128}},
     true,
     "\n\rdos_allocmem failed"},
    // Another program's file: the mark, resealed, differs (letter case counts).
    {"ForeignMark",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kMarkAt, "OTHERPRG");
       reseal(g);
       return g;
     },
     6, "foreign.txt"},
    {"MarkInLowerCase",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kMarkAt, "tembra2c");
       reseal(g);
       return g;
     },
     6, "foreign.txt"},
    // The order of the checks, on files with several faults.
    {"CorruptForeignOtherLevel",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kMarkAt, "OTHERPRG");
       put(g, kEepromAt + 12, "00000001");
       return g;
     },
     5,
     "corrupt.txt",
     {},
     with_level("2C0106XEU")},
    {"ForeignOtherLevel",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kMarkAt, "OTHERPRG");
       reseal(g);
       return g;
     },
     6,
     "foreign.txt",
     {},
     with_level("2C0106XEU")},
    // The level: all ten bytes, or with "/m" the build identifier alone, byte for byte.
    {"OtherLevel", same, 3, "level.txt", {}, with_level("2C0106XEU")},
    {"OtherLevelWithMan", same, 0, "success.txt", {"/m"}, with_level("2C0106XEU")},
    {"ShorterLevelOnMachine", same, 3, "level.txt", {}, with_level("2C0105XE")},
    {"ShorterLevelOnMachineWithMan", same, 0, "success.txt", {"/MAN"}, with_level("2C0105XE")},
    {"OtherBuildId",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kLevelAt, "2D");
       reseal(g);
       return g;
     },
     3, "level.txt"},
    {"OtherBuildIdWithMan",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kLevelAt, "2D");
       reseal(g);
       return g;
     },
     3,
     "build_id.txt",
     {"/m"}},
    // The machine's identification accepts a lower-case build identifier; the file's comparison
    // does not.
    {"LowerCaseIdOnMachine", same, 3, "level.txt", {}, with_level("2c0105XEU")},
    {"LowerCaseIdOnMachineWithMan", same, 3, "build_id.txt", {"/m"}, with_level("2c0105XEU")},
    {"LowerCaseIdInFileWithMan",
     [](const Bytes& f) {
       Bytes g = f;
       put(g, kLevelAt, "2c");
       reseal(g);
       return g;
     },
     3,
     "build_id.txt",
     {"-man"}},
};

}  // namespace update_files
