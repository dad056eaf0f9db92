// The data file: the stream a capture writes and an update reads, the reading steps of an update,
// the three checks a file must pass, and the writing of one tagged section.
#include "utils/cmosutil/datafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

// The part of a path up to and including its last '/', or "" for a name in the current folder.
std::string folder_prefix(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// The mode a newly created file gets: 0666 less the process's umask.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Makes a rename in `folder` durable. A file system that cannot sync a folder (EINVAL) leaves
// nothing more to do.
bool sync_folder(const std::string& prefix) {
  const std::string folder = prefix.empty() ? std::string{"."} : prefix;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const bool closed = ::close(fd) == 0;
  return ok && closed;
}

// Creates the staged file beside the target as ".tembra-XXXXXX", with the mode the target is to
// have, and opens it for writing; its name goes into `staged`. Null when it cannot be made. The
// name is short, so that a target whose own name is as long as a name may be still gets one.
std::FILE* open_staged(const std::string& target, mode_t mode, std::string& staged) {
  std::string templ = folder_prefix(target) + ".tembra-XXXXXX";
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return nullptr;
  std::FILE* fp = nullptr;
  if (::fchmod(fd, mode) != 0 || (fp = ::fdopen(fd, "wb")) == nullptr) {
    ::close(fd);
    ::unlink(templ.c_str());
    return nullptr;
  }
  staged = templ;
  return fp;
}

// A byte read with fgetc: the end of the file, or a read error, gives EOF, whose low 8 bits (FFh)
// are what is stored.
std::uint8_t next_byte(std::FILE* fp) {
  return static_cast<std::uint8_t>(std::fgetc(fp));
}

}  // namespace

// --- The stream

DataFile::~DataFile() {
  discard();
}

bool DataFile::open_read(const char* name) {
  discard();
  std::FILE* fp = std::fopen(name, "rb");
  if (fp == nullptr) return false;
  // A folder opens for reading on some systems but holds no data file.
  struct stat st {};
  if (::fstat(::fileno(fp), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(fp);
    return false;
  }
  fp_ = fp;
  target_ = name;
  writing_ = false;
  return true;
}

bool DataFile::open_write(const char* name) {
  discard();
  if (*name == '\0') return false;  // no file has an empty name; fopen("", "wb") fails too
  std::string target = name;

  struct stat link_st {};
  if (::lstat(name, &link_st) == 0) {
    struct stat st {};
    // A dangling symbolic link, or anything but a regular file (a device, a pipe; stat follows
    // links, so a link to a device counts as a device), is written directly.
    if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::FILE* fp = std::fopen(name, "wb");
      if (fp == nullptr) return false;
      fp_ = fp;
      target_ = target;
      writing_ = true;
      return true;
    }
    // A link to a regular file: the file it points to is the one replaced, the link stays.
    if (S_ISLNK(link_st.st_mode)) {
      char* resolved = ::realpath(name, nullptr);
      if (resolved == nullptr) return false;
      target = resolved;
      std::free(resolved);
    }
    // A file that could not be opened for writing is not replaced either.
    if (::access(target.c_str(), W_OK) != 0) return false;
    fp_ = open_staged(target, static_cast<mode_t>(st.st_mode & 07777), staged_);
  } else if (errno == ENOENT) {
    fp_ = open_staged(target, new_file_mode(), staged_);
  }
  if (fp_ == nullptr) return false;
  target_ = target;
  writing_ = true;
  return true;
}

bool DataFile::put(std::uint8_t byte) {
  return fp_ != nullptr && std::fputc(byte, fp_) != EOF;
}

bool DataFile::put(std::string_view text) {
  return fp_ != nullptr && std::fwrite(text.data(), 1, text.size(), fp_) == text.size();
}

