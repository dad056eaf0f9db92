// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated desktop at run time: the machine file opened under its lock, the address space
// built from it, the BIOS and DOS services, the ports, the security firmware's port, the console
// and the trace; at the end the lasting state saved crash-safely.
//
// Address space (physical = segment * 16 + offset):
//   00000h  interrupt table           00400h  BIOS data area (286 bytes shown to the program)
//   10000h  the program's data image, one 64 KiB segment (records handed to the firmware by
//           address therefore lie above FFFFh)
//   20000h  the DOS memory arena, up to the EBDA
//   memory_kb * 1024  the EBDA (its first byte is its size in KiB)
//   F0000h  the system ROM segment, with the VPD structure and any patches
#include "firmware/sim/sim_machine.h"

#include <signal.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "firmware/contract.h"
#include "firmware/pc_cmos.h"
#include "firmware/sim/history.h"
#include "firmware/sim/security_firmware.h"
#include "firmware/sim/trace_text.h"
#include "support/files.h"

namespace firmware::sim {
namespace {

// Size of the simulated address space: 1 MiB and the high memory area above it, so that every far
// address plus 64 KiB lies inside.
constexpr std::size_t kAddressSpace = 0x120000;

constexpr std::uint16_t kArenaSegment = 0x2000;
constexpr std::uint32_t kRomBase = 0xF0000;
constexpr std::uint32_t kBdaBase = 0x400;

// The DOS memory arena: blocks of paragraphs, first fit.
class Arena {
 public:
  void reset(std::uint16_t first, std::uint16_t end) {
    first_ = first;
    end_ = end > first ? end : first;
    blocks_.clear();
  }
  // The segment of a new block, or 0 with the largest free block's size.
  std::uint16_t allocate(std::uint16_t paragraphs, std::uint16_t& largest) {
    largest = 0;
    std::uint32_t at = first_;
    for (auto it = blocks_.begin();; ++it) {
      const std::uint32_t next = it == blocks_.end() ? end_ : it->first;
      const std::uint32_t room = next - at;
      if (paragraphs > 0 && room >= paragraphs) {
        blocks_.insert(it, {static_cast<std::uint16_t>(at), paragraphs});
        return static_cast<std::uint16_t>(at);
      }
      largest = static_cast<std::uint16_t>(std::max<std::uint32_t>(largest, room));
      if (it == blocks_.end()) return 0;
      at = std::uint32_t{it->first} + it->second;
    }
  }
  bool release(std::uint16_t segment) {
    const auto it =
        std::find_if(blocks_.begin(), blocks_.end(), [&](const auto& b) { return b.first == segment; });
    if (it == blocks_.end()) return false;
    blocks_.erase(it);
    return true;
  }

