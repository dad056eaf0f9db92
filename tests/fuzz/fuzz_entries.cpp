// SPDX-License-Identifier: GPL-2.0-or-later
// The fuzz targets' entry functions: one input, in-process runs of the program on simulated
// machines, and the invariants of fuzz_entries.h checked against an independent reading of the
// data file's rules.
#include "fuzz/fuzz_entries.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "entry/run_tembra.h"
#include "firmware/pc_cmos.h"
#include "firmware/sim/document_reader.h"
#include "firmware/sim/history.h"
#include "firmware/sim/machine_session.h"
#include "firmware/sim/security_firmware.h"
#include "firmware/sim/sim_machine.h"
#include "support/files.h"
#include "support/hex.h"
#include "testkit/machine_variants.h"
#include "tools/com_runner.h"
#include "tools/rehearsal.h"
#include "utils/cmosutil/layout.h"
#include "utils/cmosutil/tembra.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEMBRA_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TEMBRA_FUZZ_ASAN 1
#endif
#ifdef TEMBRA_FUZZ_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace fuzz {
namespace {

namespace fs = std::filesystem;
using firmware::sim::Json;
using firmware::sim::MachineFileError;
using firmware::sim::MachineState;
using firmware::sim::Services;
using firmware::sim::SimMachine;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kBanner =
    "TEMBRA  Version 5.0 \nFirmware configuration capture and update for desktop PCs \n";
constexpr std::string_view kDone = "CMOS processing successfully completed...\n\n";
constexpr std::string_view kMark = "TEMBRA2C";
constexpr std::uint8_t kChipsetBit = 0x40;
constexpr std::size_t kSkipped = 0x48;      // the address /SKI leaves unwritten
constexpr std::uint16_t kRefused = 0x0004;  // change request status: nothing may be written

std::string hex(std::span<const std::uint8_t> bytes) {
  return support::hex_bytes(bytes);
}

// Sanitizer reports keep going to the real standard error while the runs' own standard error is
// being collected.
void keep_reports_on_stderr() {
#ifdef TEMBRA_FUZZ_ASAN
  static const bool once = [] {
    const int fd = ::dup(STDERR_FILENO);
    if (fd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd)));
    return true;
  }();
  static_cast<void>(once);
#endif
}

// A folder for one input's files, on tmpfs when there is one (the machine file is flushed to disk
// on every save), removed with everything in it when the input is done: a fuzzer's workers end
// without running destructors of statics. It is named after the process, so that an input gives
// the same file names, and the same messages, each time it is run.
class WorkDir {
 public:
  WorkDir() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root =
        ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::path(tmp && *tmp ? tmp : "/tmp");
    path_ = root / ("tembra-fuzz-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(path_, ec);  // left by an earlier process of the same number that was killed
    if (!fs::create_directory(path_, ec)) {
      std::fprintf(stderr, "tembra fuzz: cannot make %s: %s\n", path_.c_str(), ec.message().c_str());
      std::abort();
    }
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const fs::path& path() const { return path_; }

  // The folder's entries, by name.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

// A data file name may not begin with '/': the work folder's files are named relative to the
// current one.
std::string program_name_of(const fs::path& file) {
  return fs::relative(file).string();
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) ||
      std::fclose(fp) != 0) {
    std::perror(("tembra fuzz: cannot write " + path.string()).c_str());
    std::abort();
  }
}

std::optional<Bytes> read_bytes(const fs::path& path) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return std::nullopt;
  Bytes out;
  std::uint8_t buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(fp);
  return out;
}

std::string read_stream(std::FILE* fp) {
  std::fflush(fp);
  std::rewind(fp);
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

// The program's console: one temporary file, emptied before each run.
std::FILE* console() {
  static std::FILE* const fp = [] {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
      std::perror("tembra fuzz: tmpfile");
      std::abort();
    }
    return f;
  }();
  std::fflush(fp);
  if (::ftruncate(::fileno(fp), 0) != 0) std::abort();
  std::rewind(fp);
  return fp;
}

