// SPDX-License-Identifier: GPL-2.0-or-later
// The security firmware: the system-management code that a byte written to port B2h wakes.
//
// Calling convention. OUT DX,AL with DX = 00B2h, AL = 20h and bits 16-31 of EAX = 534Dh is a call;
// AH holds the function code. The firmware answers in AX only: bits 16-31 of EAX and every other
// register come back as loaded. An unknown function code, or a machine whose `services.smi` is
// false, gives no answer at all: EAX stays as loaded (so AX reads back as code * 100h + 20h).
//
// The administrative password lives in CMOS 0B8h-0BEh, one byte per scan code, each byte encoded
// by encode_scan_code() (below) and the positions after the last scan code holding FFh; no password
// is installed while all seven bytes are FFh. A caller hands a password as the scan codes of an
// 8-byte buffer in EBX (bytes 0-3, byte 0 lowest) and ECX (bytes 4-7). Bytes 0-6 are encoded the
// same way up to the first 00h byte, FFh after it; the password matches when the seven encoded
// bytes equal CMOS 0B8h-0BEh. (An empty password therefore matches exactly when none is installed.)
//
// Records are handed by physical address in EDI: the configuration record, 379 bytes, with the
// CMOS image at +0, the 32 boot-sequence bytes at +256 and the 91-byte security change packet at
// +288. Bytes of a record that fall outside the address space read as FFh and are not written.
//
//   03h  password installed?   AX = 0001h none installed, 0000h one is.
//   05h  check password        AX = 0000h match, 0004h no match.
//   0Ah  unlock flash          as 05h; the flash has no lock in this model.
//   08h  information request   installed and no match: AX = 0004h, record untouched. Otherwise the
//                              firmware's 32 boot-sequence bytes go to the record at +256, AX = 0000h.
//   04h  change request        installed and no match: AX = 0004h, nothing changes. Otherwise the
//                              firmware takes the record's boot-sequence bytes (+256) as its own and
//                              fills the record's change packet (+288), packed little-endian:
//                                +0   Req_type     01h
//                                +1   NewPAP       zero (a new password travels in the CMOS image)
//                                +8   NewHDP       zero
//                                +16  NewCMOSHash  SHA-1 of the record's CMOS bytes 10h-FFh
//                                +36  OldCMOSHash  SHA-1 of the machine's CMOS bytes 10h-FFh
//                                +56  reserved     zero
//                                +62  C_PAP        CMOS 0B8h-0BEh, the encoded current password
//                                +69  C_CRC        the first two bytes of the SHA-1 of bytes 0-68
//                                +71  DUMMY        zero
//                              and answers AX = 0000h, or 0040h (write the packet to the EEPROM)
//                              under enhanced security. The machine's CMOS itself is not changed:
//                              the caller writes it byte by byte afterwards.
//                              `firmware.change_status`, when set, is the answer to every change
//                              request. With bit 2 (04h, refused) set in it nothing changes;
//                              otherwise the work above is done when the password matches.
#include "firmware/sim/security_firmware.h"

#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include "firmware/contract.h"

