// Trace events written straight into a buffer on the stack, then appended to the saved text.
#include "firmware/sim/trace_text.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/sim/sim_internal.h"

namespace firmware::sim::detail {
namespace {

// The longest event: an INT with 8 registers in and 8 out (about 230 bytes).
constexpr std::size_t kEventMax = 320;

class Writer {
 public:
  explicit Writer(char* at) : p_(at) {}
  std::string_view written(const char* begin) const {
    return std::string_view(begin, static_cast<std::size_t>(p_ - begin));
  }

  template <std::size_t N>
  void text(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }

  // Every register or port value goes through here: `digits` hex digits of v, the bytes that
  // `masked` names written "**".
  void value(std::uint32_t v, int digits, ByteMask masked = 0) {
    for (int byte = digits / 2 - 1; byte >= 0; --byte) {
      if ((masked >> byte) & 1) {
        p_[0] = p_[1] = '*';
      } else {
        std::memcpy(p_, &support::kHexPairs[2 * ((v >> (8 * byte)) & 0xFF)], 2);
      }
      p_ += 2;
    }
  }

  // "hex" with its quotes.
  void quoted(std::uint32_t v, int digits, ByteMask masked = 0) {
    *p_++ = '"';
    value(v, digits, masked);
    *p_++ = '"';
  }

  void number(std::size_t n) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (k > 0) *p_++ = digits[--k];
  }

  // {"ax":"…",…,"ds":"…"} and, for the registers after a call, "cf" last.
  void registers(const Cpu& c, const RegisterMasks& m, bool with_carry) {
    text("{\"ax\":");
    quoted(low16(c.eax), 4, m.ax);
    text(",\"bx\":");
    quoted(low16(c.ebx), 4, m.bx);
    text(",\"cx\":");
    quoted(low16(c.ecx), 4, m.cx);
    text(",\"dx\":");
    quoted(low16(c.edx), 4, m.dx);
    text(",\"si\":");
    quoted(low16(c.esi), 4, m.si);
    text(",\"di\":");
    quoted(low16(c.edi), 4, m.di);
    text(",\"es\":");
    quoted(c.es, 4, m.es);
    text(",\"ds\":");
    quoted(c.ds, 4, m.ds);
    if (with_carry) {
      if (c.cf) {
        text(",\"cf\":1}");
      } else {
        text(",\"cf\":0}");
      }
    } else {
      *p_++ = '}';
    }
  }

 private:
  char* p_;
};

// The bytes of a password word that carry a scan code (every byte but the zero ones), so that a
// password never lands in the machine file in the clear.
ByteMask nonzero_bytes(std::uint32_t v) {
  ByteMask m = 0;
  for (int byte = 0; byte < 4; ++byte)
    if (static_cast<std::uint8_t>(v >> (8 * byte)) != 0) m = static_cast<ByteMask>(m | (1u << byte));
  return m;
}

// A CMOS read or write (INT 15h CA00h, CA01h) of the password's bytes B8h-BEh hides the value:
// AL after a read, CL before and after a write.
void cmos_password_masks(std::uint8_t vector, const Cpu& in, RegisterMasks& in_masks,
                         RegisterMasks& out_masks) {
  if (vector != kBiosInt) return;
  const std::uint16_t ax = low16(in.eax);
  const std::uint16_t read = bios_ax(kAhCmosService, kCmosRead);
  const std::uint16_t write = bios_ax(kAhCmosService, kCmosWrite);
  if (ax != read && ax != write) return;
  const std::uint8_t bank = high8(in.ebx), index = low8(in.ebx);
  if (bank > 1 || index > 0x7F) return;
  const std::size_t address = bank * 0x80u + index;
  if (!in_pap(address)) return;
  if (ax == read) {
    out_masks.ax = 0x01;
  } else {
    in_masks.cx = 0x01;
    out_masks.cx = 0x01;
  }
}

}  // namespace

void TraceText::reuse(std::string memory) {
  // A large text (a machine file made large by its trace or its memories) is freed rather than
  // kept whole for one run's events.
  if (!starts_.empty() || memory.capacity() < std::max(text_.capacity(), kTraceRoom) ||
      memory.capacity() > kTraceReusedMost) {
    return;
  }
  memory.clear();
  text_ = std::move(memory);
}

void TraceText::add(std::string_view event) {
  if (starts_.empty()) {
    text_.reserve(kTraceRoom);
    text_ += kFirstLine;
  } else {
    text_ += kNextLine;
  }
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.append(event);
}