// What the process writes to one of its descriptors (standard output or error), collected for the
// life of the object (the machine writes its faults to standard error).
class OutputCapture {
 public:
  explicit OutputCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
    if (file_ == nullptr) std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(::fileno(file_), fd_) < 0) std::abort();
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string finish() {
    restore();
    std::string text = read_stream(file_);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

struct Run {
  int code = -1;
  std::string console;
  std::string err;
};

// One in-process run of the program, as main() makes it: run_tembra, then the machine's finish.
// Key presses see the end of input.
Run run_program(SimMachine& machine, const std::vector<std::string>& args) {
  machine.set_keyboard([] { return -1; });
  std::vector<std::string> strings{"tembra"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::FILE* con = console();
  Run r;
  OutputCapture err(STDERR_FILENO);
  r.code = machine.finish(entry::run_tembra(machine, static_cast<int>(strings.size()), argv.data(), con));
  r.err = err.finish();
  r.console = read_stream(con);
  return r;
}

void add_record(std::string* record, const Run& r, const std::string& machine) {
  if (record == nullptr) return;
  *record += "exit " + std::to_string(r.code) + "\n--- console\n" + r.console + "\n--- stderr\n" + r.err +
             "\n--- machine\n" + machine + "\n";
}

// An in-memory machine after a run: its lasting state and its trace, as the machine file would
// hold them.
std::string machine_text(const SimMachine& m, const MachineState& st) {
  std::string text = hex(st.cmos) + "\n" + hex(st.eeprom) + "\n" + hex(st.boot_sequence) + "\n" +
                     std::to_string(st.chipset_1031) + " " + std::to_string(st.resets) + "\n";
  for (const std::string& line : m.trace_lines()) text += line + "\n";
  return text;
}

// Collects the first invariant that does not hold.
class Check {
 public:
  bool operator()(bool ok, const std::string& what) {
    if (!ok && failure_.empty()) failure_ = what;
    return ok;
  }
  bool failed() const { return !failure_.empty(); }
  std::string result(const std::string& context) const {
    return failure_.empty() ? "" : context + ": " + failure_;
  }

 private:
  std::string failure_;
};

// --- The data file's rules, read independently of the program

// fscanf with `format` on the data file at `pos`, moving `pos` as the file's position moves (a
// failed conversion can consume characters too). Nothing is read at or past the end.
template <class T>
bool scan_at(std::span<const std::uint8_t> data, std::size_t& pos, const char* format, T* out) {
  if (pos >= data.size()) return false;
  std::FILE* fp = ::fmemopen(const_cast<std::uint8_t*>(data.data() + pos), data.size() - pos, "r");
  if (fp == nullptr) std::abort();
  const int n = std::fscanf(fp, format, out);
  const long at = std::ftell(fp);
  std::fclose(fp);
  if (at > 0) pos += static_cast<std::size_t>(at);
  return n == 1;
}

enum class Verdict { sound, corrupt, foreign, wrong_level, wrong_id };

struct Reading {
  std::array<std::uint8_t, layout::kImageSize> image{};
  Verdict verdict = Verdict::sound;
};

// The image (FFh past the end of the file), the EEPROM section's length ("%4x" after the skipped
// 8-byte tag), its block and stored sum ("%8lx"), then the three checks in their order.
Reading read_data_file(std::span<const std::uint8_t> data, std::string_view level, bool level_option) {
  Reading r;
  for (std::size_t i = 0; i < r.image.size(); ++i) r.image[i] = i < data.size() ? data[i] : 0xFF;
  std::uint8_t image_sum = 0;
  for (std::size_t i = 0; i < 276; ++i) image_sum = static_cast<std::uint8_t>(image_sum + r.image[i]);

  std::size_t pos = std::min(data.size(), layout::kImageSize) + 8;
  unsigned int length_read = 0;
  if (!scan_at(data, pos, "%4x", &length_read)) length_read = 0;
  const auto length = static_cast<std::uint16_t>(length_read);
  // A length above FFF0h cannot be allocated and no capture writes one: the file is corrupt.
  if (length > 0xFFF0) {
    r.verdict = Verdict::corrupt;
    return r;
  }
  std::uint32_t block_sum = length;
  for (std::size_t j = 0; j < length; ++j) {
    const std::uint8_t b = pos + j < data.size() ? data[pos + j] : 0xFF;
    block_sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(b)));
  }
  pos = std::min(pos + length, data.size());
  unsigned long stored = 0;
  if (!scan_at(data, pos, "%8lx", &stored)) stored = 0;

  // A file that ends inside the image is corrupt whatever its sums say.
  if (static_cast<std::uint32_t>(stored) != block_sum || image_sum != r.image[276] ||
      data.size() < layout::kImageSize) {
    r.verdict = Verdict::corrupt;
  } else if (!std::equal(kMark.begin(), kMark.end(), r.image.begin() + 267)) {
    r.verdict = Verdict::foreign;
  } else {
    std::array<std::uint8_t, 10> want{};
    std::copy_n(level.begin(), std::min<std::size_t>(level.size(), 9), want.begin());
    const std::size_t n = level_option ? 2 : 10;
    if (!std::equal(want.begin(), want.begin() + n, r.image.begin() + 256)) {
      r.verdict = level_option ? Verdict::wrong_id : Verdict::wrong_level;
    }
  }
  return r;
}

int exit_code_of(Verdict v) {
  switch (v) {
    case Verdict::sound:
      return 0;
    case Verdict::corrupt:
      return 5;
    case Verdict::foreign:
      return 6;
    case Verdict::wrong_level:
    case Verdict::wrong_id:
      return 3;
  }
  return -1;
}

std::string console_of(Verdict v, const std::string& name) {
  std::string text(kBanner);
  switch (v) {
    case Verdict::sound:
      return text + std::string(kDone);
    case Verdict::corrupt:
      return text + "The data file  " + name + "  is corrupt and cannot be used.\n";
    case Verdict::foreign:
      return text + "The data file  " + name + "  was created by another program.\n" +
             "The data file must be created by THIS program.\n";
    case Verdict::wrong_level:
      return text + "The FLASH level of this machine is NOT the same as the data file " + name + " \n" +
             "The FLASH (BIOS) must be the same level.\n";
    case Verdict::wrong_id:
      return text + "The FLASH ID of this machine is NOT the same as the data file " + name + " \n" +
             "The FLASH (BIOS) must be the same ID.\n";
  }
  return text;
}

// The CMOS an accepted update leaves: the image's bytes 10h-FFh (but for the skipped address),
// then the BIOS's checksum word over 10h-2Dh.
std::array<std::uint8_t, 256> cmos_after_update(const std::array<std::uint8_t, 256>& before,
                                                std::span<const std::uint8_t, layout::kImageSize> image,
                                                bool skip) {
  std::array<std::uint8_t, 256> cmos = before;
  for (std::size_t a = 0x10; a <= 0xFF; ++a) {
    if (!(skip && a == kSkipped)) cmos[a] = image[a];
  }
  firmware::pc_cmos::store_checksum(cmos);
  return cmos;
}

bool same_boot_sequence(const MachineState& st, std::span<const std::uint8_t, layout::kImageSize> image) {
  return std::equal(st.boot_sequence.begin(), st.boot_sequence.end(), image.begin() + layout::kBootSeqAt);
}

// A data file as a capture writes it: the image with its stamp and checksum, then the four
// sections, each with its tags, its length as 4 lower-case hex digits, its block and its sum.
std::string capture_file_fault(std::span<const std::uint8_t> file) {
  if (file.size() < layout::kImageSize) return "shorter than the image";
  if (!std::all_of(file.begin(), file.begin() + 16, [](std::uint8_t b) { return b == 0; }))
    return "image bytes 0-15 not zero";
  if (file[265] != 0 || file[266] != 0x03 || file[275] != 0x05) return "image stamp bytes wrong";
  if (!std::equal(kMark.begin(), kMark.end(), file.begin() + 267)) return "creator mark wrong";
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 276; ++i) sum = static_cast<std::uint8_t>(sum + file[i]);
  if (sum != file[276]) return "image checksum wrong";

  std::size_t pos = layout::kImageSize;
  const auto digits = [&](std::size_t n, std::uint32_t& value) {
    if (pos + n > file.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(file[pos + i]);
      const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    pos += n;
    return true;
  };
  const auto tag = [&](std::string_view t) {
    if (pos + t.size() > file.size() ||
        !std::equal(t.begin(), t.end(), file.begin() + static_cast<long>(pos)))
      return false;
    pos += t.size();
    return true;
  };
  for (std::size_t s = 0; s < layout::kSectionCount; ++s) {
    const auto& tags = layout::kSections[s];
    const std::string name(tags.name);
    std::uint32_t length = 0, stored = 0;
    if (!tag(tags.begin)) return name + " begin tag wrong";
    if (!digits(4, length)) return name + " length field wrong";
    if (pos + length > file.size()) return name + " block runs past the end";
    const std::uint32_t block = layout::block_sum(file.subspan(pos, length));
    pos += length;
    if (!digits(8, stored)) return name + " sum field wrong";
    if (stored != block) return name + " sum does not match its block";
    if (!tag(tags.end)) return name + " end tag wrong";
    if (s == layout::kEEPROM && length != 0) return "EEPROM section not empty";
    if (s == layout::kBDA && length != 0x11E) return "BDA section not 286 bytes";
  }
  if (pos != file.size()) return "bytes after the EBDA section";
  return "";
}

