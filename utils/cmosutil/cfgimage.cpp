// The configuration image: the CMOS read into the record, the conversions between the record and
// the 309-byte image, the stamp and the image checksum.
#include <algorithm>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {

using namespace layout;

void Tembra::captureCMOS() {
  // One interrupt window per byte; the loop ends when the 8-bit counter wraps past FFh.
  cmos_addr = kCmosFirst;
  do {
    m.cli();
    Cfg_Chg->CMOSData[cmos_addr] = SysServRdCmosByte(cmos_addr);
    m.sti();
  } while (++cmos_addr != 0);
}

void Tembra::Cfg_Chgtocmosimage() {
  cmos_addr = kCmosFirst;
  do {
    cmos_data[cmos_addr] = Cfg_Chg->CMOSData[cmos_addr];
  } while (++cmos_addr != 0);
  std::copy_n(Cfg_Chg->BootSequenceData, kBootSeqLen, cmos_data + kBootSeqAt);
}

void Tembra::cmosimagetoCfg_Chg() {
  cmos_addr = kCmosFirst;
  do {
    Cfg_Chg->CMOSData[cmos_addr] = cmos_data[cmos_addr];
  } while (++cmos_addr != 0);
  std::copy_n(cmos_data + kBootSeqAt, kBootSeqLen, Cfg_Chg->BootSequenceData);
}

void Tembra::stamp_image() {
  std::copy_n(build_level.data(), kLevelLen, cmos_data + kLevelAt);
  cmos_data[kLevelAt + kLevelLen - 1] = 0;
  cmos_data[kConst03At] = kConst03;
  std::copy_n(prog_name.data(), kMarkLen, cmos_data + kMarkAt);
  cmos_data[kConst05At] = kConst05;
}

void Tembra::computeCksum() {
  for (std::size_t k = 0; k < kChecksumAt; ++k) {
    cmos_data[kChecksumAt] = static_cast<std::uint8_t>(cmos_data[kChecksumAt] + cmos_data[k]);
  }
}

}  // namespace cmosutil
