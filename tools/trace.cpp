// The trace of a machine's last run as readable lines: service names and what they answered,
// from the register values that the machine records at its firmware boundary.
#include "tools/trace.h"

#include <optional>

#include "firmware/contract.h"
#include "tools/fields.h"
#include "tools/masking.h"

namespace tool {
namespace {

namespace fw = firmware;

constexpr std::size_t kWhat = 60;  // width of the request part of a line

// A register or port value as the trace records it: up to 8 hex digits, a masked byte as "**".
std::optional<unsigned> parse_hex(const std::string& s) {
  return masking::trace_hex(s);
}

std::optional<unsigned> hex_value(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return parse_hex(it->get_ref<const std::string&>());
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string line(std::string_view what, std::string_view result) {
  std::string out(what);
  if (!result.empty()) out = pad(out, kWhat + 1) + std::string(result);
  return out;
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

TraceLine int15(const Json& in, const Json& out, bool interrupts) {
  const unsigned ax = hex_value(in, "ax").value_or(0), bx = hex_value(in, "bx").value_or(0);
  const unsigned cx = hex_value(in, "cx").value_or(0), di = hex_value(in, "di").value_or(0);
  const unsigned es = hex_value(in, "es").value_or(0);
  const unsigned oax = hex_value(out, "ax").value_or(0);
  const unsigned oah = oax >> 8;
  const bool ok = oah == fw::kAhOk;
  const std::string call = strprintf("INT 15h %04xh  ", ax);
  const std::string flag = interrupts ? "" : "  [interrupts off]";
  TraceLine t{"int15", "", ""};
  std::string what, result = ok ? "-> ok" : bios_failure(oah);

  switch (ax >> 8) {
    case fw::kAhCmosService: {
      const unsigned bank = bx >> 8, index = bx & 0xFF;
      const unsigned addr = bank * 0x80 + index;
      const bool in_range = bank <= 1 && index <= 0x7F;
      const std::string where = in_range ? address(addr) : "bank " + hexh2(bank) + " index " + hexh2(index);
      const std::string field = in_range && !field_label(addr).empty() ? " (" + field_label(addr) + ")" : "";
      switch (ax & 0xFF) {
        case fw::kCmosRead:
          t.service = "read CMOS byte";
          what = "read CMOS " + where + field;
          if (ok) result = "-> " + (in_range ? cell(addr, oax & 0xFF) : hex2(oax & 0xFF));
          break;
        case fw::kCmosWrite:
          t.service = "write CMOS byte";
          what =
              "write CMOS " + where + field + " <- " + (in_range ? cell(addr, cx & 0xFF) : hex2(cx & 0xFF));
          break;
        case fw::kCmosRecomputeChecksums:
          t.service = "recompute CMOS checksum";
          what = "recompute the CMOS checksum (2eh-2fh)";
          break;
        default:
          t.service = "CMOS service";
          what = "CMOS service, function " + hexh2(ax & 0xFF);
      }
      break;
    }
    case fw::kAhEbdaSegment:
      t.service = "EBDA segment";
      what = "EBDA segment";
      if (ok) result = "-> " + hexh4(hex_value(out, "es").value_or(0));
      break;
    case fw::kAhSystemService:
      switch (ax & 0xFF) {
        case fw::kEepromRead:
          t.service = "read EEPROM";
          what = "read " + std::to_string(cx) + " EEPROM bytes at " + hexh4(bx) + " to " +
                 strprintf("%04x:%04x", es, di);
          break;
        case fw::kEepromWrite:
          t.service = "write EEPROM";
          what = "write " + std::to_string(cx) + " EEPROM bytes at " + hexh4(bx) + " from " +
                 strprintf("%04x:%04x", es, di);
          break;
        case fw::kEepromRecomputeChecksum:
          t.service = "recompute EEPROM checksum";
          what = "recompute the EEPROM checksum";
          break;
        case fw::kVpdAddress:
          t.service = "VPD address";
          what = "VPD address";
          if (ok)
            result = "-> " + strprintf("%04x:%04x", hex_value(out, "es").value_or(0),
                                       hex_value(out, "di").value_or(0));
          break;
        default:
          t.service = "system service";
          what = "system service " + hexh4(ax);
      }
      break;
    default:
      t.service = "BIOS service";
      what = "BIOS service " + hexh4(ax);
  }
  t.text = line(call + what, result + flag);
  return t;
}

TraceLine int21(const Json& in, const Json& out, bool cf) {
  const unsigned ax = hex_value(in, "ax").value_or(0), bx = hex_value(in, "bx").value_or(0);
  const unsigned es = hex_value(in, "es").value_or(0);
  const unsigned oax = hex_value(out, "ax").value_or(0), obx = hex_value(out, "bx").value_or(0);
  const std::string call = strprintf("INT 21h %04xh  ", ax);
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

TraceLine smi(const Json& in, const Json& eax_out) {
  const unsigned eax = hex_value(in, "eax").value_or(0);
  const unsigned code = (eax >> 8) & 0xFF;
  const std::string ebx = text_of(in, "ebx"), ecx = text_of(in, "ecx");
  const bool with_password = ebx.find('*') != std::string::npos || ecx.find('*') != std::string::npos;
  const auto edi = hex_value(in, "edi").value_or(0);
  const std::optional<unsigned> answer =
      eax_out.is_string() ? parse_hex(eax_out.get_ref<const std::string&>()) : std::nullopt;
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
  t.text =
      line(strprintf("SMI %02xh  ", code) + what, "-> " + (answered ? hexh4(status) + " " + result : result));
  return t;
}

}  // namespace

TraceLine describe_event(const Json& e) {
  const TraceLine unknown{"unknown", "",
                          "unrecognised event " + e.dump(-1, ' ', false, Json::error_handler_t::replace)};
  if (!e.is_object()) return unknown;
  const auto string_at = [&e](const char* key) {
    return e.contains(key) && e[key].is_string() && parse_hex(e[key].get<std::string>());
  };
  const auto object_at = [&e](const char* key) { return e.contains(key) && e[key].is_object(); };

  if (string_at("int") && object_at("in") && object_at("out")) {
    const std::string vector = text_of(e, "int");
    const Json& in = e["in"];
    const Json& out = e["out"];
    const bool interrupts = !(e.contains("if") && e["if"].is_number() && e["if"].get<int>() == 0);
    const bool cf = out.contains("cf") && out["cf"].is_number() && out["cf"].get<int>() != 0;
    if (vector == "15") return int15(in, out, interrupts);
    if (vector == "21") return int21(in, out, cf);
    const std::string what = strprintf("INT %sh %04xh  interrupt %sh", lower(vector).c_str(),
                                       hex_value(in, "ax").value_or(0), lower(vector).c_str());
    return {"int", "interrupt", line(what, cf ? "-> failed (carry set)" : "-> ok")};
  }
  if (object_at("smi") && hex_value(e["smi"], "eax"))
    return smi(e["smi"], e.contains("eax") ? e["eax"] : Json());
  if (string_at("in") && string_at("value")) {
    const unsigned port = hex_value(e, "in").value_or(0);
    return {"port_in", "port read",
            line("in   port " + hexh4(port) + port_name(port), "-> " + lower(text_of(e, "value")) + "h")};
  }
  if (string_at("out") && string_at("value")) {
    const unsigned port = hex_value(e, "out").value_or(0);
    return {
        "port_out", "port write",
        line("out  port " + hexh4(port) + port_name(port) + " <- " + lower(text_of(e, "value")) + "h", "")};
  }
  if (string_at("reset")) {
    return {"reset", "restart",
            "restart requested (reset flag at 0040:0072 = " + lower(text_of(e, "reset")) + "h)"};
  }
  if (e.contains("key") && e.size() == 1) return {"key", "key read", "one key read from the console"};
  if (string_at("write") && e.contains("bytes") && e["bytes"].is_number_unsigned()) {
    return {
        "write", "write to handle",
        "write " + e["bytes"].dump() + " bytes to handle " + lower(text_of(e, "write")) + "h (the console)"};
  }
  return unknown;
}

}  // namespace tool