const MachineState& default_state() {
  static const MachineState st = firmware::sim::parse_machine(firmware::sim::default_machine());
  return st;
}

// The machine the updates run on: the default desktop with other CMOS bytes 10h-FFh than the
// default's (but no password) and another boot sequence, so that every byte an update writes, or
// fails to write, shows.
const Json& update_machine() {
  static const Json doc = [] {
    Json d = firmware::sim::default_machine();
    MachineState st = firmware::sim::parse_machine(d);
    for (std::size_t a = 0x10; a <= 0xFF; ++a) {
      if (a < 0xB8 || a > 0xBE) st.cmos[a] = static_cast<std::uint8_t>(~st.cmos[a] ^ a);
    }
    for (std::size_t i = 0; i < st.boot_sequence.size(); ++i)
      st.boot_sequence[i] = static_cast<std::uint8_t>(0xA0 + i);
    d["cmos"] = hex(st.cmos);
    d["firmware"]["boot_sequence"] = hex(st.boot_sequence);
    return d;
  }();
  return doc;
}

// How deep the arrays and objects of a JSON text nest.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

struct UpdateCommand {
  std::vector<std::string> options;
  bool quiet, level_option, skip, reboot;
};

const UpdateCommand kUpdateCommands[] = {
    {{"/u"}, false, false, false, true},
    {{"/U", "/Q", "/MAN", "/SKI", "/NOR"}, true, true, true, false},
};

// --- The plan target: a rehearsed run against the real one

