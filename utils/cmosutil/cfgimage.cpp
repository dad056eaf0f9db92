// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration image: the CMOS read into the record, the conversions between the record and
// the 309-byte image, the stamp and the image checksum.
#include <algorithm>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {

using namespace layout;

void Tembra::captureCMOS() {
  // One interrupt window per byte; the loop ends when the 8-bit counter wraps past FFh.
  records.cmos_addr = kCmosFirst;
  do {
    m.cli();
    records.Cfg_Chg->CMOSData[records.cmos_addr] = SysServRdCmosByte(records.cmos_addr);
    m.sti();
  } while (++records.cmos_addr != 0);
}

void Tembra::Cfg_Chgtocmosimage() {
  records.cmos_addr = kCmosFirst;
  do {
    records.cmos_data[records.cmos_addr] = records.Cfg_Chg->CMOSData[records.cmos_addr];
  } while (++records.cmos_addr != 0);
  std::copy_n(records.Cfg_Chg->BootSequenceData, kBootSeqLen, records.cmos_data + kBootSeqAt);
}

void Tembra::cmosimagetoCfg_Chg() {
  records.cmos_addr = kCmosFirst;
  do {
    records.Cfg_Chg->CMOSData[records.cmos_addr] = records.cmos_data[records.cmos_addr];
  } while (++records.cmos_addr != 0);
  std::copy_n(records.cmos_data + kBootSeqAt, kBootSeqLen, records.Cfg_Chg->BootSequenceData);
}

void Tembra::stamp_image() {
  std::copy_n(identity_.build_level.data(), kLevelLen, records.cmos_data + kLevelAt);
  records.cmos_data[kLevelAt + kLevelLen - 1] = 0;
  records.cmos_data[kConst03At] = kConst03;
  std::copy_n(identity_.prog_name.data(), kMarkLen, records.cmos_data + kMarkAt);
  records.cmos_data[kConst05At] = kConst05;
}

// Bytes 0-275 are added to what byte 276 holds.
void Tembra::computeCksum() {
  std::uint8_t sum = records.cmos_data[kChecksumAt];
  for (std::size_t k = 0; k < kChecksumAt; ++k) sum = static_cast<std::uint8_t>(sum + records.cmos_data[k]);
  records.cmos_data[kChecksumAt] = sum;
}

}  // namespace cmosutil
