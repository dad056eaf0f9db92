// SPDX-License-Identifier: GPL-2.0-or-later
// The capture path: the machine's configuration read into the record and the image, and the whole
// data file written: the image, then the EEPROM, VPD, BDA and EBDA sections.
#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

constexpr std::uint16_t kBdaLength = 0x11E;    // 0040:0000 up to physical 51Dh
constexpr std::uint32_t kMaxSection = 0xFFFF;  // the most a 4-digit length field can describe

}  // namespace

void Tembra::PrintWarning() {
  show("\n\n* * WARNING * *");
  show("\n\n    This system has enhanced security installed.");
  show("\n\n    Protected data can not be captured\n\n");
}

void Tembra::capture_path() {
  captureCMOS();

  // The security information request: the firmware fills the record in place, the boot-sequence
  // bytes in particular. The password buffer is the decoded password the gate verified (all zero
  // when none is installed) and the zero byte after it. Whatever the firmware answers, the capture
  // goes on, so its status is not looked at.
  static_cast<void>(
      povrtns::Request_PAP(processor(), far(records.Cfg_Chg), far(records.request_bfr->EnteredOLDPAP)));

  Cfg_Chgtocmosimage();
  computeCksum();

  // The image is in the file before the firmware is asked for anything more. The CMOS entry of the
  // block list already describes it (address of cmos_data, length 309) and stays as it is.
  put_text(std::string_view(reinterpret_cast<const char*>(records.cmos_data), layout::kImageSize));

  // VPD: where the BIOS says its record is, as long as the record says it is. Only AH tells
  // success; the carry flag is not examined. A length byte below 80h is the record's length, read
  // wrapping within the segment as every block is. One of 80h or above (which a widening with its
  // sign would make a length just below 64 KiB) is taken unsigned, and a record that would then run
  // past its segment's end is cut there.
  registers.regs.x.ax = firmware::bios_ax(firmware::kAhSystemService, firmware::kVpdAddress);
  int86x(firmware::kBiosInt);
  if (registers.regs.h.ah == firmware::kAhOk) {
    records.DataList.VPDDataPtr = {registers.sregs.es, registers.regs.x.di};
    const std::uint32_t length = m.peek8(records.DataList.VPDDataPtr + firmware::kVpdLengthAt);
    const std::uint32_t room = 0x10000u - records.DataList.VPDDataPtr.off;
    records.DataList.VPDDataLen = static_cast<std::uint16_t>(length < 0x80 ? length : std::min(length, room));
  } else if (!options.quiet) {
    PrintWarning();
  }

  // BDA: the BIOS Data Area and the bytes after it, 286 in all.
  records.DataList.BDADataPtr = {firmware::kBdaSegment, 0};
  records.DataList.BDADataLen = kBdaLength;

  // EBDA: its first byte is its size in KiB. A machine that names no EBDA gets an empty section.
  // The length field has 4 hex digits, so an EBDA of 64 KiB or more contributes its first FFFFh
  // bytes, and the length in the file describes exactly the bytes that follow it.
  if (const std::uint16_t segment = readsizeofEBDA(); segment != 0) {
    records.DataList.EBDADataPtr = {segment, 0};
    const std::uint32_t length = 1024u * m.peek8(records.DataList.EBDADataPtr);
    records.DataList.EBDADataLen = static_cast<std::uint16_t>(std::min(length, kMaxSection));
  }

  // The four sections. The EEPROM entry is never filled by a capture: its section is empty.
  write_section(layout::kEEPROM, records.DataList.EEPROMDataPtr, records.DataList.EEPROMDataLen,
                records.DataList.EEPROMDataSum);
  write_section(layout::kVPD, records.DataList.VPDDataPtr, records.DataList.VPDDataLen,
                records.DataList.VPDDataSum);
  write_section(layout::kBDA, records.DataList.BDADataPtr, records.DataList.BDADataLen,
                records.DataList.BDADataSum);
  write_section(layout::kEBDA, records.DataList.EBDADataPtr, records.DataList.EBDADataLen,
                records.DataList.EBDADataSum);
}

// --- Writing the data file

void Tembra::put_text(std::string_view text) {
  if (!records.cmos_ptr->put(text)) data_file_failed();
}

// One section: begin tag, length as 4 hex digits, the block's bytes, the block sum as 8 hex digits,
// end tag. The block is live memory: each byte is read once, into a buffer that is both summed and
// written, so the sum always agrees with the bytes in the file.
void Tembra::write_section(std::size_t section, FarPtr ptr, std::uint16_t len, std::uint32_t& sum) {
  const auto& tags = layout::kSections[section];
  char digits[16];

  put_text(tags.begin);
  std::snprintf(digits, sizeof digits, "%4.4x", static_cast<unsigned int>(len));
  put_text(digits);

  std::uint32_t total = layout::block_sum_start(len);
  // Offsets 0 to len-1 (at most FFFEh) fit the 16-bit offset arithmetic of a far pointer; a block
  // that reaches past its segment's end wraps to the segment's start, as a far pointer does. The
  // bytes are taken a run at a time, no run crossing the segment's end.
  std::array<std::uint8_t, 4096> run;
  for (std::uint32_t j = 0; j < len;) {
    const FarPtr at = ptr + static_cast<std::uint16_t>(j);
    const std::uint32_t n = std::min({len - j, 0x10000u - at.off, std::uint32_t{run.size()}});
    m.copy_from_far(at, std::span(run).first(n));
    total = layout::block_sum_add(total, std::span(run).first(n));
    put_text(std::string_view(reinterpret_cast<const char*>(run.data()), n));
    j += n;
  }

  sum = total;
  std::snprintf(digits, sizeof digits, "%8.8lx", static_cast<unsigned long>(sum));
  put_text(digits);
  put_text(tags.end);
}

}  // namespace cmosutil