// The bytes of an input, read from the front; past its end every byte reads as zero.
class InputBytes {
 public:
  explicit InputBytes(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::uint16_t word() {
    const unsigned low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size() - pos_);
    const auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(data_.size() - pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

constexpr const char* kPlanData = "d.dat";
constexpr const char* kPlanMachine = "machine.json";
constexpr const char* kPlanLock = "machine.json.lock";

constexpr const char* kPlanMachineLink = "mlink.json";  // a symbolic link to the machine file
constexpr const char* kPlanMachineHardLink = "hard.dat";
constexpr const char* kPlanStaged = ".machine.json.a1B2c3";  // named as a save of the machine is staged
constexpr const char* kPlanDefault =
    "state/tembra/machine.json";  // the default machine, XDG_STATE_HOME=state

// The first argument: the data file, one that does not exist, a folder, the machine's own files,
// an option in its place, nothing; the data file and the machine's files by other names (links,
// paths through the folder), a dangling link, a file in the folder and one in no folder; what a
// capture cannot write: a FIFO with no reader, a socket, a full device.
const char* const kPlanFileNames[] = {kPlanData,
                                      "missing.dat",
                                      "dir",
                                      kPlanMachine,
                                      kPlanLock,
                                      "/Capture",
                                      "-u",
                                      "",
                                      "./machine.json",
                                      "dir/../machine.json",
                                      "dir/../machine.json.lock",
                                      kPlanMachineLink,
                                      kPlanMachineHardLink,
                                      "link.dat",
                                      "dangling.dat",
                                      "dir/../d.dat",
                                      "dir/x.dat",
                                      "nodir/x.dat",
                                      kPlanStaged,
                                      kPlanDefault,
                                      "fifo.dat",
                                      "sock.dat",
                                      "full.dat"};
// The other arguments: tembra's options in several spellings, and values for /pap and /newpap.
const char* const kPlanWords[] = {"/c",      "/C",        "/Capture",
                                  "-c",      "/u",        "/U",
                                  "-u",      "/q",        "-Q",
                                  "/n",      "/Noreboot", "-nor",
                                  "/ski",    "-s",        "/man",
                                  "/M",      "/pap",      "/PAP",
                                  "/papers", "/newpap",   "/NEWPAP",
                                  "/newpa",  "/BootSeq",  "/",
                                  "-",       "101112",    "101113",
                                  "1e1f20",  "2c2d",      "10",
                                  "00",      "f0",        "1011121314151617",
                                  "zz",      "",          kPlanData};

// A word of the input's own, up to 23 bytes and no NUL; a file name stays in the current folder.
std::string own_word(InputBytes& in, bool file_name) {
  const auto bytes = in.take(in.byte() % 24);
  std::string w(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '\0') w[i] = '\x01';
    if (file_name && i > 0 && w[i] == '/') w[i] = '_';  // a leading '/' makes it an option
  }
  return w;
}

// The machine of an input, and how the work folder around its file is laid out.
struct PlanMachine {
  Json doc;
  // Bit 0: the run is given a link to the machine file; 1: its lock exists; 2: the machine file is
  // named relative to the current folder; 3: the machine is the default one, its file not made yet
  // (the built-in profile; the variants and changes are not used); 4: a stale staged save of the
  // machine file lies beside it.
  unsigned setup = 0;
};

// None when what the input describes is not a valid machine file (the machine file target's
// ground).
std::optional<PlanMachine> plan_machine(InputBytes& in) {
  try {
    Json doc = firmware::sim::default_machine();
    const auto& variants = testkit::machine_variants();
    const unsigned mask = in.word();
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if ((mask >> i & 1) != 0) doc = testkit::vary(doc, variants[i]);
    }
    const unsigned flags = in.byte();
    MachineState st = firmware::sim::parse_machine(doc);
    if ((flags & 0x01) != 0) {
      for (unsigned n = in.byte() % 32; n > 0; --n) {
        const std::uint8_t at = in.byte();
        st.cmos[at] = in.byte();
      }
      doc["cmos"] = hex(st.cmos);
    }
    if ((flags & 0x02) != 0) {
      for (std::uint8_t& b : st.boot_sequence) b = in.byte();
      doc["firmware"]["boot_sequence"] = hex(st.boot_sequence);
    }
    if ((flags & 0x04) != 0) doc["chipset_1031"] = in.byte();
    if ((flags & 0x08) != 0) {
      doc["memory_kb"] = 128 + 2 * unsigned{in.byte()};
      doc["ebda_kb"] = in.byte() % 4;
    }
    if ((flags & 0x10) != 0) doc["firmware"]["change_status"] = in.word();
    if ((flags & 0x20) != 0) {
      Bytes eeprom = st.eeprom;
      if (const unsigned size = in.byte(); size != 0) eeprom.resize(4 * size, 0xFF);
      for (unsigned n = in.byte() % 16; n > 0; --n) {
        const std::size_t at = in.word() % eeprom.size();
        eeprom[at] = in.byte();
      }
      doc["eeprom"] = hex(eeprom);
    }
    if ((flags & 0x40) != 0 && doc["rom"]["vpd"].is_object()) {
      static constexpr std::string_view kLetters = "2CcD015X\x01 ";
      std::string level;
      for (unsigned n = in.byte() % 10; n > 0; --n) level += kLetters[in.byte() % kLetters.size()];
      doc["rom"]["vpd"]["build_level"] = level;
    }
    const unsigned setup = (flags & 0x80) != 0 ? in.byte() : 0;
    static_cast<void>(firmware::sim::parse_machine(doc));
    return PlanMachine{doc, setup};
  } catch (const MachineFileError&) {
    return std::nullopt;
  }
}

std::vector<std::string> plan_arguments(InputBytes& in) {
  std::vector<std::string> args;
  for (unsigned count = in.byte() % 8, i = 0; i < count; ++i) {
    const bool first = i == 0;
    const std::size_t choices = first ? std::size(kPlanFileNames) : std::size(kPlanWords);
    const std::size_t pick = in.byte() % (choices + 1);
    if (pick == choices) {
      args.push_back(own_word(in, first));
    } else {
      args.emplace_back(first ? kPlanFileNames[pick] : kPlanWords[pick]);
    }
  }
  return args;
}

// A capture of another desktop (update_machine(): other CMOS bytes and boot sequence), made once
// by the program itself.
const Bytes& plan_capture() {
  static const Bytes file = [] {
    SimMachine machine(update_machine());
    const WorkDir dir;
    const fs::path path = dir.path() / "c.dat";
    const Run r = run_program(machine, {program_name_of(path), "/c"});
    const auto bytes = read_bytes(path);
    if (r.code != 0 || !bytes) {
      std::fprintf(stderr, "tembra fuzz: the capture for fuzz_plan failed: %s\n", r.console.c_str());
      std::abort();
    }
    return *bytes;
  }();
  return file;
}

// The data file of an input: the capture, the capture changed (bytes, the image checksum made to
// fit again, cut short), the rest of the input, or none.
std::optional<Bytes> plan_data_file(InputBytes& in) {
  switch (in.byte() % 4) {
    case 0:
      return plan_capture();
    case 1: {
      Bytes f = plan_capture();
      for (unsigned n = in.byte() % 16; n > 0; --n) {
        const std::size_t at = in.word() % f.size();
        f[at] = in.byte();
      }
      const unsigned how = in.byte();
      if ((how & 1) != 0) {
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < 276; ++i) sum = static_cast<std::uint8_t>(sum + f[i]);
        f[276] = sum;
      }
      if ((how & 2) != 0) f.resize(in.word() % (f.size() + 1));
      return f;
    }
    case 2: {
      const auto rest = in.rest();
      return Bytes(rest.begin(), rest.end());
    }
    default:
      return std::nullopt;
  }
}

// The current folder changed for a scope.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

// What a folder holds, its folders' entries too: each entry by its path from there, a file with its
// bytes, a link with where it points.
// A socket bound at `path`, which stays once the socket is closed.
void make_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static_cast<void>(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
  ::close(fd);
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[name] = "(link to " + fs::read_symlink(e.path()).string() + ")";
    } else if (e.is_directory()) {
      out[name] = "(folder)";
    } else if (e.is_regular_file()) {
      out[name] = "file " + hex(read_bytes(e.path()).value_or(Bytes{}));
    } else {
      out[name] = "(other)";
    }
  }
  return out;
}

std::string differing_names(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
  std::set<std::string> names;
  for (const auto& [name, what] : a) {
    if (const auto it = b.find(name); it == b.end() || it->second != what) names.insert(name);
  }
  for (const auto& [name, what] : b) {
    if (!a.contains(name)) names.insert(name);
  }
  std::string out;
  for (const std::string& n : names) out += " \"" + support::printable(n) + "\"";
  return out;
}

// A machine's state as text, one field a line: all that a machine file holds but its trace and
// history.
std::string state_text(const MachineState& st) {
  std::string t = "rom_fill " + std::to_string(st.rom_fill) + "\nvpd ";
  t += st.vpd ? std::to_string(st.vpd->offset) + " " + std::to_string(st.vpd->length) + " " +
                    support::printable(st.vpd->build_level)
              : std::string("none");
  t += "\npatches";
  for (const auto& p : st.patches) t += " " + std::to_string(p.offset) + ":" + hex(p.bytes);
  t += "\nmemory_kb " + std::to_string(st.memory_kb) + "\nebda_kb " + std::to_string(st.ebda_kb);
  t += "\nbda " + hex(st.bda) + "\nebda " + hex(st.ebda) + "\ncmos " + hex(st.cmos);
  t += "\neeprom " + hex(st.eeprom);
  const Services& sv = st.services;
  t += "\nservices " + std::to_string(sv.cmos) + std::to_string(sv.eeprom) + std::to_string(sv.vpd) +
       std::to_string(sv.ebda) + std::to_string(sv.smi);
  t += "\nboot_sequence " + hex(st.boot_sequence);
  t += "\nenhanced_security " + std::to_string(st.enhanced_security);
  t += "\nchange_status " + (st.change_status ? std::to_string(*st.change_status) : std::string("null"));
  t += "\nchipset_1031 " + std::to_string(st.chipset_1031) + "\nresets " + std::to_string(st.resets) + "\n";
  return t;
}

