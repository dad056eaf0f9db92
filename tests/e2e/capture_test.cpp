// SPDX-License-Identifier: GPL-2.0-or-later
// A capture, run with the built program against machine files: what the data file holds (the image,
// then the EEPROM, VPD, BDA and EBDA sections with their lengths and block sums), what the program
// said, and what it did at the firmware's boundary on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/texts.h"
#include "utils/cmosutil/layout.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

using testkit::kBanner;
constexpr std::string_view kLevel = "2C0105XEU";  // the default machine's BIOS level

std::string hex2(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "%02x", v & 0xFFu);
  return t;
}

std::string sum_field(std::uint32_t sum) {
  char t[16];
  std::snprintf(t, sizeof t, "%8.8lx", static_cast<unsigned long>(sum));
  return t;
}

Bytes pattern(std::size_t n, unsigned mul, unsigned add) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * mul + add);
  return b;
}

// --- Reading a captured file back, field by field

struct Section {
  std::size_t offset = 0;  // of the begin tag
  std::string length_digits;
  Bytes block;
};

struct CaptureFile {
  Bytes image;
  std::array<Section, 4> sections;  // EEPROM, VPD, BDA, EBDA
  const Section& eeprom() const { return sections[0]; }
  const Section& vpd() const { return sections[1]; }
  const Section& bda() const { return sections[2]; }
  const Section& ebda() const { return sections[3]; }
};

// Walks a data file as its layout describes it: the 309-byte image, then four sections of begin tag,
// 4 lower-case hex digits of length, the block, 8 lower-case hex digits of block sum and end tag,
// and nothing after them. Every field that is not what a capture writes is a test failure; a file
// that cannot be followed gives nothing.
std::optional<CaptureFile> parse_capture(const Bytes& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTags{{
      {"EEPROM_B", "EEPROM_E"},
      {"VPD_B   ", "VPD_E   "},
      {"BDA_B   ", "BDA_E   "},
      {"EBDA_B  ", "EBDA_E  "},
  }};
  const auto text = [&file](std::size_t from, std::size_t n) -> std::optional<std::string> {
    if (from + n > file.size()) return std::nullopt;
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const auto lower_hex = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };

  if (file.size() < layout::kImageSize) {
    ADD_FAILURE() << "the file has " << file.size() << " bytes, fewer than the image's 309";
    return std::nullopt;
  }
  CaptureFile out;
  out.image.assign(file.begin(), file.begin() + layout::kImageSize);
  std::size_t at = layout::kImageSize;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    SCOPED_TRACE("section " + std::string(kTags[i].first) + " at " + std::to_string(at));
    Section& s = out.sections[i];
    s.offset = at;
    const auto begin = text(at, 8);
    const auto digits = text(at + 8, 4);
    if (!begin || !digits) {
      ADD_FAILURE() << "the file ends inside the section's head";
      return std::nullopt;
    }
    EXPECT_EQ(*begin, kTags[i].first);
    s.length_digits = *digits;
    if (!lower_hex(*digits)) {
      ADD_FAILURE() << "length field \"" << *digits << "\" is not 4 lower-case hex digits";
      return std::nullopt;
    }
    const std::size_t length = std::stoul(*digits, nullptr, 16);
    const std::size_t block_at = at + 12;
    const auto sum = text(block_at + length, 8);
    const auto end = text(block_at + length + 8, 8);
    if (!sum || !end) {
      ADD_FAILURE() << "the file ends inside the section's block or tail";
      return std::nullopt;
    }
    s.block.assign(file.begin() + static_cast<std::ptrdiff_t>(block_at),
                   file.begin() + static_cast<std::ptrdiff_t>(block_at + length));
    EXPECT_EQ(*sum, sum_field(layout::block_sum(s.block))) << "stored block sum";
    EXPECT_EQ(*end, kTags[i].second);
    at = block_at + length + 16;
  }
  EXPECT_EQ(at, file.size()) << "bytes after the EBDA section";
  return out;
}

