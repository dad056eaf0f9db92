// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated PC that a .COM program runs on: libx86emu executes the program; its memory, port
// and interrupt hooks serve every access from the simulated machine or from the runner's own DOS.
//
// The program segment P is placed so that the program's records (at kRecordsOffset in its
// segment, com_abi.h) lie at the simulated machine's program segment: every far address the program hands
// the firmware is then the Linux build's, and so is every trace event.
//
// Until the program first reaches the machine (a call, a port, memory outside its own segment),
// its segment is held by the runner alone: a run that ends at its command-line check never opens
// the machine file, as tembra's own run does not.
#include "tools/com_runner.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "firmware/contract.h"
#include "firmware/dos/com_abi.h"
#include "firmware/machine.h"
#include "tools/dos_files.h"

extern "C" {
#include <x86emu.h>
}
// The emulator's header names its integer types as macros.
#undef u8
#undef u16
#undef u32
#undef u64
#undef s8
#undef s16
#undef s32
#undef s64

namespace comrun {
namespace {

using firmware::Cpu;
using firmware::ProcessExit;
using firmware::sim::SimMachine;

constexpr std::uint16_t kPsp = SimMachine::kProgramSegment - firmware::dos::kRecordsParagraph;
constexpr std::uint32_t kPspBase = std::uint32_t{kPsp} * 16;
constexpr std::uint32_t kSegmentSize = 0x10000;
// The program's memory block may not grow past its own segment.
constexpr std::uint16_t kMostParagraphs = kSegmentSize / 16;

constexpr std::uint8_t kDosVersionMajor = 5;
constexpr std::uint8_t kKeyAtEndOfInput = 0x1A;  // what a key read gets once standard input has ended

std::string hex(unsigned v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, v);
  return text;
}

// The name of a privileged instruction at `code` (its prefixes skipped), or nothing.
const char* privileged(const std::array<std::uint8_t, 16>& code) {
  std::size_t i = 0;
  while (i < 15) {
    const std::uint8_t b = code[i];
    if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 ||
        b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3) {
      ++i;
      continue;
    }
    break;
  }
  const std::uint8_t op = code[i];
  if (op == 0xF4) return "HLT";
  if (op != 0x0F) return nullptr;
  const std::uint8_t op2 = code[i + 1];
  const unsigned reg = (code[i + 2] >> 3) & 7;  // the ModR/M byte's middle field
  switch (op2) {
    case 0x00:
      return reg == 2 ? "LLDT" : reg == 3 ? "LTR" : nullptr;
    case 0x01:
      return reg == 2 ? "LGDT" : reg == 3 ? "LIDT" : reg == 6 ? "LMSW" : reg == 7 ? "INVLPG" : nullptr;
    case 0x06:
      return "CLTS";
    case 0x08:
      return "INVD";
    case 0x09:
      return "WBINVD";
    case 0x20:
    case 0x22:
      return "MOV to or from a control register";
    case 0x21:
    case 0x23:
      return "MOV to or from a debug register";
    case 0x24:
    case 0x26:
      return "MOV to or from a test register";
    case 0x30:
      return "WRMSR";
    case 0x32:
      return "RDMSR";
    default:
      return nullptr;
  }
}