// The first line in which two texts differ, from both.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t start = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  const auto line = [start](const std::string& s) {
    const std::size_t end = s.find('\n', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  return "\"" + support::printable(line(a), 600) + "\" against \"" + support::printable(line(b), 600) + "\"";
}

}  // namespace

std::string update_entry(std::span<const std::uint8_t> data, std::string* record) {
  keep_reports_on_stderr();
  const WorkDir dir;
  const fs::path file = dir.path() / "u.dat";
  write_bytes(file, data);
  const std::string name = program_name_of(file);
  const std::string level = default_state().vpd->build_level;

  for (const UpdateCommand& cmd : kUpdateCommands) {
    std::string context = "update";
    for (const auto& o : cmd.options) context += " " + o;
    Check check;

    SimMachine machine(update_machine());
    const MachineState before = machine.state();
    std::vector<std::string> args{name};
    args.insert(args.end(), cmd.options.begin(), cmd.options.end());
    const Run r = run_program(machine, args);
    const MachineState& after = machine.state();
    if (record != nullptr) add_record(record, r, machine_text(machine, after));

    const Reading want = read_data_file(data, level, cmd.level_option);
    const int code = exit_code_of(want.verdict);
    check(r.code == code, "exit code " + std::to_string(r.code) + ", expected " + std::to_string(code));
    const std::string text = cmd.quiet ? std::string() : console_of(want.verdict, name);
    check(r.console == text, "console text \"" + r.console + "\", expected \"" + text + "\"");
    check(r.err.empty(), "standard error \"" + r.err + "\"");
    check(read_bytes(file) == Bytes(data.begin(), data.end()), "the data file was changed");
    check(after.eeprom == before.eeprom, "the EEPROM changed");

    if (want.verdict == Verdict::sound) {
      const auto cmos = cmos_after_update(before.cmos, want.image, cmd.skip);
      check(after.cmos == cmos, "CMOS " + hex(after.cmos) + " differs from the image's " + hex(cmos));
      check(same_boot_sequence(after, want.image), "the boot sequence is not the image's");
      check(after.resets == before.resets + (cmd.reboot ? 1 : 0), "restarts " + std::to_string(after.resets));
      check(after.chipset_1031 == (before.chipset_1031 | kChipsetBit), "chipset bit 6 not set again");
    } else {
      check(after.cmos == before.cmos, "a rejected file changed the CMOS to " + hex(after.cmos));
      check(after.boot_sequence == before.boot_sequence, "a rejected file changed the boot sequence");
      check(after.resets == before.resets, "a rejected file restarted the machine");
      check(after.chipset_1031 == (before.chipset_1031 & ~kChipsetBit), "chipset bit 6 not left clear");
    }
    if (check.failed()) return check.result(context);
  }
  return "";
}

std::string machine_file_entry(std::span<const std::uint8_t> data, std::string* record) {
  keep_reports_on_stderr();
  const WorkDir dir;
  const fs::path machine_file = dir.path() / "machine.json";
  const fs::path data_file = dir.path() / "c.dat";
  write_bytes(machine_file, data);

  // What the loader is to make of the file: JSON (no NUL byte, which the JSON reader would take
  // for the end; numbers within a double's range), nested at most 256 arrays and objects deep,
  // then the field checks.
  std::optional<Json> before_doc;
  std::optional<MachineState> before;
  try {
    const std::string text(data.begin(), data.end());
    Json doc = Json::parse(text);
    if (text.find('\0') == std::string::npos && nesting(text) <= 256) {
      before = firmware::sim::parse_machine(doc);
      before_doc = std::move(doc);
    }
  } catch (const Json::exception&) {
  } catch (const MachineFileError&) {
  }

  Check check;
  Run r;
  {
    SimMachine machine(firmware::sim::MachineChoice{machine_file, false, {}});
    r = run_program(machine, {program_name_of(data_file), "/c"});
  }
  const auto saved = read_bytes(machine_file);
  if (record != nullptr) add_record(record, r, saved ? std::string(saved->begin(), saved->end()) : "(none)");
  const std::set<std::string> files = dir.entries();

  if (!before) {
    check(r.code == 2, "exit code " + std::to_string(r.code) + " for a bad machine file, expected 2");
    const std::string head = "tembra: machine file " + machine_file.string() + ": ";
    check(r.err.starts_with(head) && r.err.size() > head.size() + 1 && r.err.ends_with("\n") &&
              std::count(r.err.begin(), r.err.end(), '\n') == 1,
          "standard error \"" + r.err + "\" is not one line naming the file");
    check(r.console.empty(), "console text \"" + r.console + "\" for a bad machine file");
    check(saved == Bytes(data.begin(), data.end()), "a bad machine file was changed");
    check(files == std::set<std::string>{"machine.json", "machine.json.lock"}, "files left in the folder");
    return check.result("capture on a bad machine file");
  }

  check(r.code == 0 || r.code == 2 || r.code == 9, "exit code " + std::to_string(r.code));
  check(r.err.empty(), "standard error \"" + r.err + "\"");
  std::set<std::string> want_files{"machine.json", "machine.json.lock"};
  if (r.code == 0) want_files.insert("c.dat");
  check(files == want_files, "unexpected files in the folder");
  if (check.failed()) return check.result("capture");

  // The saved machine file loads again and holds the lasting state as it was.
  Json after_doc;
  MachineState after;
  try {
    after_doc = Json::parse(std::string(saved->begin(), saved->end()));
    after = firmware::sim::parse_machine(after_doc);
  } catch (const std::exception& e) {
    return std::string("capture: the saved machine file does not load: ") + e.what();
  }
  check(after.cmos == before->cmos, "the CMOS changed");
  check(after.eeprom == before->eeprom, "the EEPROM changed");
  check(after.boot_sequence == before->boot_sequence, "the boot sequence changed");
  check(after.resets == before->resets, "the restart count changed");
  const std::uint8_t chipset = (before->chipset_1031 & ~kChipsetBit) | (r.code == 0 ? kChipsetBit : 0);
  check(after.chipset_1031 == chipset, "chipset byte " + std::to_string(after.chipset_1031));
  check(after_doc.contains("trace") && after_doc["trace"].is_array() && !after_doc["trace"].empty(),
        "no trace saved");
  static const std::set<std::string> kLasting{"cmos",   "eeprom", "chipset_1031",
                                              "resets", "trace",  "firmware"};
  for (const auto& [key, value] : before_doc->items()) {
    if (kLasting.contains(key)) continue;
    check(after_doc.contains(key) && after_doc[key] == value, "field \"" + key + "\" was not kept as it was");
  }
  if (const auto f = before_doc->find("firmware"); f != before_doc->end()) {
    for (const auto& [key, value] : f->items()) {
      if (key == "boot_sequence") continue;
      check(after_doc["firmware"].contains(key) && after_doc["firmware"][key] == value,
            "field \"firmware." + key + "\" was not kept as it was");
    }
  }
  if (check.failed() || r.code != 0) return check.result("capture");

  // The capture's data file is sound, and an update with it on the same machine succeeds.
  const Bytes captured = read_bytes(data_file).value_or(Bytes{});
  if (const std::string fault = capture_file_fault(captured); !fault.empty()) {
    return "capture: data file " + fault + ": " + hex(captured);
  }
  SimMachine machine(after_doc);
  const MachineState st = machine.state();
  const Run u = run_program(machine, {program_name_of(data_file), "/u", "/n"});
  if (record != nullptr) add_record(record, u, machine_text(machine, machine.state()));
  const bool refused = st.change_status && (*st.change_status & kRefused) != 0;
  check(u.code == (refused ? 8 : 0), "update exit code " + std::to_string(u.code) + ": " + u.console);
  const auto image = std::span<const std::uint8_t, layout::kImageSize>(captured.data(), layout::kImageSize);
  const auto cmos = refused ? st.cmos : cmos_after_update(st.cmos, image, false);
  check(machine.state().cmos == cmos, "the update left CMOS " + hex(machine.state().cmos));
  return check.result("update after the capture");
}

