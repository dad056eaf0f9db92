// SPDX-License-Identifier: GPL-2.0-or-later
// The default desktop varied one way at a time: the machines on which a rehearsed run is held
// against the real one (the plan property table, and the fuzz_plan target, which combines them).
// Header only, so that a fuzz target can use it without the test kit's library.
#pragma once

#include <string_view>
#include <vector>

#include "firmware/contract.h"
#include "firmware/sim/security_firmware.h"
#include "firmware/sim/sim_machine.h"
#include "support/hex.h"

namespace testkit {

// The administrative password of the Password variant: scan codes 10h 11h 12h, as /pap takes them.
inline constexpr std::string_view kVariantPap = "101112";

struct MachineVariant {
  const char* name;
  firmware::sim::Json patch;  // merged into the machine file
  bool password = false;      // kVariantPap installed in CMOS B8h-BEh
};

inline const std::vector<MachineVariant>& machine_variants() {
  using firmware::sim::Json;
  static const std::vector<MachineVariant> variants{
      {"Default", Json::object()},
      {"OtherLevel", {{"rom", {{"vpd", {{"build_level", "2C0106XEU"}}}}}}},
      {"OtherBuild", {{"rom", {{"vpd", {{"build_level", "2D0105XEU"}}}}}}},
      {"Password", Json::object(), true},
      {"EnhancedSecurity", {{"firmware", {{"enhanced_security", true}}}}},
      {"SmiOff", {{"services", {{"smi", false}}}}},
      {"CmosServiceOff", {{"services", {{"cmos", false}}}}},
      {"EepromServiceOff", {{"services", {{"eeprom", false}}}}},
      {"RefusingFirmware", {{"firmware", {{"change_status", 4}}}}},
      {"LittleDosMemory", {{"memory_kb", 128}}},
      {"NoEbda", {{"ebda_kb", 0}}},
  };
  return variants;
}

// `doc` with the variant applied (a document that is not a valid machine file throws
// firmware::sim::MachineFileError).
inline firmware::sim::Json vary(firmware::sim::Json doc, const MachineVariant& v) {
  doc.merge_patch(v.patch);
  if (v.password) {
    auto cmos = firmware::sim::parse_machine(doc).cmos;
    const std::uint8_t keys[] = {0x10, 0x11, 0x12};
    for (std::size_t i = 0; i < firmware::kPapLen; ++i) {
      cmos[firmware::kPapFirst + i] =
          i < std::size(keys) ? firmware::sim::encode_scan_code(keys[i]) : firmware::kPapUnused;
    }
    doc["cmos"] = support::hex_bytes(cmos);
  }
  return doc;
}

}  // namespace testkit