class Runner {
 public:
  Runner(SimMachine& machine, std::FILE* console)
      : machine_(machine), console_(console), files_(dos_console(), [this](const std::string& host) {
          return reach() && guarded([&] { return machine_.is_platform_file(host.c_str()); }).value_or(false);
        }) {}
  ~Runner() {
    if (emu_ != nullptr) x86emu_done(emu_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  ComRun run(std::span<const std::uint8_t> com, const std::vector<std::string>& arguments);

  // The emulator's hooks.
  unsigned memory(std::uint32_t addr, std::uint32_t* val, unsigned type);
  int interrupt(std::uint8_t vector, unsigned type);
  int check_code();

 private:
  DosFiles::Console dos_console();
  bool load(std::span<const std::uint8_t> com, const std::vector<std::string>& arguments);

  // The bytes at a physical address, in the program's own segment or the machine's memory (which
  // it reaches when needed); null when the address lies past the address space or the machine
  // could not be opened.
  std::uint8_t* bytes(std::uint32_t addr, std::uint32_t n);
  // Opens the machine, its memory taking over the program's segment; false when that failed.
  bool reach();

  // Runs a call of the machine's: its exit (a machine file that cannot be used) ends the run with
  // its code, any other failure stops it.
  template <typename F>
  auto guarded(F&& f) -> std::optional<decltype(f())> {
    try {
      return f();
    } catch (const ProcessExit& e) {
      end(e.code);
    } catch (const std::exception& e) {
      stop(std::string("the machine failed: ") + e.what());
    }
    return std::nullopt;
  }

  void end(int code) {
    if (done_) return;
    done_ = true;
    exit_code_ = code;
    x86emu_stop(emu_);
  }
  void stop(std::string why) {
    if (done_) return;
    done_ = true;
    fault_ = std::move(why);
    x86emu_stop(emu_);
  }
  std::string where() const {
    return hex(emu_->x86.saved_cs, 4) + ":" + hex(emu_->x86.saved_eip & 0xFFFF, 4);
  }

  Cpu cpu() const;
  void set_cpu(const Cpu& c);
  void set_carry(bool on) {
    if (on) {
      emu_->x86.R_FLG |= F_CF;
    } else {
      emu_->x86.R_FLG &= ~static_cast<std::uint32_t>(F_CF);
    }
  }
  void answer(const DosAnswer& a) {
    set_carry(!a.ok());
    if (a.ok()) {
      emu_->x86.R_AX = static_cast<std::uint16_t>(a.value);
    } else {
      emu_->x86.R_AX = a.error;
    }
  }
  void to_machine(std::uint8_t vector);
  void port_out(std::uint16_t port, unsigned size, std::uint32_t value);
  std::uint32_t port_in(std::uint16_t port, unsigned size);
  void dos();
  // The ASCIIZ name at DS:DX, or nothing when it is longer than DOS takes.
  std::optional<std::string> name_at(std::uint16_t seg, std::uint16_t off);
  // A buffer of the program's for a read or write: DS:DX and CX bytes.
  std::span<std::uint8_t> buffer();

  SimMachine& machine_;
  std::FILE* console_;
  DosFiles files_;
  x86emu_t* emu_ = nullptr;
  std::vector<std::uint8_t> own_ = std::vector<std::uint8_t>(kSegmentSize);  // the segment until reached
  std::span<std::uint8_t> mem_;                                              // the machine's, once reached
  bool reached_ = false;
  bool done_ = false;
  int exit_code_ = 2;
  std::string fault_;
  std::uint32_t memory_kept_ = kSegmentSize;
};

Runner* runner_of(x86emu_t* emu) {
  return static_cast<Runner*>(emu->_private);
}

extern "C" unsigned memory_hook(x86emu_t* emu, std::uint32_t addr, std::uint32_t* val, unsigned type) {
  return runner_of(emu)->memory(addr, val, type);
}
extern "C" int interrupt_hook(x86emu_t* emu, std::uint8_t vector, unsigned type) {
  return runner_of(emu)->interrupt(vector, type);
}
extern "C" int code_hook(x86emu_t* emu) {
  return runner_of(emu)->check_code();
}

DosFiles::Console Runner::dos_console() {
  DosFiles::Console c;
  c.out = [this](std::span<const std::uint8_t> b) { std::fwrite(b.data(), 1, b.size(), console_); };
  c.handle0 = [this](std::span<const std::uint8_t> b) {
    if (reach()) guarded([&] { return (machine_.write_handle(0, b), true); });
  };
  // Standard error goes out at once, as a DOS program's does; the console the machine holds is
  // shown when the machine says (at a key wait, a write to its console handle, the save).
  c.err = [](std::span<const std::uint8_t> b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(STDERR_FILENO, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  };
  c.in = [](std::span<std::uint8_t> into) -> std::size_t {
    const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  return c;
}

bool Runner::reach() {
  if (reached_) return true;
  if (done_) return false;
  const auto space = guarded([&] { return machine_.address_space(); });
  if (!space) return false;
  mem_ = *space;
  std::copy(own_.begin(), own_.end(), mem_.begin() + kPspBase);
  reached_ = true;
  return true;
}

std::uint8_t* Runner::bytes(std::uint32_t addr, std::uint32_t n) {
  if (!reached_) {
    if (addr >= kPspBase && addr + n <= kPspBase + kSegmentSize) return own_.data() + (addr - kPspBase);
    if (!reach()) return nullptr;
  }
  if (std::size_t{addr} + n <= mem_.size()) return mem_.data() + addr;
  stop("a memory access at " + hex(addr, 6) + "h, past the machine's address space, at " + where());
  return nullptr;
}

unsigned Runner::memory(std::uint32_t addr, std::uint32_t* val, unsigned type) {
  const unsigned bits = type & 0xFF;
  const std::uint32_t size = bits == X86EMU_MEMIO_16 ? 2 : bits == X86EMU_MEMIO_32 ? 4 : 1;
  switch (type & ~0xFFu) {
    case X86EMU_MEMIO_R:
    case X86EMU_MEMIO_X: {
      const std::uint8_t* p = bytes(addr, size);
      if (p == nullptr) {
        *val = 0xFFFFFFFFu;
        return 1;
      }
      std::uint32_t v = 0;
      for (std::uint32_t i = size; i-- > 0;) v = v << 8 | p[i];
      *val = v;
      return 0;
    }
    case X86EMU_MEMIO_W: {
      std::uint8_t* p = bytes(addr, size);
      if (p == nullptr) return 1;
      for (std::uint32_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(*val >> (8 * i));
      return 0;
    }
    case X86EMU_MEMIO_I:
      *val = port_in(static_cast<std::uint16_t>(addr), size);
      return 0;
    case X86EMU_MEMIO_O:
      port_out(static_cast<std::uint16_t>(addr), size, *val);
      return 0;
    default:
      return 1;
  }
}

int Runner::check_code() {
  std::array<std::uint8_t, 16> code{};
  const std::uint32_t base = emu_->x86.R_CS_BASE, ip = emu_->x86.R_EIP & 0xFFFF;
  if (ip + code.size() <= kSegmentSize) {
    const std::uint8_t* p = bytes(base + ip, code.size());
    if (p == nullptr) return 1;
    std::copy_n(p, code.size(), code.begin());
  } else {
    for (std::uint32_t i = 0; i < code.size(); ++i) {  // the instruction wraps round its segment
      const std::uint8_t* p = bytes(base + ((ip + i) & 0xFFFF), 1);
      if (p == nullptr) return 1;
      code[i] = *p;
    }
  }
  if (const char* name = privileged(code)) {
    stop(std::string("a privileged instruction (") + name + ") at " + where() +
         ", which a DOS program may not execute");
    return 1;
  }
  return 0;
}

Cpu Runner::cpu() const {
  const auto& x = emu_->x86;
  Cpu c;
  c.eax = x.R_EAX;
  c.ebx = x.R_EBX;
  c.ecx = x.R_ECX;
  c.edx = x.R_EDX;
  c.esi = x.R_ESI;
  c.edi = x.R_EDI;
  c.ebp = x.R_EBP;
  c.esp = x.R_ESP;
  c.cs = x.R_CS;
  c.ds = x.R_DS;
  c.es = x.R_ES;
  c.ss = x.R_SS;
  c.cf = (x.R_FLG & F_CF) != 0;
  return c;
}

void Runner::set_cpu(const Cpu& c) {
  auto& x = emu_->x86;
  x.R_EAX = c.eax;
  x.R_EBX = c.ebx;
  x.R_ECX = c.ecx;
  x.R_EDX = c.edx;
  x.R_ESI = c.esi;
  x.R_EDI = c.edi;
  x.R_EBP = c.ebp;
  if (c.ds != x.R_DS) x86emu_set_seg_register(emu_, emu_->x86.R_DS_SEL, c.ds);
  if (c.es != x.R_ES) x86emu_set_seg_register(emu_, emu_->x86.R_ES_SEL, c.es);
}

void Runner::to_machine(std::uint8_t vector) {
  if (!reach()) return;
  Cpu c = cpu();
  const bool enabled = (emu_->x86.R_FLG & F_IF) != 0;
  if (guarded([&] {
        // The machine records the processor's interrupt flag at the call.
        if (enabled) {
          machine_.sti();
        } else {
          machine_.cli();
        }
        machine_.interrupt(vector, c);
        return true;
      })) {
    set_cpu(c);
    set_carry(c.cf);
  }
}

void Runner::port_out(std::uint16_t port, unsigned size, std::uint32_t value) {
  if (size == 2)
    return stop("a 16-bit write to port " + hex(port, 4) + "h at " + where() + ", which no device takes");
  if (!reach()) return;
  if (port == firmware::kPortSmiCommand && size == 1) {
    // The software SMI: the firmware sees the whole register set and answers in it before the
    // write completes.
    Cpu c = cpu();
    firmware::set_low8(c.eax, static_cast<std::uint8_t>(value));
    if (guarded([&] { return (machine_.smi(c), true); })) set_cpu(c);
    return;
  }
  guarded([&] {
    if (size == 1) {
      machine_.out8(port, static_cast<std::uint8_t>(value));
    } else {
      machine_.out32(port, value);
    }
    return true;
  });
}

std::uint32_t Runner::port_in(std::uint16_t port, unsigned size) {
  if (size == 2) {
    stop("a 16-bit read of port " + hex(port, 4) + "h at " + where() + ", which no device answers");
    return 0xFFFF;
  }
  if (!reach()) return 0xFFFFFFFFu;
  const auto v = guarded([&] { return size == 1 ? std::uint32_t{machine_.in8(port)} : machine_.in32(port); });
  return v.value_or(0xFFFFFFFFu);
}

int Runner::interrupt(std::uint8_t vector, unsigned type) {
  if ((type & 0xFF) != INTR_TYPE_SOFT || (type & INTR_MODE_RESTART) != 0) {
    stop("processor exception " + hex(vector, 2) + "h at " + where());
    return 1;
  }
  switch (vector) {
    case 0x20:  // the old terminate call (PSP:0000 holds it, for a program that returns)
      end(0);
      break;
    case firmware::kDosInt:
      dos();
      break;
    default:  // INT 15h, INT 16h and every other vector: the machine's BIOS
      to_machine(vector);
      break;
  }
  return 1;
}

std::optional<std::string> Runner::name_at(std::uint16_t seg, std::uint16_t off) {
  std::string name;
  for (std::uint16_t i = 0; i < 128; ++i) {
    const std::uint8_t* p = bytes(std::uint32_t{seg} * 16 + static_cast<std::uint16_t>(off + i), 1);
    if (p == nullptr) return std::nullopt;
    if (*p == 0) return name;
    name += static_cast<char>(*p);
  }
  return std::nullopt;
}

std::span<std::uint8_t> Runner::buffer() {
  const auto& x = emu_->x86;
  const std::uint32_t addr = x.R_DS_BASE + x.R_DX;
  std::uint8_t* p = x.R_CX == 0 ? bytes(addr, 1) : bytes(addr, x.R_CX);
  return p == nullptr ? std::span<std::uint8_t>{} : std::span(p, x.R_CX);
}

void Runner::dos() {
  auto& x = emu_->x86;
  const std::uint8_t ah = x.R_AH;
  const auto with_name = [&](auto&& f) {
    const auto name = name_at(x.R_DS, x.R_DX);
    if (done_) return;
    if (!name) return answer(DosAnswer::fail(kDosPathNotFound));
    answer(f(*name));
  };
  switch (ah) {
    case 0x00:  // terminate
      return end(0);
    case 0x08: {  // a key, without echo
      if (!reach()) return;
      const auto key = guarded([&] { return machine_.read_key(); });
      if (key) x.R_AL = *key < 0 ? kKeyAtEndOfInput : static_cast<std::uint8_t>(*key);
      return;
    }
    case 0x30:  // version
      x.R_AL = kDosVersionMajor;
      x.R_AH = 0;
      x.R_BX = 0xFF00;
      x.R_CX = 0;
      return;
    case 0x3C:
    case 0x5B:
      return with_name([&](const std::string& n) { return files_.create(n, ah == 0x5B); });
    case 0x3D:
      return with_name([&](const std::string& n) { return files_.open(n, x.R_AL); });
    case 0x3E:
      return answer(files_.close(x.R_BX));
    case 0x3F: {
      const auto into = buffer();
      if (done_) return;
      return answer(files_.read(x.R_BX, into));
    }
    case 0x40: {
      const auto from = buffer();
      if (done_) return;
      return answer(files_.write(x.R_BX, from));
    }
    case 0x41:
      return with_name([&](const std::string& n) { return files_.remove(n); });
    case 0x42: {
      const auto offset = static_cast<std::int32_t>(std::uint32_t{x.R_CX} << 16 | x.R_DX);
      const DosAnswer a = files_.seek(x.R_BX, x.R_AL, offset);
      answer(a);
      if (a.ok()) x.R_DX = static_cast<std::uint16_t>(a.value >> 16);
      return;
    }
    case 0x44: {
      if (x.R_AL != 0) return answer(DosAnswer::fail(kDosBadFunction));
      const DosAnswer a = files_.device_info(x.R_BX);
      answer(a);
      if (a.ok()) x.R_DX = static_cast<std::uint16_t>(a.value);
      return;
    }
    case firmware::kDosAllocate:
    case firmware::kDosFree:
      return to_machine(firmware::kDosInt);
    case 0x4A:  // the program's own block grows or shrinks
      if (x.R_ES != kPsp) return answer(DosAnswer::fail(kDosBadBlock));
      if (x.R_BX > kMostParagraphs) {
        answer(DosAnswer::fail(kDosNoMemory));
        x.R_BX = kMostParagraphs;
        return;
      }
      memory_kept_ = std::uint32_t{x.R_BX} * 16;
      return set_carry(false);
    case 0x4C:
      return end(x.R_AL);
    case 0x56: {
      const auto from = name_at(x.R_DS, x.R_DX);
      const auto to = name_at(x.R_ES, x.R_DI);
      if (done_) return;
      if (!from || !to) return answer(DosAnswer::fail(kDosPathNotFound));
      return answer(files_.rename(*from, *to));
    }
    default:
      return answer(DosAnswer::fail(kDosBadFunction));
  }
}

bool Runner::load(std::span<const std::uint8_t> com, const std::vector<std::string>& arguments) {
  if (com.size() > kMaxComSize) {
    fault_ = "the program is " + std::to_string(com.size()) + " bytes, more than a .COM program's " +
             std::to_string(kMaxComSize);
    return false;
  }
  // The command tail, as DOS's command interpreter hands it on: each argument after a blank.
  std::string tail;
  for (const std::string& a : arguments) {
    if (a.empty() || a.find_first_of(" \t\r\n") != std::string::npos) {
      fault_ = "an argument is empty or holds a blank, which a DOS command line cannot carry";
      return false;
    }
    tail += " " + a;
  }
  if (tail.size() > kMaxCommandTail) {
    fault_ = "the command line is " + std::to_string(tail.size()) + " characters, more than DOS's " +
             std::to_string(kMaxCommandTail);
    return false;
  }
  // The program segment prefix.
  std::uint8_t* psp = own_.data();
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    psp[at] = static_cast<std::uint8_t>(v);
    psp[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  psp[0x00] = 0xCD;  // INT 20h
  psp[0x01] = 0x20;
  put16(0x02, static_cast<std::uint16_t>(kPsp + kMostParagraphs));  // the segment past the block
  put16(0x16, kPsp);                                                // its own parent
  std::fill_n(psp + 0x18, 20, 0xFF);                                // the handle table
  psp[0x18] = psp[0x19] = psp[0x1A] = 1;                            // CON
  psp[0x1B] = 0;                                                    // AUX
  psp[0x1C] = 2;                                                    // PRN
  put16(0x2C, 0);                                                   // no environment
  put16(0x32, 20);
  put16(0x34, 0x18);
  put16(0x36, kPsp);
  psp[0x50] = 0xCD;  // INT 21h, RETF
  psp[0x51] = 0x21;
  psp[0x52] = 0xCB;
  for (const std::size_t fcb : {0x5C, 0x6C}) std::fill_n(psp + fcb + 1, 11, ' ');
  psp[0x80] = static_cast<std::uint8_t>(tail.size());
  std::copy(tail.begin(), tail.end(), psp + 0x81);
  psp[0x81 + tail.size()] = '\r';
  std::copy(com.begin(), com.end(), psp + 0x100);
  // The word at the top of the stack is 0: a program that returns reaches INT 20h at PSP:0000.
  return true;
}

ComRun Runner::run(std::span<const std::uint8_t> com, const std::vector<std::string>& arguments) {
  ComRun result;
  // No port permission at all: every port access comes to the hooks, none reaches real hardware.
  emu_ = x86emu_new(X86EMU_PERM_RWX, 0);
  emu_->_private = this;
  x86emu_set_memio_handler(emu_, memory_hook);
  x86emu_set_intr_handler(emu_, interrupt_hook);
  x86emu_set_code_handler(emu_, code_hook);
  if (!load(com, arguments)) {
    result.exit_code = 2;
    result.fault = fault_;
    return result;
  }
  auto& x = emu_->x86;
  for (sel_t* seg : {x.R_CS_SEL, x.R_DS_SEL, x.R_ES_SEL, x.R_SS_SEL})
    x86emu_set_seg_register(emu_, seg, kPsp);
  x.R_EIP = 0x100;
  x.R_ESP = 0xFFFE;
  x.R_EFLG = F_ALWAYS_ON | F_IF;
  emu_->max_instr = kInstructionBudget;
  const unsigned why = x86emu_run(emu_, X86EMU_RUN_MAX_INSTR | X86EMU_RUN_LOOP);
  result.instructions = x.R_TSC;
  result.memory_kept = memory_kept_;
  if (!done_) {
    if (why & X86EMU_RUN_LOOP) {
      fault_ = "the program loops forever at " + where();
    } else if (why & X86EMU_RUN_MAX_INSTR) {
      fault_ = "the program ran " + std::to_string(kInstructionBudget) + " instructions without exiting";
    } else {
      fault_ = "the program stopped at " + where() + " without exiting";
    }
  }
  result.exit_code = fault_.empty() ? exit_code_ : 2;
  result.fault = fault_;
  return result;
}

}  // namespace

ComRun run_com(SimMachine& machine, std::span<const std::uint8_t> com,
               const std::vector<std::string>& arguments, std::FILE* console) {
  Runner runner(machine, console);
  return runner.run(com, arguments);
}

}  // namespace comrun
