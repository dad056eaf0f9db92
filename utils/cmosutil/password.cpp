// SPDX-License-Identifier: GPL-2.0-or-later
// The administrative password: the gate, the scan-code decoding, the encoding of a new password and
// the lookup of the password argument.
#include <cstring>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

constexpr std::size_t kPapText = 14;  // 7 scan codes, two characters each

// A character's value: its code as a signed 8-bit number, less 30h for digits, 57h for 'a'-'f' and
// 37h for anything else ('A'-'F' among them, and the terminating zero).
int digit_value(char c) {
  const int code = static_cast<signed char>(c);
  if (c >= '0' && c <= '9') return code - 0x30;
  if (c >= 'a' && c <= 'f') return code - 0x57;
  return code - 0x37;
}

// Copies a password argument's text: at most 14 characters, the rest of the 14 zero-filled.
void copy_pap_text(char* dst, const char* value) {
  std::strncpy(dst, value, kPapText);
}

}  // namespace

void satox(const char* astring, std::uint8_t* hstring, std::int16_t length) {
  std::int16_t produced = 0;
  while (produced < length && *astring != '\0') {
    auto byte = static_cast<std::uint8_t>(digit_value(*astring) * 16);
    ++astring;
    const char low = *astring;
    byte = static_cast<std::uint8_t>(byte + digit_value(low));
    hstring[produced++] = byte;
    if (low == '\0') break;  // an odd number of characters: the text has ended
    ++astring;
  }
}

bool new_password_valid(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > kPapText || n % 2 != 0) return false;
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t k = 0; k < n; k += 2) {
    if (!hex(text[k]) || !hex(text[k + 1])) return false;
    std::uint8_t scan = 0;
    satox(text + k, &scan, 1);
    if (scan == 0x00 || scan == 0xF0) return false;
  }
  return true;
}

void flipNibbles(std::uint8_t* password, std::int16_t charCount) {
  const std::int16_t count = charCount < static_cast<std::int16_t>(kPapLen) ? charCount : kPapLen;
  std::int16_t i = 0;
  for (; i < count && password[i] != 0; ++i) {
    const auto v = static_cast<std::int8_t>(password[i]);
    const auto high = static_cast<std::uint8_t>(v >> 4);  // the sign bit is copied in
    const auto low = static_cast<std::uint8_t>(v * 16);
    password[i] = static_cast<std::uint8_t>(~static_cast<std::uint8_t>(low + high));
  }
  for (; i < static_cast<std::int16_t>(kPapLen); ++i) password[i] = 0xFF;
}

void parsoldPAP(char* tempPAP, std::int16_t argc, char** argv) {
  for (std::int16_t i = 2; i < argc; ++i) {
    if (!takes(kPap, argv[i])) continue;
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    const std::size_t n = std::strlen(value) < kPapText ? std::strlen(value) : kPapText;
    std::memcpy(tempPAP, value, n);
    if (n < kPapText) tempPAP[n] = '\0';
  }
}

void Tembra::password_gate() {
  if (povrtns::isPAPinst(processor()) & firmware::kSmiStatusNoPap) return;

  int i = 2;
  while (i < options.argc && gate_.papnotfound == 1) {
    if (takes(kPap, options.argv[i])) {
      copy_pap_text(gate_.TempPAP, i + 1 < options.argc ? options.argv[i + 1] : "");
      satox(gate_.TempPAP, records.request_bfr->EnteredOLDPAP, static_cast<std::int16_t>(kPapLen));
      if (povrtns::chkPAP(processor(), far(records.request_bfr->EnteredOLDPAP)) &
          firmware::kSmiStatusRefused) {
        say("Incorrect or missing password.");
        end_run(kExitPassword);
      }
      gate_.papnotfound = 0;
    } else {
      ++i;
    }
  }
  if (gate_.papnotfound == 1) {
    say("Password required\n");
    end_run(kExitPassword);
  }
}

}  // namespace cmosutil
