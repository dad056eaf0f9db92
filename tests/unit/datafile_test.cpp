// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a data file back for an update (read_back) and judging what was read (judge), on
// in-memory streams: the image with its FFh past the end, the skipped tag, the "%4x" length and
// "%8lx" sum fields, the signed block sum, the largest block, and the three checks in their order.
#include "utils/cmosutil/datafile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using cmosutil::judge;
using cmosutil::ReadBack;
using cmosutil::Verdict;
using testkit::Bytes;
using Image = std::array<std::uint8_t, layout::kImageSize>;

constexpr std::array<char, layout::kMarkLen> kMark{'T', 'E', 'M', 'B', 'R', 'A', '2', 'C'};
constexpr std::array<char, layout::kLevelLen> kLevel{'2', 'C', '0', '1', '0', '5', 'X', 'E', 'U', 0};

// Sets the checksum byte right, as a capture does and as a forger would after a change.
void reseal(Image& im) {
  std::uint8_t sum = 0;
  for (std::size_t k = 0; k < layout::kChecksumAt; ++k) sum = static_cast<std::uint8_t>(sum + im[k]);
  im[layout::kChecksumAt] = sum;
}

// An image as a capture on a machine of level kLevel writes it, with some CMOS and boot bytes.
Image sound_image() {
  Image im{};
  for (std::size_t a = layout::kCmosFirst; a < layout::kLevelAt; ++a)
    im[a] = static_cast<std::uint8_t>(a * 7 + 3);
  std::copy(kLevel.begin(), kLevel.end(), im.begin() + layout::kLevelAt);
  im[layout::kConst03At] = 0x03;
  std::copy(kMark.begin(), kMark.end(), im.begin() + layout::kMarkAt);
  im[layout::kConst05At] = 0x05;
  for (std::size_t i = 0; i < layout::kBootSeqLen; ++i)
    im[layout::kBootSeqAt + i] = static_cast<std::uint8_t>(0x80 + i);
  reseal(im);
  return im;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes image_bytes(const Image& im) {
  return Bytes(im.begin(), im.end());
}

const Bytes kEmptyEeprom = bytes_of("EEPROM_B000000000000EEPROM_E");

// A seekable stream holding `content`, like a data file on disk.
struct MemFile {
  explicit MemFile(const Bytes& content) : fp(std::tmpfile()) {
    if (fp == nullptr) throw std::runtime_error("tmpfile failed");
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), fp);
    std::rewind(fp);
  }
  ~MemFile() { std::fclose(fp); }
  std::FILE* fp;
};

// What read_back did: its result, the image it filled, and the block it asked for.
struct Reading {
  ReadBack rb;
  Image image{};
  std::vector<std::uint16_t> requests;  // lengths asked of the allocator
  Bytes block;
};

Reading read_from(std::FILE* fp) {
  Reading r;
  r.image.fill(0xA5);  // whatever the stamping left there
  struct Sink final : cmosutil::BlockSink {
    explicit Sink(Reading& r) : r(r) {}
    void reserve(std::uint16_t length) override { r.requests.push_back(length); }
    void store(std::span<const std::uint8_t> run) override {
      r.block.insert(r.block.end(), run.begin(), run.end());
    }
    Reading& r;
  } sink(r);
  r.rb = cmosutil::read_back(fp, r.image, sink);
  return r;
}

Reading read_bytes(const Bytes& content) {
  MemFile f(content);
  return read_from(f.fp);
}

Verdict verdict_of(const Reading& r, bool level_option = false,
                   const std::array<char, layout::kLevelLen>& level = kLevel) {
  return judge(r.rb, r.image, kMark, level, level_option).verdict;
}

// --- The image

TEST(ReadBackImage, BytesPastTheEndAreFFhAndTheSumCoversThem) {
  const Image im = sound_image();
  const Bytes head(im.begin(), im.begin() + 100);
  const Reading r = read_bytes(head);

  Image expected{};
  std::copy(head.begin(), head.end(), expected.begin());
  std::fill(expected.begin() + 100, expected.end(), 0xFF);
  EXPECT_EQ(Bytes(r.image.begin(), r.image.end()), Bytes(expected.begin(), expected.end()));
  std::uint8_t sum = 0;
  for (std::size_t k = 0; k < 276; ++k) sum = static_cast<std::uint8_t>(sum + expected[k]);
  EXPECT_EQ(r.rb.checksum2, sum);
  EXPECT_EQ(r.rb.length, 0);
  EXPECT_EQ(r.rb.stored_sum, 0u);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(verdict_of(r), Verdict::corrupt);  // byte 276 reads FFh, the sum of FFh's does not match
}