 private:
  std::uint16_t first_ = 0, end_ = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> blocks_;  // segment, paragraphs; in order
};

// The terminal's mode while a key is awaited without echo, for the signal handler to put back.
termios g_key_wait_saved{};
volatile std::sig_atomic_t g_key_wait_raw = 0;

// The ROM's VPD record and patches, over its fill.
void place_rom_records(const MachineState& st, std::span<std::uint8_t, 0x10000> rom);

// The signals a key wait takes over: those that end the run, and the stop.
constexpr int kKeyWaitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};

// A signal that ends the run during a key wait: the terminal gets its mode back, then the signal
// takes its default course (the handler was reset on entry, and the signal, blocked until the
// handler returns, is delivered again at once). The machine file is saved only at the end of a
// run, so it stays as it was.
extern "C" void key_wait_interrupted(int sig) {
  if (g_key_wait_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_key_wait_saved);
  ::raise(sig);
}

// The terminal's mode without echo or line editing, one key at a time.
termios key_mode(termios mode) {
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

// A stop (Ctrl-Z) during a key wait, as a shell's full-screen programs take it: the terminal gets
// its mode back and the process stops as the signal's default action stops it; once continued, the
// mode it finds is the one to put back later, and the key mode is entered again.
extern "C" void key_wait_stopped(int) {
  const int saved_errno = errno;
  if (g_key_wait_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_key_wait_saved);
  struct sigaction default_action {
  }, ours{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGTSTP, &default_action, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::raise(SIGTSTP);  // pending while this handler runs; taken, and the process stops, once unblocked
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  // Continued.
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  termios now{};
  if (g_key_wait_raw && ::tcgetattr(STDIN_FILENO, &now) == 0) {
    g_key_wait_saved = now;
    const termios keys = key_mode(now);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  }
  errno = saved_errno;
}

// One key from the terminal without echo, or one byte of standard input.
int console_key() {
  unsigned char c = 0;
  termios saved{};
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction previous[std::size(kKeyWaitSignals)] = {};
  if (tty) {
    g_key_wait_saved = saved;
    struct sigaction on_signal {};
    on_signal.sa_handler = key_wait_interrupted;
    on_signal.sa_flags = SA_RESETHAND;
    sigemptyset(&on_signal.sa_mask);
    struct sigaction on_stop {};
    on_stop.sa_handler = key_wait_stopped;
    sigemptyset(&on_stop.sa_mask);
    for (std::size_t k = 0; k < std::size(kKeyWaitSignals); ++k) {
      const int sig = kKeyWaitSignals[k];
      ::sigaction(sig, nullptr, &previous[k]);
      // A signal that was ignored (a run under nohup) stays ignored.
      if (previous[k].sa_handler != SIG_IGN)
        ::sigaction(sig, sig == SIGTSTP ? &on_stop : &on_signal, nullptr);
    }
    const termios keys = key_mode(saved);
    g_key_wait_raw = 1;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  }
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (tty) {
    // The mode found at the start, or after a stop, the one the terminal had once continued.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_BLOCK, &stop, &before);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_key_wait_saved);
    g_key_wait_raw = 0;
    for (std::size_t k = 0; k < std::size(kKeyWaitSignals); ++k) {
      if (previous[k].sa_handler != SIG_IGN) ::sigaction(kKeyWaitSignals[k], &previous[k], nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  return n == 1 ? c : -1;  // the end of input counts as a key
}

}  // namespace

struct SimMachine::Impl {
  // The machine file's session; null for a machine held in memory.
  std::unique_ptr<MachineSession> session;
  // For a copy of a machine file held in memory: that file's own files.
  OwnFiles copied_from;
  bool opened = false;

  Json doc;             // every field but the memories at `places`
  MemoryPlaces places;  // where the memories that `st` holds stand among the fields
  MachineState st;
  // The address space, mapped zeroed from the system: the pages a run never touches cost nothing.
  // (Not from the heap: once a large block has been freed, the heap hands out the next one from its
  // own pages and clears every byte.)
  struct Release {
    void operator()(std::uint8_t* p) const { ::munmap(p, kAddressSpace); }
  };
  std::unique_ptr<std::uint8_t, Release> mem_block;
  std::span<std::uint8_t> mem;
  detail::TraceText trace;
  std::vector<std::string> trace_lines;  // the events as lines, made when asked for
  std::vector<Json> trace_json;          // the same events parsed, made when asked for
  bool interrupts_enabled = true;
  Arena arena;
  std::size_t refused_allocations = 0;  // DOS memory requests refused in this run
  std::function<int()> keyboard;
  std::function<void(std::span<const std::uint8_t>)> console;
  std::vector<std::string> arguments;  // for the history
  bool restarted = false;
  // For a copy that meets its file's session (until finish()): the lines of its faults, and
  // whether the save failed.
  bool meets_session = false;
  std::string open_fault_line, save_fault_line;
  bool save_failed = false;

  // The program's console as console() gives it: held in memory and shown on standard output
  // when the run waits for a key, writes to standard error, or has saved the machine. A run whose
  // save fails never shows what it held, its success message in particular.
  std::FILE* held = nullptr;
  char* held_text = nullptr;
  std::size_t held_size = 0;
  std::size_t shown = 0;

  ~Impl() {
    release_console();
    if (held != nullptr) std::fclose(held);
    std::free(held_text);
  }

  void release_console() {
    if (held == nullptr) return;
    std::fflush(held);
    if (held_size > shown) std::fwrite(held_text + shown, 1, held_size - shown, stdout);
    shown = held_size;
    std::fflush(stdout);
  }
  void drop_console() {
    if (held == nullptr) return;
    std::fflush(held);
    shown = held_size;
  }

  // A line of the machine file's session, on standard error (or where the console handle's bytes go).
  void say_error(const std::string& line) {
    if (console) {
      console(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    } else {
      support::write_all(STDERR_FILENO, line);
    }
  }

  // Out of line: impl() tests `opened` itself, on every access of the machine's.
  [[gnu::noinline]] void open() {
    if (!session) {  // a copy meeting its file's session, reached now
      opened = true;
      if (open_fault_line.empty()) return;
      say_error(open_fault_line);
      throw ProcessExit{2};
    }
    try {
      MachineFile file = session->open();
      load(std::move(file.state), std::move(file.doc), file.places);
      trace.reuse(std::move(file.spare));  // the memory of the file's text holds the run's trace
    } catch (const MachineFileError& e) {
      say_error(session->error_line(e.what()) + "\n");
      session->close();
      throw ProcessExit{2};
    }
  }

  void load(MachineState parsed, Json document = Json::object(), const MemoryPlaces& at = {}) {
    st = std::move(parsed);
    doc = std::move(document);
    places = at;
    build_memory();
    opened = true;
  }

  void build_memory() {
    void* block = ::mmap(nullptr, kAddressSpace, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    mem_block.reset(static_cast<std::uint8_t*>(block));
    mem = std::span(mem_block.get(), kAddressSpace);
    const std::uint16_t ebda_segment = st.ebda_kb ? static_cast<std::uint16_t>(st.memory_kb * 64) : 0;
    std::copy(st.bda.begin(), st.bda.end(), mem.begin() + kBdaBase);
    poke16(kBdaBase + kBdaEbdaSegmentAt, ebda_segment);
    poke16(kBdaBase + kBdaMemoryKbAt, static_cast<std::uint16_t>(st.memory_kb));
    if (st.ebda_kb) {
      const std::uint32_t base = FarPtr{ebda_segment, 0}.physical();
      mem[base] = static_cast<std::uint8_t>(st.ebda_kb);
      std::copy(st.ebda.begin(), st.ebda.end(), mem.begin() + base + 1);
    }
    lay_out_rom(st, mem.subspan<kRomBase, 0x10000>());
    arena.reset(kArenaSegment, static_cast<std::uint16_t>(st.memory_kb * 64));
  }

  void poke16(std::uint32_t at, std::uint16_t v) {
    mem[at] = static_cast<std::uint8_t>(v);
    mem[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  std::uint16_t peek16(std::uint32_t at) const {
    return static_cast<std::uint16_t>(mem[at] | (mem[at + 1] << 8));
  }
  // `length` bytes of memory from the physical address `at`, fewer where the memory ends.
  std::span<std::uint8_t> view(std::size_t at, std::size_t length) const {
    at = std::min(at, mem.size());
    return mem.subspan(at, std::min(length, mem.size() - at));
  }

  // --- INT 15h, dispatched by AH then AL. Each service answers with its status in AH, and the
  // carry set when that is not kAhOk.
  static void answer(Cpu& c, std::uint8_t status) {
    set_high8(c.eax, status);
    c.cf = status != kAhOk;
  }

  void bios(Cpu& c) {
    switch (high8(c.eax)) {
      case kAhCmosService:
        return cmos_service(c);
      case kAhEbdaSegment:
        return ebda_service(c);
      case kAhSystemService:
        return system_service(c);
      default:
        return answer(c, kAhUnsupported);
    }
  }

  void cmos_service(Cpu& c) {
    if (!st.services.cmos) return answer(c, kAhUnsupported);
    const std::uint8_t bank = high8(c.ebx), index = low8(c.ebx);
    const auto address = [&] { return static_cast<std::size_t>(bank * 0x80 + index); };
    switch (low8(c.eax)) {
      case kCmosRead:
        if (bank > 1 || index > 0x7F) return answer(c, kAhBadArgument);
        set_low8(c.eax, st.cmos[address()]);
        return answer(c, kAhOk);
      case kCmosWrite:
        if (bank > 1 || index > 0x7F) return answer(c, kAhBadArgument);
        st.cmos[address()] = low8(c.ecx);
        return answer(c, kAhOk);
      case kCmosRecomputeChecksums:
        pc_cmos::store_checksum(st.cmos);
        return answer(c, kAhOk);
      default:
        return answer(c, kAhUnsupported);
    }
  }

  void ebda_service(Cpu& c) {
    if (!st.services.ebda || st.ebda_kb == 0) return answer(c, kAhUnsupported);
    c.es = peek16(kBdaBase + kBdaEbdaSegmentAt);
    answer(c, kAhOk);
  }

  void system_service(Cpu& c) {
    switch (low8(c.eax)) {
      case kEepromRead:
      case kEepromWrite: {
        if (!st.services.eeprom) return answer(c, kAhUnsupported);
        const std::uint16_t offset = low16(c.ebx), count = low16(c.ecx);
        if (std::size_t{offset} + count > st.eeprom.size()) return answer(c, kAhBadArgument);
        const FarPtr buffer{c.es, low16(c.edi)};
        for (std::uint16_t i = 0; i < count; ++i) {
          std::uint8_t& cell = mem[(buffer + i).physical()];
          if (low8(c.eax) == kEepromRead) {
            cell = st.eeprom[offset + i];
          } else {
            st.eeprom[offset + i] = cell;
          }
        }
        return answer(c, kAhOk);
      }
      case kEepromRecomputeChecksum:  // this EEPROM keeps no checksum of its own
        return answer(c, st.services.eeprom ? kAhOk : kAhUnsupported);
      case kVpdAddress:
        if (!st.services.vpd || st.enhanced_security || !st.vpd) return answer(c, kAhUnsupported);
        c.es = kRomSegment;
        set_low16(c.edi, st.vpd->offset);
        return answer(c, kAhOk);
      default:
        return answer(c, kAhUnsupported);
    }
  }

  // --- INT 21h: memory allocation and release.
  void dos(Cpu& c) {
    switch (high8(c.eax)) {
      case kDosAllocate: {
        std::uint16_t largest = 0;
        const std::uint16_t segment = arena.allocate(low16(c.ebx), largest);
        if (segment == 0) {
          set_low16(c.eax, kDosNoMemory);
          set_low16(c.ebx, largest);
          c.cf = true;
          ++refused_allocations;
        } else {
          set_low16(c.eax, segment);
          c.cf = false;
        }
        return;
      }
      case kDosFree:
        if (arena.release(c.es)) {
          c.cf = false;
        } else {
          set_low16(c.eax, kDosBadBlock);
          c.cf = true;
        }
        return;
      default:
        set_low16(c.eax, kDosBadFunction);
        c.cf = true;
    }
  }
};

SimMachine::SimMachine(MachineChoice choice, std::string program) : impl_(std::make_unique<Impl>()) {
  impl_->session = std::make_unique<MachineSession>(std::move(choice), std::move(program));
}

SimMachine::SimMachine(const Json& doc) : impl_(std::make_unique<Impl>()) {
  impl_->load(parse_machine(doc), doc);
}

SimMachine::SimMachine(MachineState state, const std::filesystem::path& copied_from)
    : impl_(std::make_unique<Impl>()) {
  impl_->load(std::move(state));
  impl_->copied_from = OwnFiles::of(copied_from);
}

SimMachine::~SimMachine() = default;

SimMachine::Impl& SimMachine::impl() {
  if (!impl_->opened) impl_->open();
  return *impl_;
}

void SimMachine::interrupt(std::uint8_t vector, Cpu& cpu) {
  Impl& s = impl();
  const Cpu in = cpu;
  if (vector == kBiosInt) {
    s.bios(cpu);
  } else if (vector == kDosInt) {
    s.dos(cpu);
  } else {
    cpu.cf = true;  // no handler on this vector in the model
  }
  s.trace.interrupt(vector, s.interrupts_enabled, in, cpu);
}

void SimMachine::smi(Cpu& cpu) {
  Impl& s = impl();
  const Cpu in = cpu;
  detail::SecurityFirmware(s.st, s.mem).call(cpu);
  s.trace.smi(in, cpu.eax);
}

std::uint8_t SimMachine::in8(std::uint16_t port) {
  Impl& s = impl();
  const std::uint8_t v = port == kPortChipset ? s.st.chipset_1031 : 0xFF;
  s.trace.port(false, port, v, 2);
  return v;
}

void SimMachine::out8(std::uint16_t port, std::uint8_t value) {
  Impl& s = impl();
  if (port == kPortKbdCommand && value == kKbdPulseReset) {
    // The count saturates: a machine file whose count is at its top stays a valid one.
    if (s.st.resets != std::numeric_limits<std::uint64_t>::max()) ++s.st.resets;
    s.restarted = true;
    s.trace.reset(s.peek16(kBdaBase + kResetFlagOffset));
    return;
  }
  if (port == kPortChipset) s.st.chipset_1031 = value;
  s.trace.port(true, port, value, 2);
}

std::uint32_t SimMachine::in32(std::uint16_t port) {
  Impl& s = impl();
  const std::uint32_t v = 0xFFFFFFFFu;
  s.trace.port(false, port, v, 8);
  return v;
}

void SimMachine::out32(std::uint16_t port, std::uint32_t value) {
  impl().trace.port(true, port, value, 8);
}

std::span<std::uint8_t> SimMachine::memory(FarPtr at, std::size_t length) {
  return impl().view(at.physical(), length);
}

std::span<std::uint8_t> SimMachine::address_space() {
  return impl().mem;
}

void SimMachine::copy_from_far(FarPtr at, std::span<std::uint8_t> bytes) {
  Impl& s = impl();
  far_stretches(at, bytes.size(), [&](FarPtr p, std::size_t done, std::size_t n) {
    const std::span<std::uint8_t> held = s.view(p.physical(), n), out = bytes.subspan(done, n);
    std::copy(held.begin(), held.end(), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(held.size()), out.end(), 0);
  });
}

void SimMachine::copy_to_far(FarPtr at, std::span<const std::uint8_t> bytes) {
  Impl& s = impl();
  far_stretches(at, bytes.size(), [&](FarPtr p, std::size_t done, std::size_t n) {
    const std::span<std::uint8_t> held = s.view(p.physical(), n);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), held.size(), held.begin());
  });
}

std::span<std::uint8_t, kProgramDataSize> SimMachine::program_data() {
  return memory({program_segment(), 0}, kProgramDataSize).first<kProgramDataSize>();
}

std::uint16_t SimMachine::program_segment() {
  impl();
  return kProgramSegment;
}

void SimMachine::cli() {
  impl().interrupts_enabled = false;
}
void SimMachine::sti() {
  impl().interrupts_enabled = true;
}

int SimMachine::read_key() {
  Impl& s = impl();
  s.trace.key();
  s.release_console();  // what the program printed before the wait is seen before it
  return s.keyboard ? s.keyboard() : console_key();
}

void SimMachine::write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
  Impl& s = impl();
  s.trace.write(handle, bytes.size());
  if (s.console) return s.console(bytes);
  s.release_console();  // in order with what the program printed before
  std::fflush(stdout);
  support::write_all(STDERR_FILENO,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SimMachine::exit(int code) {
  throw ProcessExit{code};
}

void lay_out_rom(const MachineState& st, std::span<std::uint8_t, 0x10000> rom) {
  support::map_pages_now(rom.data(), rom.size());  // it is written whole
  std::fill(rom.begin(), rom.end(), st.rom_fill);
  place_rom_records(st, rom);
}

namespace {

void place_rom_records(const MachineState& st, std::span<std::uint8_t, 0x10000> rom) {
  if (st.vpd) {
    const std::size_t at = st.vpd->offset;
    std::fill_n(rom.begin() + at, std::max<std::size_t>(st.vpd->length, kVpdMinSize), 0);
    std::copy(kVpdSignature.begin(), kVpdSignature.end(), rom.begin() + at);
    rom[at + kVpdLengthAt] = st.vpd->length;
    std::copy_n(st.vpd->build_level.begin(), std::min(st.vpd->build_level.size(), kVpdLevelLen),
                rom.begin() + at + kVpdLevelAt);
  }
  for (const RomPatch& p : st.patches) std::copy(p.bytes.begin(), p.bytes.end(), rom.begin() + p.offset);
}

}  // namespace

int SimMachine::finish(int code) {
  Impl& s = *impl_;
  if (!s.session && s.meets_session) {
    s.meets_session = false;
    const bool reached = s.opened;
    s.opened = true;  // the copy's state stays at hand
    if (reached && !s.save_fault_line.empty()) {
      s.say_error(s.save_fault_line);
      s.save_failed = true;
      return 2;
    }
  }
  if (!s.opened || !s.session) {
    s.release_console();
    return code;
  }
  try {
    // The run is over: its state goes into the document in place (the memories written from the
    // state itself), and its trace, kept as text, stands for the old one.
    detail::store_lasting_for_save(s.st, s.doc, s.places);
    s.doc["trace"] = Json::array();
    detail::append_history(s.doc, s.arguments, code, s.restarted, s.trace.size());
    s.session->save([&s](const std::function<void(std::span<const std::string_view>)>& write) {
      detail::write_document(s.doc, s.places, detail::memories_of(s.st), &s.trace, write);
    });
    s.release_console();
  } catch (const MachineFileError& e) {
    // A run that was to end well says nothing of it; a failed run's own messages still stand.
    if (code == 0) {
      s.drop_console();
    } else {
      s.release_console();
    }
    support::write_all(STDERR_FILENO, s.session->error_line(e.what()) + "\n");
    code = 2;
  }
  s.session->close();
  s.opened = false;
  return code;
}

std::FILE* SimMachine::console() {
  Impl& s = *impl_;
  if (s.held == nullptr) {
    s.held = ::open_memstream(&s.held_text, &s.held_size);
    if (s.held == nullptr) return stdout;
  }
  return s.held;
}

bool SimMachine::is_platform_file(const char* name) {
  Impl& s = impl();
  return s.session ? s.session->is_own_file(name) : s.copied_from.contains(name);
}

MachineState& SimMachine::state() {
  return impl().st;
}

const std::vector<Json>& SimMachine::trace() const {
  Impl& s = *impl_;
  while (s.trace_json.size() < s.trace.size())
    s.trace_json.push_back(Json::parse(s.trace.event(s.trace_json.size())));
  return s.trace_json;
}

const std::vector<std::string>& SimMachine::trace_lines() const {
  Impl& s = *impl_;
  while (s.trace_lines.size() < s.trace.size())
    s.trace_lines.emplace_back(s.trace.event(s.trace_lines.size()));
  return s.trace_lines;
}

TraceEvents SimMachine::take_trace() {
  Impl& s = *impl_;
  TraceEvents::Text events;
  events.text = s.trace.take(events.spans);
  TraceEvents out(std::move(events));
  s.trace_lines.clear();
  s.trace_json.clear();
  return out;
}

void SimMachine::count_events_only() {
  if (impl_->session) throw std::logic_error("a machine backed by a file keeps its run's events");
  impl_->trace.count_only();
}

std::size_t SimMachine::event_count() const {
  return impl_->trace.size();
}

std::size_t SimMachine::refused_allocations() const {
  return impl_->refused_allocations;
}

void SimMachine::reuse_memory(std::string spent) {
  impl_->trace.reuse(std::move(spent));
}

Json SimMachine::document() {
  Impl& s = impl();
  Json out = detail::with_memories(s.doc, s.places, detail::memories_of(s.st));
  store_lasting(s.st, out);
  if (const auto it = out.find("history"); it != out.end()) *it = history_entries(*it);
  out["trace"] = Json(trace());
  return out;
}

void SimMachine::set_keyboard(std::function<int()> keyboard) {
  impl_->keyboard = std::move(keyboard);
}

void SimMachine::set_arguments(std::vector<std::string> arguments) {
  impl_->arguments = std::move(arguments);
}

bool SimMachine::restart_requested() const {
  return impl_->restarted;
}

void SimMachine::meet_session(const MachineChoice& choice) {
  const MachineSession session(choice);
  const SessionFaults faults = session.probe();
  Impl& s = *impl_;
  if (!faults.open.empty()) s.open_fault_line = session.error_line(faults.open) + "\n";
  if (!faults.save.empty()) s.save_fault_line = session.error_line(faults.save) + "\n";
  s.meets_session = true;
  s.opened = false;  // the run's first use of the machine is seen, as a file-backed one opens then
}

bool SimMachine::save_failed() const {
  return impl_->save_failed;
}

void SimMachine::set_console(std::function<void(std::span<const std::uint8_t>)> console) {
  impl_->console = std::move(console);
}

}  // namespace firmware::sim
