// The trace of a machine's last run as readable lines: service names and what they answered,
// from the register values that the machine records at its firmware boundary.
#include "tools/trace.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "firmware/contract.h"
#include "firmware/sim/trace_text.h"
#include "tools/fields.h"
#include "tools/masking.h"

namespace tool {
namespace {

namespace fw = firmware;

constexpr std::size_t kWhat = 60;  // width of the request part of a line

// A register or port value as the trace records it: up to 8 hex digits, a masked byte as "**".
std::optional<unsigned> parse_hex(std::string_view s) {
  return masking::trace_hex(s);
}

// An event as the JSON library holds it. The reading below works on it or on a FlatView alike.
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
  // A number without a sign, as the library writes it.
  std::optional<std::string> unsigned_text(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
    return v->dump();
  }

 private:
  const Json* find(const char* key) const {
    if (!is_object()) return nullptr;
    const auto it = j_->find(key);
    return it == j_->end() ? nullptr : &*it;
  }
  const Json* j_;
};

// One event read from its text as it stands, without building JSON values, when it has the shape
// of the events the machine writes: an object whose members are strings without escapes, integers
// of at most 9 digits, true, false, null, or objects of such members (one level deep), each key
// once. read() is false for anything else (a fraction, an array, an escape, a key given twice):
// such an event is read by the JSON library.
class FlatEvent {
 public:
  // Left uninitialised until read() fills it: an event is read in less time than zeroing them.
  struct Member {
    std::string_view key;
    std::uint64_t tag;      // the key's first 8 bytes: most keys are told apart by it alone
    char kind;              // 's' string, 'n' integer, 'b' true or false, 'z' null, 'o' object
    std::string_view text;  // a string's characters, an integer's digits
    int parent;             // the object it belongs to; -1 the event itself
  };

  bool read(std::string_view text) {
    text_ = text;
    at_ = 0;
    count_ = 0;
    space();
    if (!take('{') || !object(-1)) return false;
    space();
    return at_ == text_.size();
  }
  int find(int parent, std::string_view key) const { return find(parent, key, tag_of(key)); }
  int find(int parent, std::string_view key, std::uint64_t tag) const {
    for (int k = 0; k < count_; ++k) {
      const Member& m = members_[k];
      if (m.tag == tag && m.parent == parent && m.key.size() == key.size() &&
          (key.size() <= 8 || m.key == key))
        return k;
    }
    return -1;
  }
  const Member& operator[](int k) const { return members_[k]; }
  std::size_t size(int parent) const {
    std::size_t n = 0;
    for (int k = 0; k < count_; ++k) n += members_[k].parent == parent ? 1 : 0;
    return n;
  }

 private:
  static constexpr int kMaxMembers = 48;
  static constexpr std::size_t kMaxDigits = 9;  // any such integer is an int