void TraceText::interrupt(std::uint8_t vector, bool interrupts_enabled, const Cpu& in, const Cpu& out) {
  char buf[kEventMax];
  Writer w(buf);
  // Which register bytes the event hides, before and after the call.
  RegisterMasks in_masks, out_masks;
  cmos_password_masks(vector, in, in_masks, out_masks);
  w.text("{\"int\":");
  w.quoted(vector, 2);
  if (interrupts_enabled) {
    w.text(",\"if\":1,\"in\":");
  } else {
    w.text(",\"if\":0,\"in\":");
  }
  w.registers(in, in_masks, false);
  w.text(",\"out\":");
  w.registers(out, out_masks, true);
  w.text("}");
  add(w.written(buf));
}

void TraceText::smi(const Cpu& in, std::uint32_t eax_after) {
  char buf[kEventMax];
  Writer w(buf);
  w.text("{\"smi\":{\"eax\":");
  w.quoted(in.eax, 8);
  w.text(",\"ebx\":");
  w.quoted(in.ebx, 8, nonzero_bytes(in.ebx));
  w.text(",\"ecx\":");
  w.quoted(in.ecx, 8, nonzero_bytes(in.ecx));
  w.text(",\"edx\":");
  w.quoted(in.edx, 8);
  w.text(",\"esi\":");
  w.quoted(in.esi, 8);
  w.text(",\"edi\":");
  w.quoted(in.edi, 8);
  w.text(",\"ds\":");
  w.quoted(in.ds, 4);
  w.text(",\"es\":");
  w.quoted(in.es, 4);
  w.text("},\"eax\":");
  w.quoted(eax_after, 8);
  w.text("}");
  add(w.written(buf));
}

void TraceText::port(bool write, std::uint16_t port, std::uint32_t value, int digits) {
  char buf[kEventMax];
  Writer w(buf);
  if (write) {
    w.text("{\"out\":");
  } else {
    w.text("{\"in\":");
  }
  w.quoted(port, 4);
  w.text(",\"value\":");
  w.quoted(value, digits);
  w.text("}");
  add(w.written(buf));
}

void TraceText::reset(std::uint16_t flag) {
  char buf[kEventMax];
  Writer w(buf);
  w.text("{\"reset\":");
  w.quoted(flag, 4);
  w.text("}");
  add(w.written(buf));
}

void TraceText::key() {
  static constexpr char kEvent[] = "{\"key\":true}";
  add(std::string_view(kEvent, sizeof kEvent - 1));
}

void TraceText::write(std::uint16_t handle, std::size_t bytes) {
  char buf[kEventMax];
  Writer w(buf);
  w.text("{\"write\":");
  w.quoted(handle, 4);
  w.text(",\"bytes\":");
  w.number(bytes);
  w.text("}");
  add(w.written(buf));
}

namespace {

// The events as TraceText writes them: '#' stands for a hex digit or a mask's '*', '?' for a
// decimal digit. A write event's byte count follows its shape, up to the closing brace.
constexpr std::string_view kInterruptShape =
    R"({"int":"##","if":?,"in":{"ax":"####","bx":"####","cx":"####","dx":"####","si":"####","di":"####",)"
    R"("es":"####","ds":"####"},"out":{"ax":"####","bx":"####","cx":"####","dx":"####","si":"####",)"
    R"("di":"####","es":"####","ds":"####","cf":?}})";
constexpr std::string_view kShapes[] = {
    kInterruptShape,
    R"({"smi":{"eax":"########","ebx":"########","ecx":"########","edx":"########","esi":"########",)"
    R"("edi":"########","ds":"####","es":"####"},"eax":"########"})",
    R"({"in":"####","value":"##"})",
    R"({"in":"####","value":"########"})",
    R"({"out":"####","value":"##"})",
    R"({"out":"####","value":"########"})",
    R"({"reset":"####"})",
    R"({"key":true})",
};
constexpr std::string_view kWriteShape = R"({"write":"####","bytes":)";

// A shape prepared for matching: its fixed bytes compared eight at a time, then its slots.
struct Shape {
  std::string_view text;
  std::array<std::uint64_t, 32> want{}, care{};  // per eight bytes: the fixed bytes, and which they are
  std::array<std::uint16_t, 96> hex{};           // where the '#' slots are
  std::array<std::uint16_t, 4> digit{};          // where the '?' slots are
  std::size_t hexes = 0, digits = 0;
};

Shape prepare(std::string_view text) {
  Shape s;
  s.text = text;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '#') {
      s.hex[s.hexes++] = static_cast<std::uint16_t>(k);
    } else if (c == '?') {
      s.digit[s.digits++] = static_cast<std::uint16_t>(k);
    } else {
      s.want[k / 8] |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * (k % 8));
      s.care[k / 8] |= std::uint64_t{0xFF} << (8 * (k % 8));
    }
  }
  return s;
}