TEST(ReadBackImage, AnEmptyFileReadsAsFFhThroughout) {
  const Reading r = read_bytes({});
  for (std::size_t k = 0; k < layout::kImageSize; ++k) ASSERT_EQ(r.image[k], 0xFF) << "image byte " << k;
  EXPECT_EQ(r.rb.checksum2, static_cast<std::uint8_t>(276 * 0xFF));
  EXPECT_EQ(verdict_of(r), Verdict::corrupt);
}

// Every byte that the checksum covers, changed alone, makes the file corrupt; the boot-sequence
// bytes after the checksum do not.
TEST(ReadBackImage, EachByteChangedAloneIsCaughtOnlyInsideTheChecksum) {
  for (std::size_t k = 0; k < layout::kImageSize; ++k) {
    SCOPED_TRACE("image byte " + std::to_string(k));
    Image im = sound_image();
    im[k] = static_cast<std::uint8_t>(im[k] + 0x11);
    const Reading r = read_bytes(concat({image_bytes(im), kEmptyEeprom}));
    ASSERT_EQ(verdict_of(r), k <= layout::kChecksumAt ? Verdict::corrupt : Verdict::sound);
  }
}

TEST(ReadBackImage, ChangesThatAddUpToAMultipleOf256GoUnnoticed) {
  Image im = sound_image();
  im[0x20] = static_cast<std::uint8_t>(im[0x20] + 0x80);
  im[0x30] = static_cast<std::uint8_t>(im[0x30] + 0x80);
  EXPECT_EQ(verdict_of(read_bytes(concat({image_bytes(im), kEmptyEeprom}))), Verdict::sound);
}

// --- The EEPROM section

struct SectionCase {
  const char* name;
  Bytes after_image;  // everything after the 309 image bytes
  std::uint16_t length;
  bool too_long;
  std::optional<Bytes> block;  // the block handed out, when one is asked for
  std::uint32_t block_sum;
  std::uint32_t stored_sum;
};

void PrintTo(const SectionCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadBackSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ReadBackSection, ReadsLengthBlockAndStoredSum) {
  const SectionCase& c = GetParam();
  const Reading r = read_bytes(concat({image_bytes(sound_image()), c.after_image}));
  EXPECT_EQ(r.rb.length, c.length);
  EXPECT_EQ(r.rb.too_long, c.too_long);
  EXPECT_EQ(r.rb.block_sum, c.block_sum) << std::hex << r.rb.block_sum;
  EXPECT_EQ(r.rb.stored_sum, c.stored_sum) << std::hex << r.rb.stored_sum;
  if (c.block) {
    ASSERT_EQ(r.requests, std::vector<std::uint16_t>{c.length});
    EXPECT_EQ(r.block, *c.block) << testkit::hex_dump(r.block);
  } else {
    EXPECT_TRUE(r.requests.empty()) << "a block was asked for";
  }
  // The image is read whole before the section, whatever the section holds.
  EXPECT_EQ(r.image, sound_image());
}

Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}

