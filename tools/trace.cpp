// SPDX-License-Identifier: GPL-2.0-or-later
// The trace of a machine's last run as readable lines: service names and what they answered,
// from the register values that the machine records at its firmware boundary.
#include "tools/trace.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "firmware/contract.h"
#include "firmware/sim/trace_text.h"
#include "support/files.h"
#include "tools/fields.h"
#include "tools/json_text.h"
#include "tools/masking.h"

namespace tool {
namespace {

namespace fw = firmware;

constexpr std::size_t kWhat = 60;  // width of the request part of a line

// A register or port value as the trace records it: up to 8 hex digits, a masked byte as "**".
[[gnu::always_inline]] inline std::optional<unsigned> parse_hex(std::string_view s) {
  return masking::trace_hex(s);
}

// An event as the JSON library holds it. The reading below works on it or on a TextView alike.
class JsonView {
 public:
  explicit JsonView(const Json& j) : j_(&j) {}
  bool is_object() const { return j_->is_object(); }
  std::size_t size() const { return j_->size(); }
  bool contains(const char* key) const { return is_object() && j_->contains(key); }
  std::optional<std::string_view> string(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  }
  bool object(const char* key) const {
    const Json* v = find(key);
    return v != nullptr && v->is_object();
  }
  JsonView member(const char* key) const { return JsonView(*find(key)); }  // only where object(key)
  // A number as the library converts it to an int.
  std::optional<int> number(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<int>();
  }
  // A number without a sign.
  std::optional<std::uint64_t> unsigned_number(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
  }