  static std::uint64_t tag_of(std::string_view key) {
    std::uint64_t tag = 0;
    for (std::size_t k = 0; k < key.size() && k < 8; ++k)
      tag |= std::uint64_t{static_cast<unsigned char>(key[k])} << (8 * k);
    return tag;
  }
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A string of printable ASCII without escapes; `at_` is past its opening quote.
  bool plain_string(std::string_view& out) {
    const std::size_t first = at_;
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(first, at_ - first);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool integer(std::string_view& out) {
    const std::size_t first = at_;
    take('-');
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t n = at_ - digits;
    if (n == 0 || n > kMaxDigits || (n > 1 && text_[digits] == '0')) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    out = text_.substr(first, at_ - first);
    return true;
  }
  // The members of an object up to its closing brace; `at_` is past its opening one.
  bool object(int parent) {
    std::uint64_t seen = 0;
    space();
    if (take('}')) return true;
    for (;;) {
      if (count_ == kMaxMembers) return false;
      Member m{};
      m.parent = parent;
      space();
      if (!take('"') || !plain_string(m.key)) return false;
      m.tag = tag_of(m.key);
      // A key given twice: the keys' tags spread over 64 bits, and only where one is seen again
      // are the keys before it compared.
      const std::uint64_t bit = std::uint64_t{1} << ((m.tag * 0x9E3779B97F4A7C15u) >> 58);
      if ((seen & bit) != 0 && find(parent, m.key, m.tag) >= 0) return false;
      seen |= bit;
      space();
      if (!take(':')) return false;
      space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      bool ok = true;
      if (c == '"') {
        m.kind = 's';
        ++at_;
        ok = plain_string(m.text);
      } else if (c == '{') {
        if (parent >= 0) return false;
        m.kind = 'o';
        ++at_;
        members_[count_++] = m;
        ok = object(count_ - 1);
      } else if (c == 't' || c == 'f') {
        m.kind = 'b';
        ok = word(c == 't' ? "true" : "false");
      } else if (c == 'n') {
        m.kind = 'z';
        ok = word("null");
      } else {
        m.kind = 'n';
        ok = integer(m.text);
      }
      if (!ok) return false;
      if (m.kind != 'o') members_[count_++] = m;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<Member, kMaxMembers> members_;
  int count_ = 0;
};

// An object of a FlatEvent: the event itself, or one of its members.
class FlatView {
 public:
  FlatView(const FlatEvent& e, int id) : e_(&e), id_(id) {}
  bool is_object() const { return id_ < 0 || (*e_)[id_].kind == 'o'; }
  std::size_t size() const { return e_->size(id_); }
  bool contains(const char* key) const { return is_object() && e_->find(id_, key) >= 0; }
  std::optional<std::string_view> string(const char* key) const {
    const FlatEvent::Member* m = find(key);
    if (m == nullptr || m->kind != 's') return std::nullopt;
    return m->text;
  }
  bool object(const char* key) const {
    const FlatEvent::Member* m = find(key);
    return m != nullptr && m->kind == 'o';
  }
  FlatView member(const char* key) const { return FlatView(*e_, e_->find(id_, key)); }
  std::optional<int> number(const char* key) const {
    const FlatEvent::Member* m = find(key);
    if (m == nullptr || m->kind != 'n') return std::nullopt;
    int v = 0;
    for (const char c : m->text) {
      if (c != '-') v = v * 10 + (c - '0');
    }
    return m->text[0] == '-' ? -v : v;
  }
  std::optional<std::string> unsigned_text(const char* key) const {
    const FlatEvent::Member* m = find(key);
    if (m == nullptr || m->kind != 'n' || m->text[0] == '-') return std::nullopt;
    return std::string(m->text);
  }

 private:
  const FlatEvent::Member* find(const char* key) const {
    if (!is_object()) return nullptr;
    const int k = e_->find(id_, key);
    return k < 0 ? nullptr : &(*e_)[k];
  }
  const FlatEvent* e_;
  int id_;
};

template <typename View>
std::optional<unsigned> hex_value(const View& obj, const char* key) {
  const std::optional<std::string_view> s = obj.string(key);
  return s ? parse_hex(*s) : std::nullopt;
}

template <typename View>
std::string text_of(const View& obj, const char* key) {
  const std::optional<std::string_view> s = obj.string(key);
  return s ? std::string(*s) : std::string{};
}

std::string line(std::string_view what, std::string_view result) {
  std::string out;
  out.reserve(kWhat + 1 + result.size());
  out = what;
  if (!result.empty()) {
    out.append(out.size() < kWhat + 1 ? kWhat + 1 - out.size() : 1, ' ');
    out += result;
  }
  return out;
}

// Lower-case hex of at least four digits, as "%04x" writes it.
std::string hex04(unsigned v) {
  std::string s = hex8(v);
  const std::size_t zeros = std::min(s.find_first_not_of('0'), std::size_t{4});
  return s.erase(0, zeros);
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
  const std::string call = "INT 15h " + hex04(ax) + "h  ";
  const std::string flag = interrupts ? "" : "  [interrupts off]";
  TraceLine t{"int15", "", ""};
  std::string what, result = ok ? "-> ok" : bios_failure(oah);

  switch (ax >> 8) {
    case fw::kAhCmosService: {
      const unsigned bank = bx >> 8, index = bx & 0xFF;
      const unsigned addr = bank * 0x80 + index;
      const bool in_range = bank <= 1 && index <= 0x7F;
      const std::string where = in_range ? hexh2(addr) : "bank " + hexh2(bank) + " index " + hexh2(index);
      const std::string label = in_range ? field_label(addr) : std::string();
      const std::string field = label.empty() ? label : " (" + label + ")";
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
          what = "read " + std::to_string(cx) + " EEPROM bytes at " + hexh4(bx) + " to " + hex04(es) + ":" +
                 hex04(di);
          break;
        case fw::kEepromWrite:
          t.service = "write EEPROM";
          what = "write " + std::to_string(cx) + " EEPROM bytes at " + hexh4(bx) + " from " + hex04(es) +
                 ":" + hex04(di);
          break;
        case fw::kEepromRecomputeChecksum:
          t.service = "recompute EEPROM checksum";
          what = "recompute the EEPROM checksum";
          break;
        case fw::kVpdAddress:
          t.service = "VPD address";
          what = "VPD address";
          if (ok)
            result = "-> " + hex04(hex_value(out, "es").value_or(0)) + ":" +
                     hex04(hex_value(out, "di").value_or(0));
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

// The registers of an interrupt event laid out as the machine writes it, and its carry.
class RegisterView {
 public:
  RegisterView(const std::array<std::string_view, 8>& regs, char carry) : regs_(&regs), carry_(carry) {}
  bool is_object() const { return true; }
  std::optional<std::string_view> string(const char* key) const {
    static constexpr const char* kNames[] = {"ax", "bx", "cx", "dx", "si", "di", "es", "ds"};
    for (std::size_t r = 0; r < 8; ++r) {
      if (key[0] == kNames[r][0] && key[1] == kNames[r][1] && key[2] == '\0') return (*regs_)[r];
    }
    return std::nullopt;
  }
  std::optional<int> number(const char* key) const {
    if (carry_ == 0 || std::string_view(key) != "cf") return std::nullopt;
    return carry_ - '0';
  }

 private:
  const std::array<std::string_view, 8>* regs_;
  char carry_;  // 0: none (the registers before the call)
};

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
    if (const std::optional<std::string> bytes = e.unsigned_text("bytes")) {
      return TraceLine{
          "write", "write to handle",
          "write " + *bytes + " bytes to handle " + lower(text_of(e, "write")) + "h (the console)"};
    }
  }
  return std::nullopt;
}

}  // namespace

TraceLine describe_event(const Json& e) {
  if (std::optional<TraceLine> t = describe(JsonView(e))) return std::move(*t);
  return {"unknown", "", "unrecognised event " + e.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

TraceLine describe_event(std::string_view text) {
  if (const auto e = firmware::sim::detail::own_interrupt(text); e && parse_hex(e->vector)) {
    const RegisterView in(e->in, 0), out(e->out, e->carry);
    return interrupt(std::string(e->vector), in, out, e->interrupts != '0', e->carry != '0');
  }
  FlatEvent flat;
  if (flat.read(text)) {
    if (std::optional<TraceLine> t = describe(FlatView(flat, -1))) return std::move(*t);
  }
  return describe_event(Json::parse(text));
}

}  // namespace tool