// The sums of the data file's block-sum table, read back in sections that a writer would make;
// then the readings that a damaged or hand-made section gives.
INSTANTIATE_TEST_SUITE_P(
    Sections, ReadBackSection,
    ::testing::Values(
        SectionCase{"Empty", kEmptyEeprom, 0, false, std::nullopt, 0, 0},
        SectionCase{"TwoBytes", bytes_of("EEPROM_B0002AB00000085EEPROM_E"), 2, false, bytes_of("AB"), 0x85,
                    0x85},
        SectionCase{"ByteFFh", concat({bytes_of("EEPROM_B0001"), {0xFF}, bytes_of("00000000EEPROM_E")}), 1,
                    false, Bytes{0xFF}, 0, 0},
        SectionCase{"Byte80hIsSigned",
                    concat({bytes_of("EEPROM_B0001"), {0x80}, bytes_of("ffffff81EEPROM_E")}), 1, false,
                    Bytes{0x80}, 0xFFFFFF81u, 0xFFFFFF81u},
        SectionCase{"UpperCaseDigits",
                    concat({bytes_of("EEPROM_B0001"), {0x80}, bytes_of("FFFFFF81EEPROM_E")}), 1, false,
                    Bytes{0x80}, 0xFFFFFF81u, 0xFFFFFF81u},
        SectionCase{"UpperCaseLength",
                    concat({bytes_of("EEPROM_B011E"), zeros(286), bytes_of("0000011eEEPROM_E")}), 0x11E,
                    false, zeros(286), 0x11E, 0x11E},
        // The tag is skipped unexamined: any 8 bytes will do.
        SectionCase{"ReplacedTag", bytes_of("VPD_B   0002AB00000085EEPROM_E"), 2, false, bytes_of("AB"), 0x85,
                    0x85},
        // The length takes four digits at most: the block's own digits are not part of it, and a
        // block may spell a sum or a tag.
        SectionCase{"BlockOfDigits", bytes_of("EEPROM_B00023400000069EEPROM_E"), 2, false, bytes_of("34"),
                    0x69, 0x69},
        SectionCase{"BlockSpellingATag", bytes_of("EEPROM_B0008EEPROM_E00000274EEPROM_E"), 8, false,
                    bytes_of("EEPROM_E"), 0x274, 0x274},
        // Fields that do not parse keep their zero; the sum field after a length that did not
        // parse does not parse either, since the reading stops where the length's did.
        SectionCase{"LengthNotHex", bytes_of("EEPROM_Bzzzz00000000EEPROM_E"), 0, false, std::nullopt, 0, 0},
        SectionCase{"SumNotHex", bytes_of("EEPROM_B0002ABzzzzzzzzEEPROM_E"), 2, false, bytes_of("AB"), 0x85,
                    0},
        // A file that ends inside the section: the missing block bytes count as FFh.
        SectionCase{"NothingAfterTheImage", {}, 0, false, std::nullopt, 0, 0},
        SectionCase{"OnlyTheTag", bytes_of("EEPROM_B"), 0, false, std::nullopt, 0, 0},
        SectionCase{"BlockCutShort", bytes_of("EEPROM_B0004AB"), 4, false, Bytes{'A', 'B', 0xFF, 0xFF}, 0x85,
                    0},
        SectionCase{"SumCutShort", bytes_of("EEPROM_B0002AB85"), 2, false, bytes_of("AB"), 0x85, 0x85},
        // The largest block that can be had, and the first lengths beyond it: not read, not asked for.
        SectionCase{"LargestBlock",
                    concat({bytes_of("EEPROM_Bfff0"), zeros(0xFFF0), bytes_of("0000fff0EEPROM_E")}), 0xFFF0,
                    false, zeros(0xFFF0), 0xFFF0, 0xFFF0},
        SectionCase{"LengthFFF1h", bytes_of("EEPROM_Bfff1ABCD0000fff1EEPROM_E"), 0xFFF1, true, std::nullopt,
                    0, 0},
        SectionCase{"LengthFFFFh", bytes_of("EEPROM_BFFFF0000ffffEEPROM_E"), 0xFFFF, true, std::nullopt, 0,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream that cannot seek (a pipe) is moved past the tag by reading it.
TEST(ReadBackStream, APipeIsReadLikeAFile) {
  const Bytes content = concat({image_bytes(sound_image()), bytes_of("EEPROM_B0002AB00000085EEPROM_E")});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  std::FILE* fp = ::fdopen(fds[0], "rb");
  ASSERT_NE(fp, nullptr);
  const Reading r = read_from(fp);
  std::fclose(fp);
  EXPECT_EQ(r.image, sound_image());
  EXPECT_EQ(r.rb.length, 2);
  EXPECT_EQ(r.block, bytes_of("AB"));
  EXPECT_EQ(r.rb.stored_sum, 0x85u);
  EXPECT_EQ(verdict_of(r), Verdict::sound);
}

// --- The checks

struct JudgeCase {
  const char* name;
  void (*damage)(Image&);  // applied to a sound image
  bool reseal;             // set the checksum right afterwards
  const char* section;     // the EEPROM section after the image
  bool level_option;
  Verdict verdict;
  std::size_t at;  // first differing image byte, for foreign and level verdicts
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
  *os << c.name;
}

void put(Image& im, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), im.begin() + at);
}

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, GivesTheFirstFailedCheck) {
  const JudgeCase& c = GetParam();
  Image im = sound_image();
  c.damage(im);
  if (c.reseal) reseal(im);
  const Reading r = read_bytes(concat({image_bytes(im), bytes_of(c.section)}));
  const cmosutil::Judgement j = judge(r.rb, r.image, kMark, kLevel, c.level_option);
  EXPECT_EQ(static_cast<int>(j.verdict), static_cast<int>(c.verdict));
  if (c.verdict == Verdict::foreign || c.verdict == Verdict::wrong_level ||
      c.verdict == Verdict::wrong_build_id) {
    EXPECT_EQ(j.at, c.at);
  }
}