bool DataFile::commit() {
  if (fp_ == nullptr) return true;  // nothing open, or already committed
  std::FILE* fp = fp_;
  fp_ = nullptr;

  if (!writing_) {
    std::fclose(fp);
    target_.clear();
    return true;
  }
  writing_ = false;

  if (staged_.empty()) {
    // A device or pipe: the data is out once the stream has been flushed and closed.
    const bool flushed = std::fflush(fp) == 0;
    const bool closed = std::fclose(fp) == 0;
    target_.clear();
    return flushed && closed;
  }

  // A staged capture: everything on disk before it takes the target's name.
  const std::string staged = staged_;
  const std::string target = target_;
  staged_.clear();
  target_.clear();
  const bool flushed = std::fflush(fp) == 0;
  const bool synced = flushed && ::fsync(::fileno(fp)) == 0;
  const bool closed = std::fclose(fp) == 0;
  if (!(flushed && synced && closed) || std::rename(staged.c_str(), target.c_str()) != 0) {
    ::unlink(staged.c_str());
    return false;
  }
  // The rename has put the new file in place; a failure to make the rename itself durable is
  // still reported, though the target already holds the new contents.
  return sync_folder(folder_prefix(target));
}

void DataFile::discard() {
  if (fp_ != nullptr) std::fclose(fp_);
  fp_ = nullptr;
  if (!staged_.empty()) ::unlink(staged_.c_str());
  staged_.clear();
  target_.clear();
  writing_ = false;
}

// --- Reading back

ReadBack read_back(std::FILE* fp, std::span<std::uint8_t, layout::kImageSize> image,
                   const BlockAllocator& allocate) {
  ReadBack rb;

  // The image, byte 0 first; a byte past the end of the file counts as FFh.
  for (auto& b : image) b = next_byte(fp);
  rb.checksum2 = layout::image_checksum(image);

  // The EEPROM begin tag is skipped unexamined. A stream that cannot seek (a pipe) is moved past
  // it by reading its 8 bytes instead.
  if (std::fseek(fp, layout::kTagLen, SEEK_CUR) != 0) {
    for (std::size_t k = 0; k < layout::kTagLen; ++k) static_cast<void>(std::fgetc(fp));
  }

  // The block length: up to 4 hex digits, either case, after any white space. Unparsable text
  // leaves it 0. The value is held in 16 bits, as the length field is.
  unsigned int length = 0;
  if (std::fscanf(fp, "%4x", &length) != 1) length = 0;
  rb.length = static_cast<std::uint16_t>(length);

  // A length beyond the largest block that can be had cannot come from a capture: the file is
  // corrupt, and nothing more is read or allocated.
  if (rb.length > layout::kMaxBlock) {
    rb.too_long = true;
    return rb;
  }

  // The block: exactly `length` raw bytes, each added to the sum as a signed byte. A byte past
  // the end of the file is taken as FFh, as in the image, and is stored and summed as such; a
  // truncated block therefore shows up as a sum mismatch, never as a short read.
  rb.block_sum = layout::block_sum_start(rb.length);
  if (rb.length > 0) {
    const std::span<std::uint8_t> block = allocate(rb.length);
    for (std::size_t j = 0; j < rb.length; ++j) {
      const std::uint8_t b = next_byte(fp);
      if (j < block.size()) block[j] = b;
      rb.block_sum = layout::block_sum_add(rb.block_sum, b);
    }
  }

  // The stored sum: up to 8 hex digits, either case; unparsable text leaves it 0.
  unsigned long stored = 0;
  if (std::fscanf(fp, "%8lx", &stored) != 1) stored = 0;
  rb.stored_sum = static_cast<std::uint32_t>(stored);
  return rb;
}

// --- The checks

Judgement judge(const ReadBack& rb, std::span<const std::uint8_t, layout::kImageSize> image,
                std::span<const char, layout::kMarkLen> prog_name,
                std::span<const char, layout::kLevelLen> build_level, bool level_option) {
  // Integrity: the EEPROM block sum, then the image checksum over bytes 0-275.
  if (rb.too_long || rb.stored_sum != rb.block_sum || rb.checksum2 != image[layout::kChecksumAt]) {
    return {Verdict::corrupt, 0};
  }

  // Creator: the mark must be this program's, byte for byte, case included.
  for (std::size_t k = 0; k < layout::kMarkLen; ++k) {
    if (image[layout::kMarkAt + k] != static_cast<std::uint8_t>(prog_name[k])) {
      return {Verdict::foreign, layout::kMarkAt + k};
    }
  }

  // Level: the whole 10 bytes including the zero padding, or with the level option only the build
  // identifier. Plain byte equality: case matters here.
  const std::size_t n = level_option ? layout::kBuildIdLen : layout::kLevelLen;
  for (std::size_t k = 0; k < n; ++k) {
    if (image[layout::kLevelAt + k] != static_cast<std::uint8_t>(build_level[k])) {
      return {level_option ? Verdict::wrong_build_id : Verdict::wrong_level, layout::kLevelAt + k};
    }
  }
  return {Verdict::sound, 0};
}