// --- Running a capture

struct Captured {
  RunResult run;
  Bytes file;    // empty when no data file was made
  Json machine;  // the machine file after the run, with its trace
};

Captured capture(const Json& machine, const std::vector<std::string>& options = {}) {
  testkit::Workspace ws(machine);
  std::vector<std::string> args{"C.DAT", "/c"};
  args.insert(args.end(), options.begin(), options.end());
  Captured c;
  c.run = ws.tembra(args);
  if (fs::exists(ws.file("C.DAT"))) c.file = testkit::read_file(ws.file("C.DAT"));
  c.machine = ws.machine();
  return c;
}

// A ROM whose VPD structure sits at `offset` and whose bytes there are wholly given by a patch of
// `size` bytes: signature, the length byte, distinct filler and the BIOS level at +13.
Bytes vpd_record(std::uint8_t length_byte, std::size_t size) {
  Bytes r = pattern(std::max<std::size_t>(size, 22), 37, 11);
  const std::uint8_t sig[] = {0xAA, 0x55, 'V', 'P', 'D'};
  std::copy(std::begin(sig), std::end(sig), r.begin());
  r[5] = length_byte;
  std::copy(kLevel.begin(), kLevel.end(), r.begin() + 13);
  return r;
}

Json rom_with_vpd(std::uint16_t offset, const Bytes& record) {
  char at[8];
  std::snprintf(at, sizeof at, "0x%04x", offset);
  return {{"fill", "c3"},
          {"vpd", {{"offset", at}, {"length", 22}, {"build_level", std::string(kLevel)}}},
          {"patches", Json::array({{{"offset", at}, {"hex", testkit::to_hex(record)}}})}};
}

std::vector<Json> events_with(const std::vector<Json>& events, std::string_view ax) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e["in"]["ax"] == ax) out.push_back(e);
  }
  return out;
}

// --- The worked example: a 30h-byte VPD record and a 1 KiB EBDA, as on the default machine.

TEST(CaptureFile, DefaultMachineGivesTheDocumentedLayout) {
  const Captured c = capture(testkit::make_machine());
  ASSERT_EQ(c.run.exit_code, 0) << c.run;
  ASSERT_EQ(c.file.size(), 1779u);
  const auto f = parse_capture(c.file);
  ASSERT_TRUE(f);

  const std::array<std::size_t, 4> offsets{309, 337, 413, 727};
  const std::array<std::string, 4> lengths{"0000", "0030", "011e", "0400"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f->sections[i].offset, offsets[i]) << "section " << i;
    EXPECT_EQ(f->sections[i].length_digits, lengths[i]) << "section " << i;
  }
  // The EEPROM section of a capture is always empty: 28 bytes of tags and zero digits.
  EXPECT_EQ(std::string(c.file.begin() + 309, c.file.begin() + 337), "EEPROM_B000000000000EEPROM_E");
  // The VPD block is the ROM's record: signature, its length byte, the level at +13.
  ASSERT_EQ(f->vpd().block.size(), 0x30u);
  EXPECT_EQ(testkit::hex_dump(Bytes(f->vpd().block.begin(), f->vpd().block.begin() + 6)),
            "aa 55 56 50 44 30");
  EXPECT_EQ(std::string(f->vpd().block.begin() + 13, f->vpd().block.begin() + 22), kLevel);
  EXPECT_EQ(f->ebda().block[0], 0x01) << "the EBDA's first byte is its size in KiB";

  // A capture changes nothing in the machine and never restarts it.
  EXPECT_EQ(testkit::cmos(c.machine), testkit::cmos(testkit::make_machine()));
  EXPECT_TRUE(testkit::resets(c.machine).empty());
  EXPECT_EQ(c.machine["resets"], 0);
}

// --- The image