 private:
  const Json* find(const char* key) const {
    if (!is_object()) return nullptr;
    const auto it = j_->find(key);
    return it == j_->end() ? nullptr : &*it;
  }
  const Json* j_;
};

// Inlined, so that a key given as a literal finds its register's place as the program is built.
template <typename View>
[[gnu::always_inline]] inline std::optional<unsigned> hex_value(const View& obj, const char* key) {
  const std::optional<std::string_view> s = obj.string(key);
  return s ? parse_hex(*s) : std::nullopt;
}

template <typename View>
std::string text_of(const View& obj, const char* key) {
  const std::optional<std::string_view> s = obj.string(key);
  return s ? std::string(*s) : std::string{};
}

// `what`, then the result (and `tail`) at column kWhat + 1, one space after a longer `what`.
std::string line(std::string what, std::string_view result, std::string_view tail = {}) {
  std::string out = std::move(what);
  out.reserve(std::max(out.size(), kWhat) + 1 + result.size() + tail.size());
  if (!result.empty()) {
    out.append(out.size() < kWhat + 1 ? kWhat + 1 - out.size() : 1, ' ');
    out += result;
  }
  out += tail;
  return out;
}

// Lower-case hex of at least four digits, as "%04x" writes it, added to `out`.
void add_hex04(std::string& out, unsigned v) {
  int digits = 4;
  while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
  support::append_hex(out, v, digits);
}
// Two digits and "h" (hexh2), added to `out`.
void add_hexh2(std::string& out, unsigned v) {
  support::append_hex(out, v & 0xFF, 2);
  out += 'h';
}
std::string hex04(unsigned v) {
  std::string s;
  add_hex04(s, v);
  return s;
}

std::string port_name(unsigned port) {
  switch (port) {
    case fw::kPortChipset:
      return " (chipset byte)";
    case fw::kPortKbdCommand:
      return " (keyboard controller)";
    case fw::kPortSmiCommand:
      return " (SMI command)";
    case fw::kPortSecurityPrep:
      return " (security request)";
    case fw::kPortFlashControl:
      return " (flash control)";
    default:
      return "";
  }
}

std::string paragraphs(unsigned n) {
  return std::to_string(n) + (n == 1 ? " paragraph" : " paragraphs");
}

// The answer of a BIOS call: AH = 00h is success.
std::string bios_failure(unsigned ah) {
  if (ah == fw::kAhUnsupported) return "-> not supported (AH=86h)";
  if (ah == fw::kAhBadArgument) return "-> bad argument (AH=01h)";
  return "-> failed (AH=" + hexh2(ah) + ")";
}

template <typename View>
TraceLine int15(const View& in, const View& out, bool interrupts) {
  const unsigned ax = hex_value(in, "ax").value_or(0), bx = hex_value(in, "bx").value_or(0);
  const unsigned cx = hex_value(in, "cx").value_or(0), di = hex_value(in, "di").value_or(0);
  const unsigned es = hex_value(in, "es").value_or(0);
  const unsigned oax = hex_value(out, "ax").value_or(0);
  const unsigned oah = oax >> 8;
  const bool ok = oah == fw::kAhOk;
  const std::string_view flag = interrupts ? "" : "  [interrupts off]";
  TraceLine t{"int15", "", ""};
  // The request: the call, then what it asks for.
  std::string what;
  what.reserve(kWhat + 24);
  what += std::string_view("INT 15h ");
  add_hex04(what, ax);
  what += std::string_view("h  ");
  std::string result = ok ? "-> ok" : bios_failure(oah);

  switch (ax >> 8) {
    case fw::kAhCmosService: {
      const unsigned bank = bx >> 8, index = bx & 0xFF;
      const unsigned addr = bank * 0x80 + index;
      const bool in_range = bank <= 1 && index <= 0x7F;
      // The byte asked for, and its field's name where it has one.
      const auto where = [&] {
        if (!in_range) {
          what += "bank " + hexh2(bank) + " index " + hexh2(index);
          return;
        }
        add_hexh2(what, addr);
        if (field_at(addr) != nullptr) {
          what += std::string_view(" (");
          add_field_label(what, addr);
          what += ')';
        }
      };
      switch (ax & 0xFF) {
        case fw::kCmosRead:
          t.service = "read CMOS byte";
          what += std::string_view("read CMOS ");
          where();
          if (ok) {
            result = "-> ";
            result += in_range ? cell(addr, oax & 0xFF) : hex2(oax & 0xFF);
          }
          break;
        case fw::kCmosWrite:
          t.service = "write CMOS byte";
          what += "write CMOS ";
          where();
          what += " <- ";
          what += in_range ? cell(addr, cx & 0xFF) : hex2(cx & 0xFF);
          break;
        case fw::kCmosRecomputeChecksums:
          t.service = "recompute CMOS checksum";
          what += "recompute the CMOS checksum (2eh-2fh)";
          break;
        default:
          t.service = "CMOS service";
          what += "CMOS service, function " + hexh2(ax & 0xFF);
      }
      break;
    }
    case fw::kAhEbdaSegment:
      t.service = "EBDA segment";
      what += "EBDA segment";
      if (ok) result = "-> " + hexh4(hex_value(out, "es").value_or(0));
      break;
    case fw::kAhSystemService:
      switch (ax & 0xFF) {
        case fw::kEepromRead:
          t.service = "read EEPROM";
          what += "read " + std::to_string(cx) + " EEPROM bytes at " + hexh4(bx) + " to " + hex04(es) + ":" +
                  hex04(di);
          break;
        case fw::kEepromWrite:
          t.service = "write EEPROM";
          what += "write " + std::to_string(cx) + " EEPROM bytes at " + hexh4(bx) + " from " + hex04(es) +
                  ":" + hex04(di);
          break;
        case fw::kEepromRecomputeChecksum:
          t.service = "recompute EEPROM checksum";
          what += "recompute the EEPROM checksum";
          break;
        case fw::kVpdAddress:
          t.service = "VPD address";
          what += "VPD address";
          if (ok)
            result = "-> " + hex04(hex_value(out, "es").value_or(0)) + ":" +
                     hex04(hex_value(out, "di").value_or(0));
          break;
        default:
          t.service = "system service";
          what += "system service " + hexh4(ax);
      }
      break;
    default:
      t.service = "BIOS service";
      what += "BIOS service " + hexh4(ax);
  }
  t.text = line(std::move(what), result, flag);
  return t;
}

template <typename View>
TraceLine int21(const View& in, const View& out, bool cf) {
  const unsigned ax = hex_value(in, "ax").value_or(0), bx = hex_value(in, "bx").value_or(0);
  const unsigned es = hex_value(in, "es").value_or(0);
  const unsigned oax = hex_value(out, "ax").value_or(0), obx = hex_value(out, "bx").value_or(0);
  const std::string call = "INT 21h " + hex04(ax) + "h  ";
  TraceLine t{"int21", "", ""};
  std::string what, result;
  switch (ax >> 8) {
    case fw::kDosAllocate:
      t.service = "allocate memory";
      what = "allocate " + paragraphs(bx);
      result = cf ? "-> failed, error " + hexh4(oax) + ", largest free block " + paragraphs(obx)
                  : "-> segment " + hexh4(oax);
      break;
    case fw::kDosFree:
      t.service = "release memory";
      what = "release the block at segment " + hexh4(es);
      result = cf ? "-> failed, error " + hexh4(oax) : "-> ok";
      break;
    default:
      t.service = "DOS service";
      what = "DOS service " + hexh2(ax >> 8);
      result = cf ? "-> failed, error " + hexh4(oax) : "-> ok";
  }
  t.text = line(call + what, result);
  return t;
}

template <typename View>
TraceLine smi(const View& in, const std::optional<std::string_view>& eax_out) {
  const unsigned eax = hex_value(in, "eax").value_or(0);
  const unsigned code = (eax >> 8) & 0xFF;
  const std::string ebx = text_of(in, "ebx"), ecx = text_of(in, "ecx");
  const bool with_password = ebx.find('*') != std::string::npos || ecx.find('*') != std::string::npos;
  const auto edi = hex_value(in, "edi").value_or(0);
  const std::optional<unsigned> answer = eax_out ? parse_hex(*eax_out) : std::nullopt;
  const bool answered = answer && *answer != eax;
  const unsigned status = answer ? (*answer & 0xFFFF) : 0;

  TraceLine t{"smi", "", ""};
  std::string what, result;
  const std::string password = with_password ? ", with a password" : ", without a password";
  const std::string record = ", record at " + hexh8(edi);
  switch (code) {
    case fw::kSmiIsPapInstalled:
      t.service = "password installed?";
      what = "is an administrative password installed?";
      result = (status & fw::kSmiStatusNoPap) ? "none installed" : "installed";
      break;
    case fw::kSmiCheckPap:
      t.service = "check password";
      what = "check the password" + password;
      result = (status & fw::kSmiStatusRefused) ? "rejected" : "accepted";
      break;
    case fw::kSmiInfoRequest:
      t.service = "security information request";
      what = "security information request" + password + record;
      result = (status & fw::kSmiStatusRefused) ? "refused" : "ok";
      break;
    case fw::kSmiChangeRequest:
      t.service = "security change request";
      what = "security change request" + password + record;
      if (status & fw::kSmiStatusRefused) {
        result = "refused";
      } else if (status & fw::kSmiStatusWriteEEPROM) {
        result = "ok, write the packet to the EEPROM";
      } else {
        result = "ok";
      }
      break;
    case fw::kSmiUnlockFlash:
      t.service = "unlock flash";
      what = "unlock the flash" + password;
      result = (status & fw::kSmiStatusRefused) ? "rejected" : "ok";
      break;
    default:
      t.service = "SMI function";
      what = "function " + hexh2(code);
      result = "";
  }
  if (!answered) {
    result = "no answer";
  }
  t.text = line("SMI " + hex2(static_cast<std::uint8_t>(code)) + "h  " + what,
                "-> " + (answered ? hexh4(status) + " " + result : result));
  return t;
}

template <typename View>
TraceLine interrupt(const std::string& vector, const View& in, const View& out, bool interrupts, bool cf) {
  if (vector == "15") return int15(in, out, interrupts);
  if (vector == "21") return int21(in, out, cf);
  const std::string what = strprintf("INT %sh %04xh  interrupt %sh", lower(vector).c_str(),
                                     hex_value(in, "ax").value_or(0), lower(vector).c_str());
  return TraceLine{"int", "interrupt", line(what, cf ? "-> failed (carry set)" : "-> ok")};
}

// What an event is, or nothing when it is none that the machine writes.
template <typename View>
std::optional<TraceLine> describe(const View& e) {
  if (!e.is_object()) return std::nullopt;
  const auto string_at = [&e](const char* key) { return hex_value(e, key).has_value(); };
  const auto object_at = [&e](const char* key) { return e.object(key); };

  if (string_at("int") && object_at("in") && object_at("out")) {
    const View out = e.member("out");
    return interrupt(text_of(e, "int"), e.member("in"), out, e.number("if").value_or(1) != 0,
                     out.number("cf").value_or(0) != 0);
  }
  if (object_at("smi") && hex_value(e.member("smi"), "eax")) return smi(e.member("smi"), e.string("eax"));
  if (string_at("in") && string_at("value")) {
    const unsigned port = hex_value(e, "in").value_or(0);
    return TraceLine{
        "port_in", "port read",
        line("in   port " + hexh4(port) + port_name(port), "-> " + lower(text_of(e, "value")) + "h")};
  }
  if (string_at("out") && string_at("value")) {
    const unsigned port = hex_value(e, "out").value_or(0);
    return TraceLine{
        "port_out", "port write",
        line("out  port " + hexh4(port) + port_name(port) + " <- " + lower(text_of(e, "value")) + "h", "")};
  }
  if (string_at("reset")) {
    return TraceLine{"reset", "restart",
                     "restart requested (reset flag at 0040:0072 = " + lower(text_of(e, "reset")) + "h)"};
  }
  if (e.contains("key") && e.size() == 1)
    return TraceLine{"key", "key read", "one key read from the console"};
  if (string_at("write")) {
    if (const std::optional<std::uint64_t> bytes = e.unsigned_number("bytes")) {
      return TraceLine{"write", "write to handle",
                       "write " + std::to_string(*bytes) + " bytes to handle " + lower(text_of(e, "write")) +
                           "h (the console)"};
    }
  }
  return std::nullopt;
}

}  // namespace

TraceLine describe_event(const Json& e) {
  if (std::optional<TraceLine> t = describe(JsonView(e))) return std::move(*t);
  // The event as JSON writes it, and what JSON leaves as it is (DEL, bytes beyond ASCII) as
  // printable writes it.
  return {"unknown", "",
          "unrecognised event " +
              support::printable(e.dump(-1, ' ', false, Json::error_handler_t::replace), std::string::npos)};
}

TraceLine describe_event(const firmware::sim::TraceEvent& e) {
  if (std::optional<TraceLine> t = describe(TextView(e))) return std::move(*t);
  // One the machine does not write, as its compact text reads.
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  e.Accept(writer);
  return describe_event(Json::parse(std::string_view(text.GetString(), text.GetSize())));
}

}  // namespace tool