std::string json_entry(std::span<const std::uint8_t> data, std::string* record) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.find('\0') != std::string_view::npos) return "";  // refused before any JSON is read
  constexpr std::size_t kDeepest = firmware::sim::detail::kMaxNesting;

  // The reference: the library's parser as it is, its message without the exception's prefix.
  std::optional<Json> want;
  std::string want_fault;
  try {
    want = Json::parse(text);
  } catch (const Json::exception& e) {
    want_fault = "not valid JSON: " + firmware::sim::detail::syntax_message(e.what());
  }
  const bool too_deep = want && nesting(text) > kDeepest;
  if (too_deep) want_fault = "nested more than 256 arrays and objects deep";

  Check check;
  // The trace's events handed over as read: each the same value as the reference's.
  {
    std::vector<std::string> events;  // each one's compact text
    const firmware::sim::EachTraceEvent each = [&events](std::size_t, const firmware::sim::TraceEvent& e) {
      rapidjson::StringBuffer compact;
      rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
      e.Accept(writer);
      events.emplace_back(compact.GetString(), compact.GetSize());
    };
    firmware::sim::detail::TraceSeen seen{.each = &each};
    bool read = false;
    try {
      std::string copy(text);
      static_cast<void>(firmware::sim::detail::parse_text(
          copy, [&text] { return std::string(text); }, false, nullptr, firmware::sim::detail::kWholeHistory,
          &seen));
      read = true;
    } catch (const MachineFileError&) {
    }
    // A trace given again stands for the one before: its events are the last ones handed over.
    if (events.size() > seen.events)
      events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(seen.events));
    check(read == (want && !too_deep),
          std::string("the reader ") + (read ? "accepted" : "refused") + " the text");
    if (read && want->is_object()) {
      const Json* trace = nullptr;
      if (const auto t = want->find("trace"); t != want->end() && t->is_array()) trace = &*t;
      check(seen.events == (trace != nullptr ? trace->size() : 0), "the trace's events were not all read");
      for (std::size_t k = 0; trace != nullptr && k < events.size() && k < trace->size(); ++k)
        check(Json::parse(events[k]) == (*trace)[k],
              "trace event " + std::to_string(k) + " read as " + std::string(events[k]));
    }
  }
  for (const bool keep_trace : {true, false}) {
    std::optional<Json> got;
    std::string got_fault;
    try {
      got = firmware::sim::detail::parse_document(text, keep_trace);
    } catch (const MachineFileError& e) {
      got_fault = e.what();
    }
    const std::string how = keep_trace ? "whole" : "without the trace";
    if (record != nullptr) *record += how + ": " + (got ? got->dump() : got_fault) + "\n";
    if (!want || too_deep) {
      // A fault past the nesting limit may be found first by either reader.
      check(!got && (got_fault == want_fault || too_deep || got_fault.starts_with("nested")),
            "read " + how + ": \"" + got_fault + "\", expected \"" + want_fault + "\"");
      continue;
    }
    Json expected = *want;
    if (!keep_trace && expected.is_object()) {
      if (const auto t = expected.find("trace"); t != expected.end() && t->is_array()) *t = Json::array();
    }
    check(got && *got == expected, "read " + how + ": " + (got ? got->dump() : got_fault));
    // Same keys in the same order (equality of ordered objects does not look at the order).
    check(got && got->dump() == expected.dump(), "read " + how + ": the order of keys differs");
  }
  // The machine's memories read as bytes: the same text again once saved.
  if (want && !too_deep) {
    using firmware::sim::detail::format_document;
    Json expected = *want;
    if (expected.is_object()) {
      if (const auto t = expected.find("trace"); t != expected.end() && t->is_array()) *t = Json::array();
    }
    std::string saved;
    try {
      firmware::sim::MemoryBytes memories;
      const Json doc = firmware::sim::detail::parse_document(text, false, &memories);
      saved = format_document(doc, memories.places, firmware::sim::detail::memories_of(memories));
    } catch (const MachineFileError& e) {
      saved = e.what();
    }
    check(saved == format_document(expected), "read with the memories as bytes: " + saved);
  }
  return check.result("json");
}

