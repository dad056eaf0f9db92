// SPDX-License-Identifier: GPL-2.0-or-later
// Applying an update: the optional new password placed in the record, the security change request,
// and, as its status allows, the CMOS writes, the EEPROM packet write and the checksum recomputation.
#include <cstring>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

using namespace layout;

constexpr std::size_t kPapText = 14;  // 7 scan codes, two characters each
constexpr std::int16_t kPapBytes = static_cast<std::int16_t>(kPapLen);

// The CMOS address that the skip option leaves unwritten, chosen by the second character of the
// required build. Build 'C' keeps address 48h; 0 lies outside 10h-FFh and so excludes nothing.
constexpr std::uint8_t excluded_address(char build) {
  return build == 'C' ? 0x48 : 0x00;
}

// Whether record byte n belongs to the new password at CMOS B8h-BEh.
constexpr bool in_pap_field(std::size_t n) {
  return n >= kPapFirst && n < kPapFirst + kPapLen;
}

}  // namespace

void Tembra::update_bios_CMOS(std::int16_t argc_in, char** argv_in) {
  std::memset(records.data->tempPAP, 0, sizeof records.data->tempPAP);
  std::memset(records.data->enteredOLDPAP, 0, sizeof records.data->enteredOLDPAP);
  std::memset(records.data->enteredNewPAP, 0, sizeof records.data->enteredNewPAP);
  std::uint16_t j = 0;

  // New password: each "/newpap" places its value, encoded, at CMOS B8h-BEh of the record; a later
  // one replaces an earlier one, since the buffers start clean for each.
  for (std::int16_t i = 2; i < argc_in; ++i) {
    if (!takes(kNewPap, argv_in[i])) continue;
    std::memset(records.data->tempPAP, 0, sizeof records.data->tempPAP);
    std::memset(records.data->enteredNewPAP, 0, sizeof records.data->enteredNewPAP);
    // Every "/newpap" of an update was found followed by a valid password before the machine was
    // touched.
    const char* value = i + 1 < argc_in ? argv_in[i + 1] : "";
    std::strncpy(records.data->tempPAP, value, kPapText);
    satox(records.data->tempPAP, records.data->enteredNewPAP, kPapBytes);
    flipNibbles(records.data->enteredNewPAP, kPapBytes);
    std::size_t k = 0;
    for (; k < kPapLen && records.data->enteredNewPAP[k] != 0; ++k)
      records.Cfg_Chg->CMOSData[kPapFirst + k] = records.data->enteredNewPAP[k];
    for (; k < kPapLen; ++k) records.Cfg_Chg->CMOSData[kPapFirst + k] = 0;
    printCMOS();
  }

  // Current password: the change request carries the last "/pap" value when one is installed, and
  // eight zero bytes otherwise.
  if (!(povrtns::isPAPinst(processor()) & firmware::kSmiStatusNoPap)) {
    parsoldPAP(records.data->tempPAP, argc_in, argv_in);
    satox(records.data->tempPAP, records.data->enteredOLDPAP, kPapBytes);
  }

  // The firmware works on the record in place: everything below uses the record as it now stands.
  j = povrtns::Make_request(processor(), far(records.Cfg_Chg), far(records.data->enteredOLDPAP));

  // A refused change request writes nothing, and the run does not count as a success.
  if (j & firmware::kSmiStatusRefused) {
    say("\nSecure information could not be written.\n");
    end_run(kExitSecureWrite);
  }

  updateCMOS();
  if (j & firmware::kSmiStatusWriteEEPROM) {
    WriteEEPROM(far(&records.Cfg_Chg->SecChangePacket), kPacketEEPROMCount, kPacketEEPROMOffset);
  }
  UpDateCMOS_CRCs();
}

void Tembra::updateCMOS() {
  // One interrupt window per byte; the loop ends when the 8-bit counter wraps past FFh.
  records.cmos_addr = kCmosFirst;
  do {
    m.cli();
    const std::uint8_t excluded = excluded_address(identity_.bldinfo[1]);
    if (!(options.skip_excludes && records.cmos_addr == excluded))
      SysServWtCmosByte(records.cmos_addr, records.Cfg_Chg->CMOSData[records.cmos_addr]);
    m.sti();
  } while (++records.cmos_addr != 0);
}

// The BIOS recomputes its own CMOS checksums; nothing it returns is examined.
void Tembra::UpDateCMOS_CRCs() {
  registers.regs.x.ax = firmware::bios_ax(firmware::kAhCmosService, firmware::kCmosRecomputeChecksums);
  int86x(firmware::kBiosInt);
}

// The record dump, printed whatever the quiet option says; the new password's bytes are masked.
void Tembra::printCMOS() {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(records.Cfg_Chg);
  show("\n");
  show("Tembra printCMOS");
  show("cfgchg=%04x\n", static_cast<unsigned>(sizeof(Config_change_s)));
  // A row of 16 bytes at a time: "\n%2x - " and the row's offset, then each byte as "%2.2X " (the
  // password's as "** "), with ": " before the ninth.
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t row = 0; row < sizeof(Config_change_s); row += 16) {
    char line[16 * 3 + 2 + 1];
    std::size_t k = 0;
    for (std::size_t n = row; n < row + 16 && n < sizeof(Config_change_s); ++n) {
      if (n % 16 == 8) {
        line[k++] = ':';
        line[k++] = ' ';
      }
      line[k++] = in_pap_field(n) ? '*' : kDigits[bytes[n] >> 4];
      line[k++] = in_pap_field(n) ? '*' : kDigits[bytes[n] & 0x0F];
      line[k++] = ' ';
    }
    line[k] = '\0';
    show("\n%2x - %s", static_cast<unsigned>(row), line);
  }
  std::fflush(con);
  m.read_key();
}

}  // namespace cmosutil