constexpr const char* kEmpty = "EEPROM_B000000000000EEPROM_E";
constexpr const char* kBadSum = "EEPROM_B000000000001EEPROM_E";

INSTANTIATE_TEST_SUITE_P(
    Checks, Judge,
    ::testing::Values(JudgeCase{"Sound", [](Image&) {}, false, kEmpty, false, Verdict::sound, 0},
                      JudgeCase{"SoundWithLevelOption", [](Image&) {}, false, kEmpty, true, Verdict::sound,
                                0},
                      JudgeCase{"WrongBlockSum", [](Image&) {}, false, kBadSum, false, Verdict::corrupt, 0},
                      // The order: integrity before creator before level.
                      JudgeCase{"CorruptAndForeign", [](Image& im) { put(im, 267, "OTHERPRG"); }, false,
                                kEmpty, false, Verdict::corrupt, 0},
                      JudgeCase{"BadBlockSumForeignAndOtherLevel",
                                [](Image& im) {
                                  put(im, 267, "OTHERPRG");
                                  put(im, 256, "2C0106");
                                },
                                true, kBadSum, false, Verdict::corrupt, 0},
                      JudgeCase{"ForeignAndOtherLevel",
                                [](Image& im) {
                                  put(im, 270, "XRA");
                                  put(im, 256, "2C0106");
                                },
                                true, kEmpty, false, Verdict::foreign, 270},
                      // The mark and the level compare case and all.
                      JudgeCase{"MarkInOtherCase", [](Image& im) { put(im, 267, "Tembra2c"); }, true, kEmpty,
                                false, Verdict::foreign, 268},
                      JudgeCase{"MarkLastByte", [](Image& im) { im[274] = 'c'; }, true, kEmpty, false,
                                Verdict::foreign, 274},
                      JudgeCase{"OtherLevel", [](Image& im) { put(im, 256, "2C0106"); }, true, kEmpty, false,
                                Verdict::wrong_level, 261},
                      JudgeCase{"OtherLevelWithLevelOption", [](Image& im) { put(im, 256, "2C0106"); }, true,
                                kEmpty, true, Verdict::sound, 0},
                      // A level that is a prefix of this machine's differs in the zero padding.
                      JudgeCase{"ShorterLevel", [](Image& im) { im[264] = 0; }, true, kEmpty, false,
                                Verdict::wrong_level, 264},
                      JudgeCase{"ShorterLevelWithLevelOption", [](Image& im) { im[264] = 0; }, true, kEmpty,
                                true, Verdict::sound, 0},
                      // The tenth level byte is compared too.
                      JudgeCase{"LevelTerminator", [](Image& im) { im[265] = 'X'; }, true, kEmpty, false,
                                Verdict::wrong_level, 265},
                      JudgeCase{"OtherBuild", [](Image& im) { put(im, 256, "2D"); }, true, kEmpty, false,
                                Verdict::wrong_level, 257},
                      JudgeCase{"OtherBuildWithLevelOption", [](Image& im) { put(im, 256, "2D"); }, true,
                                kEmpty, true, Verdict::wrong_build_id, 257},
                      JudgeCase{"LowerCaseBuildWithLevelOption", [](Image& im) { put(im, 256, "2c"); }, true,
                                kEmpty, true, Verdict::wrong_build_id, 257},
                      JudgeCase{"FirstBuildByteWithLevelOption", [](Image& im) { put(im, 256, "3C"); }, true,
                                kEmpty, true, Verdict::wrong_build_id, 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verdicts, ALengthBeyondTheLargestBlockIsCorruptWhateverTheSums) {
  // The stored and recomputed sums both read 0 here: only the length makes it corrupt.
  const Reading r = read_bytes(concat({image_bytes(sound_image()), bytes_of("EEPROM_Bffff")}));
  ASSERT_EQ(r.rb.block_sum, r.rb.stored_sum);
  EXPECT_EQ(verdict_of(r), Verdict::corrupt);
}

TEST(Verdicts, ExitCodesOfTheVerdicts) {
  EXPECT_EQ(cmosutil::exit_code(Verdict::sound), 0);
  EXPECT_EQ(cmosutil::exit_code(Verdict::corrupt), 5);
  EXPECT_EQ(cmosutil::exit_code(Verdict::foreign), 6);
  EXPECT_EQ(cmosutil::exit_code(Verdict::wrong_level), 3);
  EXPECT_EQ(cmosutil::exit_code(Verdict::wrong_build_id), 3);
}

}  // namespace