int exit_code(Verdict v) {
  switch (v) {
    case Verdict::sound:
      return kExitSuccess;
    case Verdict::corrupt:
      return kExitChecksum;
    case Verdict::foreign:
      return kExitForeignFile;
    case Verdict::wrong_level:
    case Verdict::wrong_build_id:
      return kExitBiosLevel;
  }
  return kExitChecksum;
}

// --- Writing

void Tembra::put_byte(std::uint8_t byte) {
  if (!records.cmos_ptr.put(byte)) data_file_failed();
}

void Tembra::put_text(std::string_view text) {
  if (!records.cmos_ptr.put(text)) data_file_failed();
}

// One section: begin tag, length as 4 hex digits, the block's bytes, the block sum as 8 hex digits,
// end tag. The block is live memory: each byte is read once, and that one value is both summed and
// written, so the sum always agrees with the bytes in the file.
void Tembra::write_section(std::size_t section, FarPtr ptr, std::uint16_t len, std::uint32_t& sum) {
  const auto& tags = layout::kSections[section];
  char digits[16];

  put_text(tags.begin);
  std::snprintf(digits, sizeof digits, "%4.4x", static_cast<unsigned int>(len));
  put_text(digits);

  sum = layout::block_sum_start(len);
  // Offsets 0 to len-1 (at most FFFEh) fit the 16-bit offset arithmetic of a far pointer; a block
  // that reaches past its segment's end wraps to the segment's start, as a far pointer does.
  for (std::uint32_t j = 0; j < len; ++j) {
    const std::uint8_t b = m.peek8(ptr + static_cast<std::uint16_t>(j));
    sum = layout::block_sum_add(sum, b);
    put_byte(b);
  }

  std::snprintf(digits, sizeof digits, "%8.8lx", static_cast<unsigned long>(sum));
  put_text(digits);
  put_text(tags.end);
}

// --- Update file validation

void Tembra::validate_update_file() {
  // The EEPROM block is taken from the operating system; without it the file cannot be read on.
  // dos_malloc has printed its own message by then.
  const BlockAllocator allocate = [this](std::uint16_t length) -> std::span<std::uint8_t> {
    const FarPtr block = dos_malloc(length);
    if (block.null()) end_run(kExitFile);
    records.DataList.EEPROMDataPtr = block;
    return m.memory(block, length);
  };

  const std::span<std::uint8_t, layout::kImageSize> image{records.cmos_data, layout::kImageSize};
  const ReadBack rb = read_back(records.cmos_ptr.stream(), image, allocate);

  records.DataList.EEPROMDataLen = rb.length;
  records.DataList.EEPROMDataSum = rb.block_sum;

  const Judgement j =
      judge(rb, image, identity_.prog_name, identity_.build_level, options.bios_level_notcare != 0);
  switch (j.verdict) {
    case Verdict::sound:
      return;
    case Verdict::corrupt:
      say("The data file  %s  is corrupt and cannot be used.\n", options.argv[1]);
      break;
    case Verdict::foreign:
      say("The data file  %s  was created by another program.\n", options.argv[1]);
      say("The data file must be created by THIS program.\n");
      break;
    case Verdict::wrong_level:
      say("The FLASH level of this machine is NOT the same as the data file %s \n", options.argv[1]);
      say("The FLASH (BIOS) must be the same level.\n");
      break;
    case Verdict::wrong_build_id:
      say("The FLASH ID of this machine is NOT the same as the data file %s \n", options.argv[1]);
      say("The FLASH (BIOS) must be the same ID.\n");
      break;
  }
  end_run(exit_code(j.verdict));
}

}  // namespace cmosutil
