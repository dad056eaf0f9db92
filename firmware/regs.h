// SPDX-License-Identifier: GPL-2.0-or-later
// Register blocks, the processor's register file and real-mode far addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace firmware {

// A real-mode far address. The physical address is segment * 16 + offset; offset arithmetic wraps
// inside the segment, as it does for a far pointer.
struct FarPtr {
  std::uint16_t seg = 0;
  std::uint16_t off = 0;

  constexpr std::uint32_t physical() const { return (std::uint32_t{seg} << 4) + off; }
  constexpr bool null() const { return seg == 0 && off == 0; }
  constexpr FarPtr operator+(std::uint16_t n) const { return {seg, static_cast<std::uint16_t>(off + n)}; }
  friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

// Calls piece(p, done, n) for each stretch of a far access of `length` bytes from `at`: n bytes at
// p, `done` bytes into the access. The offset wraps inside the segment, as a far pointer's does.
template <class Piece>
constexpr void far_stretches(FarPtr at, std::size_t length, Piece piece) {
  for (std::size_t done = 0; done < length;) {
    const FarPtr p = at + static_cast<std::uint16_t>(done);
    const std::size_t room = std::size_t{0x10000} - p.off;
    const std::size_t n = length - done < room ? length - done : room;
    piece(p, done, n);
    done += n;
  }
}

// One 16-bit register of a REGS block, stored little-endian in the block's bytes.
// Its accessors are always inlined: a BIOS call copies every register in and out.
class RegWord {
 public:
  explicit RegWord(std::uint8_t* lo) : p_(lo) {}
  RegWord(const RegWord&) = delete;
  RegWord& operator=(const RegWord& other) { return *this = static_cast<std::uint16_t>(other); }
  [[gnu::always_inline]] RegWord& operator=(std::uint16_t v) {
    std::uint8_t* const p = p_;  // held apart: a byte store could otherwise change p_ itself
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    return *this;
  }
  [[gnu::always_inline]] operator std::uint16_t() const {
    return static_cast<std::uint16_t>(p_[0] | (p_[1] << 8));
  }

 private:
  std::uint8_t* p_;
};

// One 8-bit register of a REGS block.
class RegByte {
 public:
  explicit RegByte(std::uint8_t* p) : p_(p) {}
  RegByte(const RegByte&) = delete;
  RegByte& operator=(const RegByte& other) { return *this = static_cast<std::uint8_t>(other); }
  [[gnu::always_inline]] RegByte& operator=(std::uint8_t v) {
    *p_ = v;
    return *this;
  }
  [[gnu::always_inline]] operator std::uint8_t() const { return *p_; }

 private:
  std::uint8_t* p_;
};

struct WORDREGS {
  explicit WORDREGS(std::uint8_t* b)
      : ax(b), bx(b + 2), cx(b + 4), dx(b + 6), si(b + 8), di(b + 10), cflag(b + 12) {}
  RegWord ax, bx, cx, dx, si, di, cflag;
};

struct BYTEREGS {
  explicit BYTEREGS(std::uint8_t* b)
      : al(b), ah(b + 1), bl(b + 2), bh(b + 3), cl(b + 4), ch(b + 5), dl(b + 6), dh(b + 7) {}
  RegByte al, ah, bl, bh, cl, ch, dl, dh;
};

// The BIOS register block: the word view `x` and the byte view `h` share one storage, so h.ah is
// the high byte of x.ax, as in the register set itself. Copying copies the register values.
struct REGS {
  REGS() : x(bytes_.data()), h(bytes_.data()) {}
  REGS(const REGS& other) : REGS() { bytes_ = other.bytes_; }
  REGS& operator=(const REGS& other) {
    bytes_ = other.bytes_;
    return *this;
  }

 private:
  std::array<std::uint8_t, 14> bytes_{};

 public:
  WORDREGS x;
  BYTEREGS h;
};

struct SREGS {
  std::uint16_t es = 0, cs = 0, ss = 0, ds = 0;
};

// The processor's registers as real-mode code sees them: the eight 32-bit general registers, the
// segment registers and the carry flag. The interrupt flag is the machine's (Machine::cli/sti).
struct Cpu {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, ss = 0;
  bool cf = false;

  friend bool operator==(const Cpu&, const Cpu&) = default;
};

constexpr std::uint16_t low16(std::uint32_t r) {
  return static_cast<std::uint16_t>(r);
}
constexpr std::uint8_t low8(std::uint32_t r) {
  return static_cast<std::uint8_t>(r);
}
constexpr std::uint8_t high8(std::uint32_t r) {
  return static_cast<std::uint8_t>(r >> 8);
}
constexpr void set_low16(std::uint32_t& r, std::uint16_t v) {
  r = (r & 0xFFFF0000u) | v;
}
constexpr void set_low8(std::uint32_t& r, std::uint8_t v) {
  r = (r & 0xFFFFFF00u) | v;
}
constexpr void set_high8(std::uint32_t& r, std::uint8_t v) {
  r = (r & 0xFFFF00FFu) | (std::uint32_t{v} << 8);
}

}  // namespace firmware
