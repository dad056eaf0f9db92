// SPDX-License-Identifier: GPL-2.0-or-later
// The well-known CMOS fields of a PC and the tool's way of showing CMOS bytes.
#include "tools/fields.h"

#include <algorithm>

#include "firmware/contract.h"
#include "tools/masking.h"

namespace tool {
namespace {

using firmware::pc_cmos::kFields;

// The range is inclusive, so the last address is first + length - 1: a two-byte field at 15h ends
// at 16h. A one-byte field shows its single address without a dash.
std::string range(const CmosField& f) {
  return f.length == 1 ? address(f.first) : address(f.first) + "-" + address(f.first + f.length - 1);
}

// Low byte first: bytes 80h, 02h read as 0280h, or 640. Neither word reader checks its bounds, so
// `at` must be at most 254.
unsigned word_le(const CmosView& c, unsigned at) {
  return c.bytes[at] | (c.bytes[at + 1] << 8);
}
// High byte first, the order of the stored checksum: bytes 02h, 80h read as 0280h.
unsigned word_be(const CmosView& c, unsigned at) {
  return (c.bytes[at] << 8) | c.bytes[at + 1];
}

unsigned standard_sum(const CmosView& c) {
  return firmware::pc_cmos::checksum(c.bytes);
}

// Testing the start is enough, because a view holds everything from `first` up to FFh. A field
// that starts below `first` is left out whole, even if its tail is held.
bool held(const CmosView& c, const CmosField& f) {
  return f.first >= c.first;
}

}  // namespace

std::span<const CmosField> cmos_fields() {
  return kFields;
}

// Each field covers first up to, but not including, first + length. The pointer is into the shared
// table, so callers must not free it.
const CmosField* field_at(unsigned a) {
  for (const CmosField& f : kFields) {
    if (a >= f.first && a < f.first + f.length) return &f;
  }
  return nullptr;
}

bool masked(unsigned a) {
  return masking::cmos_masked(a);
}

std::string field_label(unsigned a) {
  std::string out;
  add_field_label(out, a);
  return out;
}

void add_field_label(std::string& out, unsigned a) {
  const CmosField* f = field_at(a);
  if (f == nullptr) return;
  out += f->name;
  // A password byte gets the bare name, with no hint of its place in the field.
  if (f->kind == FieldKind::password || f->length == 1) return;
  // Words: the checksum keeps its high byte first, the memory sizes their low byte first.
  const bool first_byte = a == f->first;
  // At a field's first address this gives "high byte" for a checksum and "low byte" for a memory
  // size; at the second address the two swap.
  const bool high = f->kind == FieldKind::checksum ? first_byte : !first_byte;
  out += high ? std::string_view(", high byte") : std::string_view(", low byte");
}

std::string cell(unsigned a, std::uint8_t v) {
  return masking::cmos_cell(a, v);
}

std::string cmos_table(const CmosView& c) {
  // Rows start on a multiple of 16. With `first` at 1Ah the table starts at 10h and has 240 cells,
  // the first ten of them blank.
  const unsigned first = c.first & ~0xFu;
  return table16(
      256 - first,
      [&](std::size_t i) {
        const unsigned a = first + static_cast<unsigned>(i);
        // Two spaces stand in for an address that is not held, as wide as two hex digits, so the
        // columns stay aligned.
        return a < c.first ? std::string("  ") : cell(a, c.bytes[a]);
      },
      [&](std::size_t i) { return hex2(static_cast<std::uint8_t>(first + i)) + " "; });
}

Json cmos_json(const CmosView& c) {
  Json out = Json::object();
  for (unsigned a = c.first; a < 256; ++a) out[hex2(a)] = cell(a, c.bytes[a]);
  return out;
}

std::string fields_text(const CmosView& c) {
  std::string out;
  for (const CmosField& f : kFields) {
    if (!held(c, f)) continue;
    std::string value, meaning;
    switch (f.kind) {
      case FieldKind::byte:
        value = hex2(c.bytes[f.first]);
        break;
      case FieldKind::kib_word:
        value = hexh4(word_le(c, f.first));
        meaning = std::to_string(word_le(c, f.first)) + " KiB";
        break;
      case FieldKind::checksum: {
        const unsigned stored = word_be(c, f.first), sum = standard_sum(c);
        value = hexh4(stored);
        // On a mismatch both numbers are shown: the stored one as the value, the computed one
        // here.
        meaning = stored == sum ? "the sum of 10h-2dh" : "but 10h-2dh sum to " + hexh4(sum);
        break;
      }
      case FieldKind::password:
        // The bytes themselves never reach the text; they only decide between "installed" and
        // "none installed".
        value = masking::kMask;
        meaning = firmware::pap_installed(c.bytes) ? "installed" : "none installed";
        break;
    }
    std::string line = "  " + pad(range(f), 9) + pad(f.name, 26) + value;
    // Padding only when there is a meaning lines the meanings up and leaves no trailing blanks on
    // the other lines.
    if (!meaning.empty()) line = pad(line, 45) + " " + meaning;
    out += line + "\n";
  }
  return out;
}

// Picks and masks fields as fields_text does, but gives a checksum's stored and computed sums side
// by side, leaving the comparison to the reader.
Json fields_json(const CmosView& c) {
  Json out = Json::array();
  for (const CmosField& f : kFields) {
    if (!held(c, f)) continue;
    Json j{{"address", hex2(f.first)}, {"length", f.length}, {"key", f.key}, {"name", f.name}};
    switch (f.kind) {
      case FieldKind::byte:
        j["value"] = hex2(c.bytes[f.first]);
        break;
      case FieldKind::kib_word:
        j["value"] = hex4(word_le(c, f.first));
        j["kib"] = word_le(c, f.first);
        break;
      case FieldKind::checksum:
        j["value"] = hex4(word_be(c, f.first));
        j["computed"] = hex4(standard_sum(c));
        break;
      case FieldKind::password:
        j["value"] = masking::kMask;
        j["installed"] = firmware::pap_installed(c.bytes);
        break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tool
