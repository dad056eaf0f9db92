// SPDX-License-Identifier: GPL-2.0-or-later
// The well-known CMOS fields of a PC, by address, and how the tool shows CMOS bytes. The one place
// that names them and that masks the administrative password: inspect, diff and machine show all
// print CMOS through here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "firmware/pc_cmos.h"
#include "tools/tool.h"

namespace tool {

using CmosField = firmware::pc_cmos::Field;
using firmware::pc_cmos::FieldKind;

std::span<const CmosField> cmos_fields();
// The field that holds `address`, if any.
const CmosField* field_at(unsigned address);
// Whether the byte at `address` is never shown (the administrative password, B8h-BEh).
bool masked(unsigned address);
// The field name for one address: "equipment", "base memory, low byte", "" for no field.
std::string field_label(unsigned address);
// The same added to `out` (nothing for no field): a trace's description names a field an event.
void add_field_label(std::string& out, unsigned address);

// CMOS bytes indexed by address. Addresses below `first` are not held (a data file holds 10h-FFh).
struct CmosView {
  std::array<std::uint8_t, 256> bytes{};
  unsigned first = 0;
};

// A byte as shown: two hex digits, or "**" for a password byte.
std::string cell(unsigned address, std::uint8_t value);

// The 16-column table of the held addresses, "**" for the password.
std::string cmos_table(const CmosView& cmos);
// {"10": "40", ..., "b8": "**", ...}
Json cmos_json(const CmosView& cmos);

// The named fields with their values and what they mean.
std::string fields_text(const CmosView& cmos);
Json fields_json(const CmosView& cmos);

}  // namespace tool