TEST(CaptureImage, HoldsTheMachinesCmosItsBootSequenceAndTheStamp) {
  Json doc = testkit::make_machine(
      {{"rom", {{"vpd", {{"offset", "0x0e40"}, {"length", 48}, {"build_level", "2C01A"}}}}},
       {"firmware", {{"boot_sequence", testkit::to_hex(pattern(32, 1, 0xA0))}}}});
  Bytes cmos = pattern(256, 29, 17);          // distinct bytes in both banks, the clock area included
  std::fill_n(cmos.begin() + 0xB8, 7, 0xFF);  // no administrative password
  testkit::set_cmos(doc, 0, cmos);

  const Captured c = capture(doc);
  ASSERT_EQ(c.run.exit_code, 0) << c.run;
  const auto f = parse_capture(c.file);
  ASSERT_TRUE(f);
  const Bytes& im = f->image;

  EXPECT_EQ(Bytes(im.begin(), im.begin() + 16), Bytes(16, 0)) << "CMOS 00h-0Fh are never read";
  for (unsigned a = 0x10; a <= 0xFF; ++a) EXPECT_EQ(im[a], cmos[a]) << "CMOS address " << hex2(a);
  // The level, zero-padded up to and including byte 265.
  const Bytes level{'2', 'C', '0', '1', 'A', 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(im.begin() + 256, im.begin() + 266), level);
  EXPECT_EQ(im[266], 0x03);
  EXPECT_EQ(std::string(im.begin() + 267, im.begin() + 275), "TEMBRA2C");
  EXPECT_EQ(im[275], 0x05);
  std::uint8_t sum = 0;
  for (std::size_t k = 0; k < 276; ++k) sum = static_cast<std::uint8_t>(sum + im[k]);
  EXPECT_EQ(im[276], sum) << "checksum over bytes 0-275";
  // The boot-sequence bytes are what the firmware handed back in the information request.
  EXPECT_EQ(Bytes(im.begin() + 277, im.end()), pattern(32, 1, 0xA0));
}

TEST(CaptureImage, FirmwareThatDoesNotAnswerLeavesTheBootSequenceZero) {
  // No SMI handler: the password query reads back as "installed" and the check as "accepted", and
  // the information request goes unanswered. Its status is not looked at, so the capture completes.
  const Captured c = capture(testkit::make_machine({{"services", {{"smi", false}}}}), {"/pap", "10"});
  ASSERT_EQ(c.run.exit_code, 0) << c.run;
  const auto f = parse_capture(c.file);
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->image.begin() + 277, f->image.end()), Bytes(32, 0));
  EXPECT_EQ(f->image[276], layout::image_checksum(std::span<const std::uint8_t, 309>(f->image.data(), 309)));
  const auto smis = testkit::smi_calls(c.machine);
  ASSERT_FALSE(smis.empty());
  EXPECT_EQ(smis.back()["smi"]["eax"], "534d0820");
  EXPECT_EQ(smis.back()["eax"], "534d0820") << "the request was answered";
}

// --- The console

TEST(CaptureConsole, NormalAndQuietRuns) {
  const Captured loud = capture(testkit::make_machine());
  ASSERT_EQ(loud.run.exit_code, 0) << loud.run;
  testkit::expect_golden("capture/success.txt", loud.run.out);
  EXPECT_EQ(loud.run.err, "");

  const Captured quiet = capture(testkit::make_machine(), {"/q"});
  ASSERT_EQ(quiet.run.exit_code, 0) << quiet.run;
  EXPECT_EQ(quiet.run.out, "");
  EXPECT_EQ(quiet.run.err, "");
  EXPECT_EQ(quiet.file, loud.file) << "the quiet option changed the data file";
}

// --- The VPD address service refusing

