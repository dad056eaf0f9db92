// The data file: the stream a capture writes and an update reads, the reading steps of an update,
// and the three checks a file must pass.
#include "utils/cmosutil/datafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "utils/cmosutil/exit_codes.h"

namespace cmosutil {
namespace {

// A byte read with fgetc: the end of the file, or a read error, gives EOF, whose low 8 bits (FFh)
// are what is stored.
std::uint8_t next_byte(std::FILE* fp) {
  return static_cast<std::uint8_t>(std::fgetc(fp));
}

void clear_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

}  // namespace

// --- The stream

DataFile::~DataFile() {
  discard();
}

bool DataFile::open_read(const char* name) {
  discard();
  // Opened without waiting: a FIFO with no writer would otherwise hold the run (and the machine's
  // lock) for ever.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A folder opens for reading but holds no data file.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A pipe: a read that finds no writer at all is refused like a file that cannot be opened; one
  // whose writer has not written yet goes on and waits for its bytes.
  int first = EOF;
  if (S_ISFIFO(st.st_mode)) {
    unsigned char c = 0;
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ::close(fd);
      return false;
    }
    if (n == 1) first = c;
  }
  if (!S_ISREG(st.st_mode)) clear_nonblocking(fd);  // a regular file's reads never wait
  std::FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) {
    ::close(fd);
    return false;
  }
  if (first != EOF) std::ungetc(first, fp);
  fp_ = fp;
  return true;
}

bool DataFile::open_write(const char* name) {
  discard();
  if (!open_for_writing(name, nullptr)) return false;
  writing_ = true;
  return true;
}

DataFile::WriteProbe DataFile::probe_write(const char* name) {
  discard();
  WriteProbe probe;
  probe.opens = open_for_writing(name, &probe);
  return probe;
}

bool DataFile::open_for_writing(const char* name, WriteProbe* probe) {
  if (*name == '\0') return false;  // no file has an empty name; fopen("", "wb") fails too

  struct stat link_st {};
  if (::lstat(name, &link_st) == 0) {
    struct stat st {};
    // A link that leads nowhere is not written through: its target would be created wherever it
    // points.
    if (::stat(name, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    // Anything but a regular file (a device, a pipe; a link to one counts as one) is written
    // directly. A pipe with no reader is refused at once rather than waited for.
    if (!S_ISREG(st.st_mode)) {
      const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return false;
      if (probe != nullptr) {
        // A write of nothing meets the device's own refusal (a full device, a terminal that hung
        // up) without writing a byte; a pipe takes it as nothing.
        probe->takes_bytes = ::write(fd, "", 0) == 0;
        ::close(fd);
        return true;
      }
      clear_nonblocking(fd);
      direct_fd_ = fd;
      return true;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  support::ReplaceOptions options;
  options.new_mode = 0600;
  options.staged_prefix = ".tembra-";
  options.in_place_fallback = true;
  options.dry_run = probe != nullptr;
  if (!replace_.begin(name, options).ok()) return false;
  struct stat target {};
  if (probe != nullptr && ::stat(name, &target) == 0) {
    // A file that takes no bytes at all (one of the system's own, such as a process's status).
    const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    probe->takes_bytes = fd >= 0 && ::write(fd, "", 0) == 0;
    if (fd >= 0) ::close(fd);
  }
  return true;
}

bool DataFile::put(std::uint8_t byte) {
  if (!writing_) return false;
  pending_ += static_cast<char>(byte);
  return true;
}

bool DataFile::put(std::string_view text) {
  if (!writing_) return false;
  pending_ += text;
  return true;
}

bool DataFile::commit() {
  if (fp_ != nullptr) {
    std::fclose(fp_);
    fp_ = nullptr;
    return true;
  }
  if (!writing_) return true;  // nothing open, or already committed
  writing_ = false;
  const std::string bytes = std::move(pending_);
  pending_.clear();

  if (direct_fd_ >= 0) {
    // A device or pipe: the data is out once it has all been written.
    const bool written = support::write_all(direct_fd_, bytes).ok();
    const bool closed = ::close(direct_fd_) == 0;
    direct_fd_ = -1;
    return written && closed;
  }
  if (!replace_.write(bytes).ok()) {
    replace_.abandon();
    return false;
  }
  return replace_.commit().ok();
}

void DataFile::discard() {
  if (fp_ != nullptr) std::fclose(fp_);
  fp_ = nullptr;
  if (direct_fd_ >= 0) ::close(direct_fd_);
  direct_fd_ = -1;
  replace_.abandon();
  pending_.clear();
  writing_ = false;
}

// --- Reading back

ReadBack read_back(std::FILE* fp, std::span<std::uint8_t, layout::kImageSize> image,
                   const BlockAllocator& allocate) {
  ReadBack rb;

  // The image, byte 0 first; a byte past the end of the file counts as FFh.
  for (auto& b : image) {
    const int c = std::fgetc(fp);
    if (c != EOF) ++rb.image_held;
    b = static_cast<std::uint8_t>(c);
  }
  rb.checksum2 = layout::image_checksum(image);

  // The EEPROM begin tag is skipped unexamined: its 8 bytes are read from the stream's buffer,
  // where a seek would cost the read of the file again (and a pipe cannot seek).
  for (std::size_t k = 0; k < layout::kTagLen; ++k) static_cast<void>(std::fgetc(fp));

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
  // Integrity: the EEPROM block sum, then the image checksum over bytes 0-275. The checksum does
  // not cover the boot sequence, so a file that ends inside the image is corrupt whatever its sums
  // say: its missing bytes would be written as FFh.
  if (rb.too_long || rb.stored_sum != rb.block_sum || rb.checksum2 != image[layout::kChecksumAt] ||
      rb.image_held < layout::kImageSize) {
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

}  // namespace cmosutil
