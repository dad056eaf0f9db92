// The data file: its stream, reading back what an update needs, and the three
// checks that a file must pass before it is applied. The companion tool uses the same reading and
// the same checks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "support/files.h"
#include "utils/cmosutil/layout.h"

namespace cmosutil {

// The data file as a run sees it: opened by name for reading (an update) or for writing (a
// capture), used through one stream, and at the end committed or discarded. DataFile keeps it on
// disk; a rehearsal of a run keeps it in memory and writes nothing.
class DataStream {
 public:
  virtual ~DataStream() = default;

  virtual bool open_read(const char* name) = 0;
  virtual bool open_write(const char* name) = 0;
  virtual std::FILE* stream() const = 0;
  // Writes; false when the stream refuses.
  virtual bool put(std::uint8_t byte) = 0;
  virtual bool put(std::string_view text) = 0;
  // Ends the run's use of the file: a capture is put in place. False on any failure.
  virtual bool commit() = 0;
  // Closes without committing: a capture leaves nothing behind.
  virtual void discard() = 0;
};

// The data file stream. An update reads it in place. A capture is held in memory and put in place
// only at commit(), so a failed capture loses nothing: a regular file is replaced whole through a
// staged file beside it (keeping its mode and, where allowed, its owner; a new file is made 0600, as
// it holds the password's encoding), or rewritten in place when it has other links or its folder
// takes no staged file; a target that is not a regular file (a device, a pipe) is written directly.
// Neither side ever waits on a pipe that has no process at its other end.
class DataFile final : public DataStream {
 public:
  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile() override;

  bool open_read(const char* name) override;
  bool open_write(const char* name) override;
  // What open_write and commit would meet with `name`, asked without making, truncating or
  // writing anything: a device or pipe is opened for writing as a capture opens it and closed at
  // once (a pipe's reader sees a writer come and go); a file's folder is asked whether it takes a
  // new one.
  struct WriteProbe {
    bool opens = false;       // open_write would take it
    bool takes_bytes = true;  // a device that refuses every write (a full device) does not
  };
  WriteProbe probe_write(const char* name);

  std::FILE* stream() const override { return fp_; }
  bool is_open() const { return fp_ != nullptr || writing_; }

  // Writes; false when the stream refuses.
  bool put(std::uint8_t byte) override;
  bool put(std::string_view text) override;

  // Ends a capture: the bytes written go to the file, flushed to disk. False on any failure, and
  // a regular target is then left as it was.
  bool commit() override;
  // Closes without committing: the target is left as it was.
  void discard() override;

 private:
  bool open_for_writing(const char* name, WriteProbe* probe);

  std::FILE* fp_ = nullptr;  // reading
  bool writing_ = false;
  int direct_fd_ = -1;            // writing to a device or pipe
  support::Replacement replace_;  // writing a regular file
  std::string pending_;           // the capture's bytes until commit
};

// What an update reads back from a data file: the image, then the EEPROM section's length, block
// and stored sum. Nothing after the EEPROM block sum is read.
struct ReadBack {
  std::size_t image_held = 0;    // image bytes the file holds; fewer than the image: corrupt
  std::uint8_t checksum2 = 0;    // image sum recomputed over bytes 0-275
  std::uint16_t length = 0;      // EEPROM block length as stored ("%4x")
  bool too_long = false;         // a length beyond the largest block: read no further
  std::uint32_t block_sum = 0;   // EEPROM block sum recomputed
  std::uint32_t stored_sum = 0;  // EEPROM block sum as stored ("%8lx")
};

// Gives the buffer for the EEPROM block of the given length (never called for length 0).
using BlockAllocator = std::function<std::span<std::uint8_t>(std::uint16_t length)>;

// Reads the image into `image` (a read past the end stores FFh) and the EEPROM section.
ReadBack read_back(std::FILE* fp, std::span<std::uint8_t, layout::kImageSize> image,
                   const BlockAllocator& allocate);

// The verdict of the three checks, in their order: integrity, creator, level.
enum class Verdict {
  sound,
  corrupt,         // a stored sum does not match the data read back, or the image is cut short
  foreign,         // the creator mark is not this program's
  wrong_level,     // the BIOS level differs (whole level)
  wrong_build_id,  // the build identifier differs (level option)
};

struct Judgement {
  Verdict verdict = Verdict::sound;
  std::size_t at = 0;  // the image offset of the first differing byte, for foreign and level faults
};

Judgement judge(const ReadBack& rb, std::span<const std::uint8_t, layout::kImageSize> image,
                std::span<const char, layout::kMarkLen> prog_name,
                std::span<const char, layout::kLevelLen> build_level, bool level_option);

// The exit code an update ends with for a verdict.
int exit_code(Verdict v);

}  // namespace cmosutil