struct RefusalCase {
  const char* name;
  Json patch;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class VpdRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(VpdRefused, WarnsUnlessQuietAndWritesAnEmptyVpdSection) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "/q" : "not quiet");
    const Captured c = capture(testkit::make_machine(GetParam().patch),
                               quiet ? std::vector<std::string>{"/q"} : std::vector<std::string>{});
    ASSERT_EQ(c.run.exit_code, 0) << c.run;
    if (quiet) {
      EXPECT_EQ(c.run.out, "");
    } else {
      testkit::expect_golden("capture/vpd_refused.txt", c.run.out);
    }
    EXPECT_EQ(c.run.err, "");

    ASSERT_EQ(c.file.size(), 707u + 0 + 1024) << "an empty VPD block and a 1 KiB EBDA";
    EXPECT_EQ(std::string(c.file.begin() + 337, c.file.begin() + 365), "VPD_B   000000000000VPD_E   ");
    EXPECT_TRUE(parse_capture(c.file));

    const auto calls = events_with(testkit::int_calls(c.machine, "15"), "d207");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["out"]["ax"].get<std::string>().substr(0, 2), "86");
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, VpdRefused,
                         ::testing::Values(RefusalCase{"ServiceOff", {{"services", {{"vpd", false}}}}},
                                           RefusalCase{"EnhancedSecurity",
                                                       {{"firmware", {{"enhanced_security", true}}}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The VPD record's length byte, and records near the end of the ROM segment

struct VpdCase {
  const char* name;
  std::uint16_t offset;
  std::uint8_t length_byte;
  std::size_t expected;  // the bytes the section carries
};

void PrintTo(const VpdCase& c, std::ostream* os) {
  *os << c.name;
}

class VpdLength : public ::testing::TestWithParam<VpdCase> {};

// A length byte below 80h is the record's length, read wrapping within the ROM segment (whose
// start holds the fill byte here); one of 80h or above is cut at the segment's end.
TEST_P(VpdLength, IsTheUnsignedLengthByteCutAtTheSegmentsEnd) {
  const VpdCase& p = GetParam();
  const std::size_t room = 0x10000 - p.offset;
  Bytes record =
      vpd_record(p.length_byte, std::min<std::size_t>(std::max<std::size_t>(p.length_byte, 22), room));
  const Captured c = capture(testkit::make_machine({{"rom", rom_with_vpd(p.offset, record)}}));
  record.resize(std::max(record.size(), p.expected), 0xC3);  // what a wrapped read finds
  ASSERT_EQ(c.run.exit_code, 0) << c.run;
  const auto f = parse_capture(c.file);
  ASSERT_TRUE(f);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zx", p.expected);
  EXPECT_EQ(f->vpd().length_digits, digits);
  EXPECT_EQ(f->vpd().block, Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(p.expected)));
  EXPECT_EQ(c.file.size(), 707u + p.expected + 1024);
}

INSTANTIATE_TEST_SUITE_P(Records, VpdLength,
                         ::testing::Values(VpdCase{"LengthZero", 0x0E40, 0x00, 0x00},
                                           VpdCase{"Length7F", 0x0E40, 0x7F, 0x7F},
                                           VpdCase{"Length80", 0x0E40, 0x80, 0x80},
                                           VpdCase{"LengthC8", 0x0E40, 0xC8, 0xC8},
                                           VpdCase{"LengthFF", 0x0E40, 0xFF, 0xFF},
                                           VpdCase{"EndsExactlyAtTheSegmentsEnd", 0xFFD0, 0x30, 0x30},
                                           VpdCase{"C8hAtFFE0hIsCutTo20h", 0xFFE0, 0xC8, 0x20},
                                           VpdCase{"7FhAtFFE0hWrapsWithinTheSegment", 0xFFE0, 0x7F, 0x7F},
                                           VpdCase{"FFhAtFFEAhIsCutTo16h", 0xFFEA, 0xFF, 0x16}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The BDA and EBDA sections

struct EbdaCase {
  const char* name;
  unsigned memory_kb;
  unsigned ebda_kb;
  bool service;
  std::size_t expected;  // the EBDA section's block length
};

void PrintTo(const EbdaCase& c, std::ostream* os) {
  *os << c.name;
}

class EbdaSection : public ::testing::TestWithParam<EbdaCase> {};

TEST_P(EbdaSection, CarriesTheEbdaByItsSizeByteAndTheBdaAlways286Bytes) {
  const EbdaCase& p = GetParam();
  const Bytes bda = pattern(286, 13, 7);
  const Bytes ebda_tail = pattern(p.ebda_kb ? 300 : 0, 11, 0x81);
  const Captured c = capture(testkit::make_machine({{"memory_kb", p.memory_kb},
                                                    {"ebda_kb", p.ebda_kb},
                                                    {"bda", testkit::to_hex(bda)},
                                                    {"ebda", testkit::to_hex(ebda_tail)},
                                                    {"services", {{"ebda", p.service}}}}));
  ASSERT_EQ(c.run.exit_code, 0) << c.run;
  EXPECT_EQ(c.run.out.find("WARNING"), std::string::npos) << "a missing EBDA is not reported";
  const auto f = parse_capture(c.file);
  ASSERT_TRUE(f);

  // The BDA: its 286 bytes, with the EBDA segment word at 0Eh and the memory size word at 13h.
  const unsigned segment = p.ebda_kb ? p.memory_kb * 64 : 0;
  Bytes expected_bda = bda;
  expected_bda[0x0E] = static_cast<std::uint8_t>(segment);
  expected_bda[0x0F] = static_cast<std::uint8_t>(segment >> 8);
  expected_bda[0x13] = static_cast<std::uint8_t>(p.memory_kb);
  expected_bda[0x14] = static_cast<std::uint8_t>(p.memory_kb >> 8);
  EXPECT_EQ(f->bda().length_digits, "011e");
  EXPECT_EQ(testkit::to_hex(f->bda().block), testkit::to_hex(expected_bda));

  // The EBDA: its size byte, then what follows it, as many bytes as the length field says.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zx", p.expected);
  EXPECT_EQ(f->ebda().length_digits, digits);
  Bytes expected_ebda(p.expected, 0);
  if (p.expected > 0) {
    expected_ebda[0] = static_cast<std::uint8_t>(p.ebda_kb);
    std::copy(ebda_tail.begin(), ebda_tail.end(), expected_ebda.begin() + 1);
  }
  EXPECT_TRUE(f->ebda().block == expected_ebda) << "the EBDA block differs from the machine's EBDA";
  EXPECT_EQ(c.file.size(), 707u + 0x30 + p.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, EbdaSection,
    ::testing::Values(EbdaCase{"NoEbda", 639, 0, true, 0}, EbdaCase{"ServiceOff", 639, 1, false, 0},
                      EbdaCase{"OneKiB", 639, 1, true, 0x400},
                      EbdaCase{"SixtyThreeKiB", 577, 63, true, 0xFC00},
                      // 64 KiB or more does not fit the 4-digit length: its first FFFFh bytes are carried.
                      EbdaCase{"SixtyFourKiB", 576, 64, true, 0xFFFF},
                      EbdaCase{"TwoHundredFiftyFiveKiB", 385, 255, true, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// --- At the firmware's boundary

TEST(CaptureTrace, ReadsCmos10hToFFhOneByteAtATimeWithInterruptsOff) {
  Json doc = testkit::make_machine();
  Bytes cmos = pattern(256, 71, 3);
  std::fill_n(cmos.begin() + 0xB8, 7, 0xFF);
  testkit::set_cmos(doc, 0, cmos);
  const Captured c = capture(doc);
  ASSERT_EQ(c.run.exit_code, 0) << c.run;

  const auto int15 = testkit::int_calls(c.machine, "15");
  const auto reads = events_with(int15, "ca00");
  ASSERT_EQ(reads.size(), 240u);
  for (unsigned i = 0; i < reads.size(); ++i) {
    const unsigned a = 0x10 + i;
    SCOPED_TRACE("CMOS address " + hex2(a) + ": " + testkit::describe(reads[i]));
    EXPECT_EQ(reads[i]["in"]["bx"], hex2(a >> 7) + hex2(a & 0x7F)) << "bank in BH, index in BL";
    EXPECT_EQ(reads[i]["if"], 0) << "read with interrupts enabled";
    // The password's bytes are read like the others, but the trace never shows their values.
    const bool password = a >= 0xB8 && a <= 0xBE;
    EXPECT_EQ(reads[i]["out"]["ax"].get<std::string>().substr(2), password ? "**" : hex2(cmos[a]));
  }
  // Nothing else goes to the CMOS service, and the reads come first: the VPD address service and
  // the EBDA segment follow, both with interrupts enabled again.
  ASSERT_EQ(int15.size(), 242u);
  EXPECT_EQ(int15[240]["in"]["ax"], "d207");
  EXPECT_EQ(int15[240]["if"], 1);
  EXPECT_EQ(int15[241]["in"]["ax"].get<std::string>().substr(0, 2), "c1");
  EXPECT_EQ(int15[241]["if"], 1);

  // The information request comes after the last CMOS read and before the VPD address service.
  std::vector<std::string> steps;  // the trace reduced to the capture's steps, repeats folded
  for (const auto& e : testkit::trace(c.machine)) {
    std::string step;
    if (e.contains("int") && e["in"]["ax"] == "ca00") step = "cmos read";
    if (e.contains("int") && e["in"]["ax"] == "d207") step = "vpd";
    if (e.contains("smi") && e["smi"]["eax"] == "534d0820") step = "information request";
    if (!step.empty() && (steps.empty() || steps.back() != step)) steps.push_back(step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"cmos read", "information request", "vpd"}));
}

struct PasswordCase {
  const char* name;
  Bytes scan_codes;
  std::vector<std::string> options;
  const char* ebx;  // as the trace shows them: scan-code bytes masked, zero bytes visible
  const char* ecx;
};

void PrintTo(const PasswordCase& c, std::ostream* os) {
  *os << c.name;
}

class InformationRequest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(InformationRequest, CarriesTheVerifiedPasswordAndFillsTheBootSequence) {
  const PasswordCase& p = GetParam();
  Json doc =
      testkit::make_machine({{"firmware", {{"boot_sequence", testkit::to_hex(pattern(32, 3, 0x41))}}}});
  testkit::set_password(doc, p.scan_codes);
  const Captured c = capture(doc, p.options);
  ASSERT_EQ(c.run.exit_code, 0) << c.run;

  std::vector<Json> requests;
  for (const auto& e : testkit::smi_calls(c.machine)) {
    if (e["smi"]["eax"] == "534d0820") requests.push_back(e);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["smi"]["ebx"], p.ebx);
  EXPECT_EQ(requests[0]["smi"]["ecx"], p.ecx) << "the eighth password byte is always zero";
  // The firmware answers 0000h only to a password that matches (or when none is installed), and
  // only then hands over its boot sequence.
  EXPECT_EQ(requests[0]["eax"], "534d0000");

  const auto f = parse_capture(c.file);
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->image.begin() + 277, f->image.end()), pattern(32, 3, 0x41));
  const Bytes cmos = testkit::cmos(doc);
  EXPECT_EQ(Bytes(f->image.begin() + 0xB8, f->image.begin() + 0xBF),
            Bytes(cmos.begin() + 0xB8, cmos.begin() + 0xBF))
      << "the encoded password is captured with the rest of the CMOS";
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, InformationRequest,
    ::testing::Values(
        PasswordCase{"NoneInstalled", {}, {}, "00000000", "00000000"},
        PasswordCase{"ThreeScanCodes", {0x10, 0x11, 0x12}, {"/pap", "101112"}, "00******", "00000000"},
        PasswordCase{"FourScanCodes", {0x1E, 0x1F, 0x20, 0x21}, {"/PAP", "1E1F2021"}, "********", "00000000"},
        PasswordCase{"SevenScanCodes",
                     {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16},
                     {"/q", "/pap", "10111213141516"},
                     "********",
                     "00******"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