namespace firmware::sim {

std::uint8_t encode_scan_code(std::uint8_t scan) {
  const int v = static_cast<std::int8_t>(scan);
  const int high = (v >> 4) & 0xFF;  // arithmetic shift of the signed byte, taken modulo 256
  const int low = (v * 16) & 0xFF;
  return static_cast<std::uint8_t>(~((low + high) & 0xFF));
}

namespace detail {
namespace {

// The CMOS bytes that the change packet's hashes cover.
constexpr std::uint32_t kHashedCmosFirst = 0x10;
constexpr std::uint32_t kHashedCmosCount = 0x100 - kHashedCmosFirst;

using Sha1 = std::array<std::uint8_t, 20>;

static_assert(SHA1_DIGEST_SIZE == std::tuple_size_v<Sha1>);

// SHA-1 of the change packet's hashes. nettle's digest routines need no set-up and cannot fail.
Sha1 sha1(std::span<const std::uint8_t> bytes) {
  Sha1 out{};
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, bytes.size(), bytes.data());
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

}  // namespace

bool SecurityFirmware::call(Cpu& cpu) {
  if (!state_.services.smi) return false;
  if (low16(cpu.edx) != kPortSmiCommand || low8(cpu.eax) != kSmiCommand || (cpu.eax >> 16) != kSmiSignature) {
    return false;
  }
  const bool installed = pap_installed(state_.cmos);
  std::uint16_t status = 0;
  switch (high8(cpu.eax)) {
    case kSmiIsPapInstalled:
      status = installed ? kSmiStatusOk : kSmiStatusNoPap;
      break;
    case kSmiCheckPap:
    case kSmiUnlockFlash:
      status = password_matches(cpu) ? kSmiStatusOk : kSmiStatusRefused;
      break;
    case kSmiInfoRequest:
      if (installed && !password_matches(cpu)) {
        status = kSmiStatusRefused;
      } else {
        write_record(std::uint64_t{cpu.edi} + kRecordBootSequenceAt, state_.boot_sequence);
        status = kSmiStatusOk;
      }
      break;
    case kSmiChangeRequest:
      status = change_request(cpu.edi, !installed || password_matches(cpu));
      break;
    default:
      return false;
  }
  set_low16(cpu.eax, status);
  return true;
}

bool SecurityFirmware::password_matches(const Cpu& cpu) const {
  const std::uint64_t given = (std::uint64_t{cpu.ecx} << 32) | cpu.ebx;
  bool ended = false;
  for (std::size_t i = 0; i < kPapLen; ++i) {
    const auto scan = static_cast<std::uint8_t>(given >> (8 * i));
    ended = ended || scan == 0;
    const std::uint8_t encoded = ended ? kPapUnused : encode_scan_code(scan);
    if (encoded != state_.cmos[kPapFirst + i]) return false;
  }
  return true;
}

std::uint16_t SecurityFirmware::change_request(std::uint32_t record, bool matches) {
  std::uint16_t status = 0;
  if (state_.change_status) {
    status = *state_.change_status;
    if ((status & kSmiStatusRefused) != 0 || !matches) return status;
  } else {
    if (!matches) return kSmiStatusRefused;
    status = state_.enhanced_security ? kSmiStatusWriteEEPROM : kSmiStatusOk;
  }

  read_record(std::uint64_t{record} + kRecordBootSequenceAt, state_.boot_sequence);
  std::array<std::uint8_t, kHashedCmosCount> new_cmos{};
  read_record(std::uint64_t{record} + kHashedCmosFirst, new_cmos);
  std::array<std::uint8_t, kPacketSize> packet{};
  packet[kPacketReqTypeAt] = 0x01;
  const Sha1 new_hash = sha1(new_cmos);
  const Sha1 old_hash = sha1(std::span(state_.cmos).subspan(kHashedCmosFirst, kHashedCmosCount));
  std::copy(new_hash.begin(), new_hash.end(), packet.begin() + kPacketNewCmosHashAt);
  std::copy(old_hash.begin(), old_hash.end(), packet.begin() + kPacketOldCmosHashAt);
  std::copy_n(state_.cmos.begin() + kPapFirst, kPapLen, packet.begin() + kPacketCurrentPapAt);
  const Sha1 crc = sha1(std::span(packet).first(kPacketCrcAt));
  packet[kPacketCrcAt] = crc[0];
  packet[kPacketCrcAt + 1] = crc[1];
  write_record(std::uint64_t{record} + kRecordPacketAt, packet);
  return status;
}

void SecurityFirmware::read_record(std::uint64_t at, std::span<std::uint8_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = at + i < memory_.size() ? memory_[at + i] : 0xFF;
}

void SecurityFirmware::write_record(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size() && at + i < memory_.size(); ++i) memory_[at + i] = bytes[i];
}

}  // namespace detail
}  // namespace firmware::sim
