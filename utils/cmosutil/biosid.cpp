// SPDX-License-Identifier: GPL-2.0-or-later
// BIOS identification: the VPD structure in the system ROM names the BIOS build and level.
#include "utils/cmosutil/biosid.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

using firmware::kVpdLevelAt;
using firmware::kVpdLevelLen;
using firmware::kVpdSignature;

constexpr std::uint16_t kLastStart = 0xFFF0;  // the search examines offsets 0001h-FFF1h

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

BiosLevel find_bios_level(RomSource& rom, std::string_view build) {
  BiosLevel out;
  // Each offset from 0001h on is examined in turn, its signature ending inside the segment: the
  // first byte found where it next occurs, the rest compared there. The ROM is read a window at a
  // time, each with the signature's tail past its last offset. The counter holds the number of
  // offsets passed over.
  constexpr std::size_t kWindow = 1024;
  constexpr std::size_t kLast = kLastStart + 1u;
  std::array<std::uint8_t, kWindow + kVpdSignature.size() - 1> window;
  std::size_t start = 1;
  bool found = false;
  for (std::size_t base = 1; !found && base <= kLast; base += kWindow) {
    const std::size_t count = std::min(kWindow, kLast + 1 - base);
    rom.read(static_cast<std::uint16_t>(base), std::span(window).first(count + kVpdSignature.size() - 1));
    for (std::size_t k = 0; k < count;) {
      const void* next = std::memchr(window.data() + k, kVpdSignature[0], count - k);
      if (next == nullptr) break;
      k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - window.data());
      if (std::equal(kVpdSignature.begin() + 1, kVpdSignature.end(), window.data() + k + 1)) {
        found = true;
        start = base + k;
        break;
      }
      ++k;
    }
  }
  out.off_val = static_cast<std::uint16_t>(found ? start - 1 : kLast);
  if (!found) return out;

  // The level text follows the signature; offsets wrap inside the segment, so nothing outside it
  // is read.
  std::array<std::uint8_t, kVpdLevelLen> text;
  const FarPtr level = FarPtr{firmware::kRomSegment, static_cast<std::uint16_t>(start)} + kVpdLevelAt;
  const std::size_t before_end = std::min<std::size_t>(text.size(), 0x10000u - level.off);
  rom.read(level.off, std::span(text).first(before_end));
  if (before_end < text.size()) rom.read(0, std::span(text).subspan(before_end));

  if (fold(static_cast<char>(text[0])) != fold(build[0]) ||
      fold(static_cast<char>(text[1])) != fold(build[1])) {
    return out;
  }

  // Up to 9 characters, zero-padded from the first zero byte; the tenth stays zero.
  out.supported = true;
  bool ended = false;
  for (std::size_t k = 0; k < kVpdLevelLen; ++k) {
    const char c = static_cast<char>(text[k]);
    ended = ended || c == '\0';
    out.level[k] = ended ? '\0' : c;
  }
  return out;
}

BiosLevel find_bios_level(RomSegment rom, std::string_view build) {
  struct Bytes final : RomSource {
    explicit Bytes(RomSegment rom) : rom(rom) {}
    void read(std::uint16_t offset, std::span<std::uint8_t> bytes) override {
      std::copy_n(rom.begin() + offset, bytes.size(), bytes.begin());
    }
    RomSegment rom;
  } source(rom);
  return find_bios_level(source, build);
}

BiosLevel find_bios_level(firmware::Machine& machine, std::string_view build) {
  struct Far final : RomSource {
    explicit Far(firmware::Machine& m) : m(m) {}
    void read(std::uint16_t offset, std::span<std::uint8_t> bytes) override {
      m.copy_from_far({firmware::kRomSegment, offset}, bytes);
    }
    firmware::Machine& m;
  } source(machine);
  return find_bios_level(source, build);
}

void Tembra::identify_bios() {
  const BiosLevel found = find_bios_level(m, identity_.bldinfo);
  identity_.off_val = found.off_val;
  if (!found.supported) {
    say("\nThis program only supports machines with BIOS build %s.\n", identity_.bldinfo);
    end_run(kExitNotSupported);
  }
  identity_.build_level = found.level;
}

}  // namespace cmosutil
