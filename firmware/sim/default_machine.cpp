// SPDX-License-Identifier: GPL-2.0-or-later
// The built-in default desktop: a plausible PC of the supported BIOS build, used for the default
// machine file and for every field that a machine file leaves out.
#include <algorithm>

#include "firmware/contract.h"
#include "firmware/pc_cmos.h"
#include "firmware/sim/machine_file.h"
#include "support/hex.h"

namespace firmware::sim {
namespace detail {
namespace {

using namespace pc_cmos;

constexpr unsigned kMemoryKb = 639;
constexpr unsigned kEbdaKb = 1;
constexpr std::uint16_t kExtendedKb = 0xFC00;  // 63 MiB above the first

std::array<std::uint8_t, 256> default_cmos() {
  std::array<std::uint8_t, 256> c{};
  // The clock at 12:30:00 on Wednesday 30 December 2026, in BCD, then status registers A-D:
  // 32.768 kHz divider with a 1024 Hz rate, 24-hour BCD mode, no flags pending, battery good.
  const std::uint8_t rtc[] = {0x00, 0x00, 0x30, 0x00, 0x12, 0x00, 0x04,
                              0x30, 0x12, 0x26, 0x26, 0x02, 0x00, 0x80};
  std::copy(std::begin(rtc), std::end(rtc), c.begin());
  static_assert(sizeof rtc == kRtcStatusA + 4);
  c[kDisketteTypes] = 0x40;   // drive A: 1.44 MB 3.5", no drive B:
  c[kFixedDiskTypes] = 0xF0;  // drive C: extended type, no drive D:
  c[kDisk0Extended] = 0x2F;   // drive C: user-defined type 47
  c[kEquipment] = 0x03;       // one diskette drive, maths coprocessor, EGA/VGA display
  c[kBaseMemory] = 0x80;      // 640 KiB
  c[kBaseMemory + 1] = 0x02;
  c[kExtMemory] = static_cast<std::uint8_t>(kExtendedKb);
  c[kExtMemory + 1] = static_cast<std::uint8_t>(kExtendedKb >> 8);
  c[kExtMemoryPost] = c[kExtMemory];
  c[kExtMemoryPost + 1] = c[kExtMemory + 1];
  c[kCentury] = 0x20;
  // Setup options of this BIOS build (boot options, power management, ports).
  const std::uint8_t setup[] = {0x21, 0x8C, 0x00, 0x0F, 0x73, 0x00, 0x10, 0x44, 0x02, 0x00, 0x3C, 0x01};
  std::copy(std::begin(setup), std::end(setup), c.begin() + 0x40);
  c[0x48] = 0x5A;  // a per-machine byte that an update may leave in place
  std::fill_n(c.begin() + kPapFirst, kPapLen, kPapUnused);  // no administrative password
  store_checksum(c);
  return c;
}

std::vector<std::uint8_t> default_bda() {
  std::vector<std::uint8_t> b(286, 0);
  auto word = [&b](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  word(0x00, 0x03F8);  // COM1
  word(0x02, 0x02F8);  // COM2
  word(0x08, 0x0378);  // LPT1
  word(0x10, 0x0023);  // equipment: diskette, coprocessor, 80x25 colour, one drive
  word(0x1A, 0x001E);  // keyboard buffer head and tail, empty
  word(0x1C, 0x001E);
  b[0x49] = 0x03;      // video mode 3
  word(0x4A, 80);      // columns
  word(0x4C, 0x1000);  // video page size
  word(0x63, 0x03D4);  // CRT controller port
  b[0x65] = 0x29;
  word(0x6C, 0x8A3C);  // timer ticks since midnight
  word(0x6E, 0x000D);
  b[0x75] = 0x01;  // one hard disk
  word(0x80, 0x001E);
  word(0x82, 0x003E);
  b[0x84] = 24;  // rows - 1
  word(0x85, 16);
  return b;
}

std::vector<std::uint8_t> default_eeprom() {
  std::vector<std::uint8_t> e(256);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i * 0x1D + 0x5A);
  return e;
}

MachineState make_default_state() {
  MachineState st;
  st.rom_fill = MachineState::kDefaultRomFill;
  st.vpd = VpdRecord{0x0E40, 0x30, "2C0105XEU"};
  st.memory_kb = kMemoryKb;
  st.ebda_kb = kEbdaKb;
  st.bda = default_bda();
  st.cmos = default_cmos();
  st.eeprom = default_eeprom();
  // Boot order: diskette, CD, hard disk, network; then the rest of the list unused.
  const std::uint8_t boot[] = {0x01, 0x03, 0x02, 0x04, 0x80, 0x00, 0x00, 0x00};
  std::copy(std::begin(boot), std::end(boot), st.boot_sequence.begin());
  st.chipset_1031 = 0x40;
  return st;
}

}  // namespace

const MachineState& default_state() {
  static const MachineState state = make_default_state();
  return state;
}

}  // namespace detail

Json default_machine() {
  const MachineState& st = detail::default_state();
  Json doc = Json::object();
  doc["format"] = 1;
  doc["rom"] = {{"fill", support::hex2(st.rom_fill)},
                {"vpd",
                 {{"offset", "0x" + support::hex4(st.vpd->offset)},
                  {"length", st.vpd->length},
                  {"build_level", st.vpd->build_level}}},
                {"patches", Json::array()}};
  doc["memory_kb"] = st.memory_kb;
  doc["ebda_kb"] = st.ebda_kb;
  doc["bda"] = support::hex_bytes(st.bda);
  doc["ebda"] = support::hex_bytes(st.ebda);
  doc["cmos"] = support::hex_bytes(st.cmos);
  doc["eeprom"] = support::hex_bytes(st.eeprom);
  doc["services"] = {{"cmos", true}, {"eeprom", true}, {"vpd", true}, {"ebda", true}, {"smi", true}};
  doc["firmware"] = {{"boot_sequence", support::hex_bytes(st.boot_sequence)},
                     {"enhanced_security", st.enhanced_security},
                     {"change_status", nullptr}};
  doc["chipset_1031"] = "0x" + support::hex2(st.chipset_1031);
  doc["resets"] = st.resets;
  doc["trace"] = Json::array();
  return doc;
}

}  // namespace firmware::sim