// Character classes of the slots: 1 a hex digit (lower case) or '*', 2 a decimal digit.
constexpr auto kSlotClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 3;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = 1;
  t['*'] = 1;
  return t;
}();

bool fits(const Shape& shape, std::string_view text) {
  const std::size_t n = shape.text.size();
  if (text.size() < n) return false;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + k, 8);
    if (((word ^ shape.want[k / 8]) & shape.care[k / 8]) != 0) return false;
  }
  for (; k < n; ++k) {
    const std::uint64_t byte = static_cast<unsigned char>(text[k]);
    const unsigned shift = 8 * (k % 8);
    if (((byte << shift ^ shape.want[k / 8]) & shape.care[k / 8] & (std::uint64_t{0xFF} << shift)) != 0)
      return false;
  }
  std::uint8_t all = 1;
  for (std::size_t h = 0; h < shape.hexes; ++h)
    all &= kSlotClass[static_cast<unsigned char>(text[shape.hex[h]])];
  for (std::size_t d = 0; d < shape.digits; ++d)
    all &= kSlotClass[static_cast<unsigned char>(text[shape.digit[d]])] >> 1;
  return all != 0;
}

const std::array<Shape, std::size(kShapes)>& prepared_shapes() {
  static const auto shapes = [] {
    std::array<Shape, std::size(kShapes)> out;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = prepare(kShapes[k]);
    return out;
  }();
  return shapes;
}

const Shape& write_shape() {
  static const Shape shape = prepare(kWriteShape);
  return shape;
}

}  // namespace

std::size_t own_event_length(std::string_view text) {
  return own_event(text).length;
}

OwnEvent own_event(std::string_view text) {
  if (text.size() < 4 || text[0] != '{' || text[1] != '"') return {};  // bytes 2 and 3 pick the shapes
  for (const Shape& shape : prepared_shapes()) {
    if (shape.text[2] == text[2] && shape.text[3] == text[3] && fits(shape, text))
      return {shape.text, shape.text.size()};
  }
  if (fits(write_shape(), text)) {
    // A number without leading zeros, then the closing brace.
    std::size_t k = kWriteShape.size(), first = k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
    const std::size_t digits = k - first;
    if (digits == 0 || digits > 20 || (digits > 1 && text[first] == '0')) return {};
    if (k < text.size() && text[k] == '}') return {kWriteShape, k + 1};
  }
  return {};
}

std::optional<OwnInterrupt> own_interrupt(std::string_view event, std::optional<std::uint8_t> vector) {
  const Shape& shape = prepared_shapes()[0];
  if (event.size() != shape.text.size()) return std::nullopt;
  // The shape's slots in order: the vector, "if", the registers in and out, "cf".
  static const auto places = [] {
    std::array<std::size_t, 19> at{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < kInterruptShape.size(); ++k) {
      const bool slot = kInterruptShape[k] == '#' || kInterruptShape[k] == '?';
      if (slot && (k == 0 || kInterruptShape[k - 1] != kInterruptShape[k])) at[n++] = k;
    }
    return at;
  }();
  if (vector && event.substr(places[0], 2) != hex2(*vector)) return std::nullopt;
  if (!fits(shape, event)) return std::nullopt;
  OwnInterrupt e;
  e.vector = event.substr(places[0], 2);
  e.interrupts = event[places[1]];
  for (std::size_t r = 0; r < 8; ++r) {
    e.in[r] = event.substr(places[2 + r], 4);
    e.out[r] = event.substr(places[10 + r], 4);
  }
  e.carry = event[places[18]];
  return e;
}

std::string_view TraceText::event(std::size_t i) const {
  const std::size_t begin = starts_[i];
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - kNextLine.size() : text_.size();
  return std::string_view(text_).substr(begin, end - begin);
}

std::string TraceText::take(std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  spans.clear();
  spans.reserve(starts_.size());
  for (std::size_t k = 0; k < starts_.size(); ++k) spans.emplace_back(starts_[k], event(k).size());
  starts_.clear();
  std::string out = std::move(text_);
  text_.clear();
  return out;
}

}  // namespace firmware::sim::detail