std::string plan_entry(std::span<const std::uint8_t> data, std::string* record) {
  keep_reports_on_stderr();
  InputBytes in(data);
  const std::optional<PlanMachine> machine = plan_machine(in);
  if (!machine) return "";
  const std::vector<std::string> args = plan_arguments(in);
  const std::optional<Bytes> file = plan_data_file(in);

  std::string context = "plan: tembra";
  for (const std::string& a : args) context += " \"" + support::printable(a) + "\"";

  // The work folder: the machine file (the run is given it, or a link to it) and its lock when
  // the setup says so, links to both data file and machine file, a dangling link, a folder.
  const Json& machine_doc = machine->doc;
  const unsigned setup = machine->setup;
  const bool default_machine = (setup & 8) != 0;
  const WorkDir dir;
  const InFolder here(dir.path());
  const std::string text = machine_doc.dump(2) + "\n";
  if (!default_machine) write_bytes(dir.path() / kPlanMachine, Bytes(text.begin(), text.end()));
  if ((setup & 2) != 0 && !default_machine) write_bytes(dir.path() / kPlanLock, Bytes{});
  if (const unsigned lock = setup >> 5 & 3; lock != 0 && !default_machine) {
    fs::remove(dir.path() / kPlanLock);
    if (lock == 1) fs::create_directory(dir.path() / kPlanLock);
    if (lock == 2) ::mkfifo((dir.path() / kPlanLock).c_str(), 0600);
    if (lock == 3) fs::create_symlink("nowhere.lock", dir.path() / kPlanLock);
  }
  ::mkfifo((dir.path() / "fifo.dat").c_str(), 0600);
  make_socket(dir.path() / "sock.dat");
  fs::create_symlink("/dev/full", dir.path() / "full.dat");
  if ((setup & 16) != 0) write_bytes(dir.path() / kPlanStaged, Bytes(text.begin(), text.end()));
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink(kPlanMachine, dir.path() / kPlanMachineLink);
  if (!default_machine) fs::create_hard_link(dir.path() / kPlanMachine, dir.path() / kPlanMachineHardLink);
  fs::create_symlink(kPlanData, dir.path() / "link.dat");
  fs::create_symlink("nowhere.dat", dir.path() / "dangling.dat");
  if (file) write_bytes(dir.path() / kPlanData, *file);
  const fs::path machine_name = (setup & 1) != 0 ? kPlanMachineLink : kPlanMachine;
  const fs::path machine_file = default_machine    ? dir.path() / kPlanDefault
                                : (setup & 4) != 0 ? machine_name
                                                   : dir.path() / machine_name;
  const auto before = snapshot(dir.path());

  // The rehearsal, as plan makes it: the machine file read as the tool reads it.
  Check check;
  tool::Rehearsal plan;
  try {
    MachineState loaded;
    if (default_machine) {
      loaded = firmware::sim::parse_machine(firmware::sim::default_machine());
    } else {
      loaded = firmware::sim::read_machine_file(machine_file).state;
    }
    plan = tool::rehearse(loaded, args, machine_file);
  } catch (const std::exception& e) {
    return context + ": the rehearsal failed: " + e.what();
  }
  const auto rehearsed = snapshot(dir.path());
  check(rehearsed == before, "the rehearsal changed" + differing_names(before, rehearsed));

  // The real run, as main() makes it, on the machine file itself.
  Run real;
  {
    OutputCapture out(STDOUT_FILENO), err(STDERR_FILENO);
    {
      SimMachine sim(firmware::sim::MachineChoice{machine_file, default_machine, {}});
      sim.set_keyboard([] { return '\r'; });
      sim.set_arguments(args);
      std::vector<std::string> strings{"tembra"};
      strings.insert(strings.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& w : strings) argv.push_back(w.data());
      argv.push_back(nullptr);
      const int code = entry::run_tembra(sim, static_cast<int>(strings.size()), argv.data(), sim.console());
      real.code = sim.finish(code);
    }
    real.err = err.finish();
    real.console = out.finish();
  }

  MachineState saved;
  try {
    std::error_code ec;
    saved = default_machine && !fs::exists(machine_file, ec)
                ? firmware::sim::parse_machine(firmware::sim::default_machine())
                : firmware::sim::read_machine_file(machine_file).state;
  } catch (const std::exception& e) {
    return context + ": the real run left a machine file that does not load: " + e.what();
  }
  const std::string want_state = state_text(saved), got_state = state_text(plan.after);
  if (record != nullptr) {
    *record += context + "\nexit " + std::to_string(real.code) + "\n--- stdout\n" + real.console +
               "\n--- stderr\n" + real.err + "\n--- machine\n" + want_state +
               (plan.capture ? "--- capture\n" + hex(*plan.capture) + "\n" : std::string());
  }

  check(plan.exit_code == real.code,
        "exit code " + std::to_string(plan.exit_code) + ", the real run's " + std::to_string(real.code));
  check(plan.output == real.console, "standard output " + first_difference(plan.output, real.console));
  check(plan.errors == real.err, "standard error " + first_difference(plan.errors, real.err));
  check(got_state == want_state, "machine state " + first_difference(got_state, want_state));

  // The real run wrote no file but the capture that the rehearsal holds.
  // (The machine file's content under its other name is the save's business.)
  auto expected = before, written = snapshot(dir.path());
  // The machine's own files are the save's business: a stale staged save beside it is removed by
  // the run that reaches it, and the default machine's file and folders are made by the first.
  // Beside the default machine the other names are plain files.
  const std::vector<std::string> own =
      default_machine ? std::vector<std::string>{"state", "state/tembra", kPlanDefault,
                                                 std::string(kPlanDefault) + ".lock"}
                      : std::vector<std::string>{kPlanMachine, kPlanLock, kPlanMachineHardLink, kPlanStaged};
  for (const std::string& name : own) {
    expected.erase(name);
    written.erase(name);
  }
  if (plan.capture && !args.empty()) {
    // A capture through a link goes where the link points.
    fs::path target = args.front();
    std::error_code ec;
    if (fs::is_symlink(target, ec)) target = target.parent_path() / fs::read_symlink(target, ec);
    const std::string name = target.lexically_normal().string();
    check(std::find(own.begin(), own.end(), name) == own.end(), "a capture onto the machine's own " + name);
    expected[name] = "file " + hex(*plan.capture);
  }
  check(written == expected, "the files differ from the rehearsal's:" + differing_names(expected, written));
  return check.result(context);
}

namespace {

// The first arguments that name the same file, or none, for both builds: 8.3 names in the case
// the file has, a folder, a path through it, a missing folder, an option in its place.
const char* const kDosFileNames[] = {"d.dat",       "missing.dat", "dir", "dir/x.dat",
                                     "nodir/x.dat", "/Capture",    "-u"};

const Bytes& dos_com() {
  static const Bytes com = [] {
    const auto bytes = read_bytes(TEMBRA_DOS_COM);
    if (!bytes) {
      std::fprintf(stderr, "tembra fuzz: %s is not built\n", TEMBRA_DOS_COM);
      std::abort();
    }
    return *bytes;
  }();
  return com;
}

struct BuildRun {
  Run run;
  std::string fault;  // the runner stopped the DOS build
  std::map<std::string, std::string> files;
  std::string machine;
};

// One build's run in `dir`, which holds the machine file and the input's files.
BuildRun run_build(bool dos, const fs::path& dir, const std::vector<std::string>& args) {
  const InFolder here(dir);
  BuildRun b;
  {
    OutputCapture out(STDOUT_FILENO), err(STDERR_FILENO);
    {
      SimMachine sim(firmware::sim::MachineChoice{dir / kPlanMachine, false, {}});
      sim.set_keyboard([] { return '\r'; });
      sim.set_arguments(args);
      if (dos) {
        const comrun::ComRun r = comrun::run_com(sim, dos_com(), args, sim.console());
        b.fault = r.fault;
        b.run.code = r.fault.empty() ? sim.finish(r.exit_code) : r.exit_code;
      } else {
        std::vector<std::string> strings{"tembra"};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : strings) argv.push_back(w.data());
        argv.push_back(nullptr);
        b.run.code =
            sim.finish(entry::run_tembra(sim, static_cast<int>(strings.size()), argv.data(), sim.console()));
      }
    }
    b.run.err = err.finish();
    b.run.console = out.finish();
  }
  if (dos) {  // DOS text as the Linux build writes it
    for (std::string* text : {&b.run.err, &b.run.console}) {
      std::string lf;
      for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != '\r' || i + 1 == text->size() || (*text)[i + 1] != '\n') lf += (*text)[i];
      }
      *text = lf;
    }
  }
  b.files = snapshot(dir);
  const auto machine = b.files.find(kPlanMachine);
  if (machine != b.files.end()) {
    b.machine = machine->second;
    b.files.erase(machine);
  }
  b.files.erase(kPlanLock);
  return b;
}

}  // namespace

std::string dos_entry(std::span<const std::uint8_t> data, std::string* record) {
  keep_reports_on_stderr();
  ::setenv("SOURCE_DATE_EPOCH", "1798617600", 0);  // the history's time the same for both runs
  InputBytes in(data);
  const std::optional<PlanMachine> machine = plan_machine(in);
  if (!machine) return "";
  std::vector<std::string> args;
  for (unsigned count = in.byte() % 8, i = 0; i < count; ++i) {
    const std::size_t choices = i == 0 ? std::size(kDosFileNames) : std::size(kPlanWords);
    const std::size_t pick = in.byte() % (choices + 1);
    if (pick == choices) {
      args.push_back(own_word(in, i == 0));
    } else {
      args.emplace_back(i == 0 ? kDosFileNames[pick] : kPlanWords[pick]);
    }
  }
  // A DOS command line carries no empty argument and none with a blank.
  for (const std::string& a : args) {
    if (a.empty() || a.find_first_of(" \t\r\n") != std::string::npos) return "";
  }
  // A first argument of the input's own is a file name only where both builds read it alike.
  if (!args.empty() && std::find(std::begin(kDosFileNames), std::end(kDosFileNames), args.front()) ==
                           std::end(kDosFileNames)) {
    const std::string& a = args.front();
    if (!a.starts_with("/") && !a.starts_with("-")) return "";
  }
  const std::optional<Bytes> file = plan_data_file(in);

  std::string context = "dos: tembra";
  for (const std::string& a : args) context += " \"" + support::printable(a) + "\"";

  const WorkDir work;
  const std::string text = machine->doc.dump(2) + "\n";
  BuildRun runs[2];
  for (const bool dos : {false, true}) {
    const fs::path dir = work.path() / (dos ? "dos" : "linux");
    fs::create_directories(dir / "dir");
    write_bytes(dir / kPlanMachine, Bytes(text.begin(), text.end()));
    if (file) write_bytes(dir / kPlanData, *file);
    runs[dos] = run_build(dos, dir, args);
  }
  const BuildRun &linux_run = runs[0], &dos_run = runs[1];
  if (record != nullptr) {
    *record += context + "\nexit " + std::to_string(linux_run.run.code) + "\n--- stdout\n" +
               linux_run.run.console + "\n--- stderr\n" + linux_run.run.err + "\n--- machine\n" +
               linux_run.machine + "\n";
  }
  Check check;
  check(dos_run.fault.empty(), "the runner stopped the DOS build: " + dos_run.fault);
  check(dos_run.run.code == linux_run.run.code, "exit code " + std::to_string(dos_run.run.code) +
                                                    ", the Linux build's " +
                                                    std::to_string(linux_run.run.code));
  check(dos_run.run.console == linux_run.run.console,
        "standard output " + first_difference(dos_run.run.console, linux_run.run.console));
  check(dos_run.run.err == linux_run.run.err,
        "standard error " + first_difference(dos_run.run.err, linux_run.run.err));
  check(dos_run.files == linux_run.files,
        "the files differ:" + differing_names(linux_run.files, dos_run.files));
  check(dos_run.machine == linux_run.machine,
        "the machine file " + first_difference(dos_run.machine, linux_run.machine));
  return check.result(context);
}

}  // namespace fuzz
