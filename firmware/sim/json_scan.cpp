// The document builder below stands in for the JSON library's own, whose objects look a key up by
// walking every key before it (a file with 100,000 keys in one object took 20 s). Keys are appended
// as they come and checked for repeats once, when their object ends.
//
// The fast path for a run: the top-level object is walked here, each member's value found by the
// scanner; the old "trace" is only scanned, the memories' hex decoded where it stands (when asked
// for), every other value parsed by the library from its own span of text. Whatever the fast path cannot take
// (a fault, a key with escapes, a top level that is not an object) goes to the full parse, which gives the
// library's own message for a fault.
#include "firmware/sim/json_scan.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "firmware/sim/byte_blocks.h"
#include "firmware/sim/sim_internal.h"
#include "firmware/sim/trace_text.h"
#include "support/files.h"

namespace firmware::sim::detail {
namespace {

// ---- The strict scanner (RFC 8259: the grammar the library accepts, no comments).

// Byte classes inside a string: 0 plain, 1 the closing quote, 2 an escape, 3 a control character
// (never allowed), 4 the lead byte of a multi-byte UTF-8 sequence or a byte that cannot start one.
constexpr auto kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  const char* at() const { return p_; }
  // Goes on at `p`, past text that the caller has checked.
  void jump(const char* p) { p_ = p; }

  [[gnu::always_inline]] void skip_space() {
    // Most calls find none: one test for every byte above the space.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  bool at_end() const { return p_ == end_; }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // One value, its nesting counted from `depth` containers already open.
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[':
        return container(depth);
      case '"':
        ++p_;
        return string_rest();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // After an opening quote: the rest of a string, its closing quote included.
  [[gnu::always_inline]] bool string_rest() {
    for (;;) {
      p_ += plain_run(p_, static_cast<std::size_t>(end_ - p_));
      if (p_ == end_) return false;
      switch (kStringClass[static_cast<unsigned char>(*p_)]) {
        case 1:
          ++p_;
          return true;
        case 2:
          if (!escape()) return false;
          break;
        case 4:
          if (!utf8()) return false;
          break;
        default:
          return false;
      }
    }
  }

 private:
  // Arrays and objects, without recursion: `open` holds the kinds of the containers entered here.
  bool container(std::size_t depth) {
    std::vector<char> open;
    for (;;) {
      // At the start of a value.
      if (*p_ == '{' || *p_ == '[') {
        if (depth + open.size() >= max_depth_) return false;
        const char kind = *p_++;
        open.push_back(kind);
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == (kind == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
          if (open.empty()) return true;
        } else {
          if (kind == '{' && !key()) return false;
          continue;
        }
      } else if (!value(depth + open.size())) {
        return false;
      }
      // After a value: a comma and the next one, or the end of one or more containers.
      for (;;) {
        skip_space();
        if (p_ == end_) return false;
        const char kind = open.back();
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (p_ == end_) return false;
          if (kind == '{' && !key()) return false;
          break;
        }
        if (*p_ != (kind == '{' ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
  }

  // "key" : and the white space before the value.
  [[gnu::always_inline]] bool key() {
    if (*p_ != '"') return false;
    ++p_;
    if (!string_rest()) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    return p_ < end_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double.
  bool number() {
    const char* begin = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      plain = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      plain = false;
    }
    // An integer of up to 19 digits fits 64 bits; anything else is read as a double, which must
    // not overflow.
    if (plain && p_ - begin <= 19) return true;
    const std::string copy(begin, p_);
    return std::isfinite(std::strtod(copy.c_str(), nullptr));
  }

  int hex_digit() {
    if (p_ == end_) return -1;
    const char c = *p_++;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // \uXXXX: four hex digits.
  int code_unit() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit();
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int unit = code_unit();
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        // A high surrogate must be followed by a low one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        const int low = code_unit();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates, nothing
  // above U+10FFFF).
  bool utf8() {
    const auto lead = static_cast<unsigned char>(*p_);
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    ++p_;
    if (end_ - p_ < more) return false;
    for (int i = 0; i < more; ++i) {
      const auto c = static_cast<unsigned char>(p_[i]);
      if (c < (i == 0 ? lo : 0x80) || c > (i == 0 ? hi : 0xBF)) return false;
    }
    p_ += more;
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
};

// ---- The document builder, driven by the library's parser.

[[noreturn]] void syntax_fault(const std::exception& e) {
  throw MachineFileError("not valid JSON: " + syntax_message(e.what()));
}

[[noreturn]] void nesting_fault() {
  throw MachineFileError("nested more than " + std::to_string(kMaxNesting) + " arrays and objects deep");
}

// An object's members as the vector they are kept in, appended to without a lookup.
using Members = std::vector<std::pair<const std::string, Json>>;
Members& members(Json::object_t& object) {
  return object;
}

// A key given more than once keeps its first place and takes its last value, as the library's own
// parser does.
void merge_repeated_keys(Json::object_t& whole) {
  Members& object = members(whole);
  const std::size_t n = object.size();
  if (n < 2) return;
  bool repeated = false;
  if (n <= 8) {
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = object[i].first == object[j].first;
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& member : object) {
      if (!seen.insert(member.first).second) {
        repeated = true;
        break;
      }
    }
  }
  if (!repeated) return;
  Json::object_t merged_object;
  Members& merged = members(merged_object);
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(n);
  for (auto& member : object) {
    const auto [it, added] = place.try_emplace(member.first, merged.size());
    if (added) {
      merged.emplace_back(member.first, std::move(member.second));
    } else {
      merged[it->second].second = std::move(member.second);
    }
  }
  whole = std::move(merged_object);
}

class Builder {
 public:
  // `base_depth` containers are open around the text; `skip_trace`: drop the elements of the
  // top-level "trace" array.
  Builder(std::size_t base_depth, bool skip_trace) : base_depth_(base_depth), skip_trace_(skip_trace) {}

  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool key(std::string& k) {
    if (skipped_ == 0) key_ = std::move(k);
    if (skip_trace_ && skipped_ == 0 && stack_.size() == 1 && base_depth_ == 0) trace_next_ = key_ == "trace";
    return true;
  }
  bool end_object() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    merge_repeated_keys(*stack_.back()->get_ptr<Json::object_t*>());
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    syntax_fault(e);
  }

 private:
  bool open(Json::value_t kind) {
    if (base_depth_ + stack_.size() + skipped_ >= kMaxNesting) nesting_fault();
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const bool trace = trace_next_ && kind == Json::value_t::array;
    trace_next_ = false;
    stack_.push_back(place(Json(kind)));
    // The old trace's events: an empty array stands for them, and what they hold is only counted.
    if (trace) {
      stack_.pop_back();
      skipped_ = 1;
    }
    return true;
  }

  template <class V>
  bool put(V&& v) {
    if (skipped_ == 0) {
      trace_next_ = false;
      place(Json(std::forward<V>(v)));
    }
    return true;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& array = *top.get_ptr<Json::array_t*>();
      array.push_back(std::move(v));
      return &array.back();
    }
    Members& object = members(*top.get_ptr<Json::object_t*>());
    object.emplace_back(std::move(key_), std::move(v));
    return &object.back().second;
  }

  std::size_t base_depth_;
  bool skip_trace_;
  bool trace_next_ = false;
  std::size_t skipped_ = 0;  // containers open inside the dropped trace, the trace's own included
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

Json build(std::string_view text, std::size_t base_depth, bool skip_trace) {
  Builder builder(base_depth, skip_trace);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    syntax_fault(e);
  }
  return builder.take();
}

// Each lower-case hex digit's value, -1 for any other character (upper-case digits included: bytes
// must give the same text again).
constexpr auto kLowerDigit = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = static_cast<std::int8_t>(10 + c);
  return t;
}();

static_assert(std::endian::native == std::endian::little,
              "eight_digits reads a word's first character lowest");

// Whether `digits` is an even number of lower-case hex digits, as the machine writes a memory:
// '0'-'9' are 30h-39h and 'a'-'f' 61h-66h. Sixteen at a step, any other character marked and
// judged at the end.
bool memory_digits(std::string_view digits) {
  if (digits.size() % 2 != 0) return false;
  std::size_t i = 0;
  Block bad_block{};
  for (; i + kBlock <= digits.size(); i += kBlock) {
    const Block x = load(digits.data() + i);
    bad_block |= ~(ones_where(x - '0' <= 9) | ones_where(x - 'a' <= 'f' - 'a'));
  }
  bool bad = any(bad_block);
  for (; i < digits.size(); ++i) bad = bad || kLowerDigit[static_cast<unsigned char>(digits[i])] < 0;
  return !bad;
}

// The bytes of `digits`, which memory_digits has passed, written to `out` (half as many).
void decode_digits(std::string_view digits, std::uint8_t* out) {
  const char* in = digits.data();
  std::size_t i = 0;
  // Sixteen digits at a time: a digit's value is its distance from '0', less 'a' - '0' - 10 for a
  // letter.
  for (; i + kBlock <= digits.size(); i += kBlock, out += kBlock / 2) {
    const Block x = load(in + i);
    const Block from_zero = x - '0';
    const Block letter = ones_where(x - 'a' <= 'f' - 'a');
    const Block v = from_zero - (letter & ('a' - '0' - 10));
    // Each pair of values as a byte, the first the high half: the pair taken as a 16-bit word,
    // and the words narrowed to bytes.
    using Words = std::uint16_t __attribute__((vector_size(16)));
    using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
    const Words w = std::bit_cast<Words>(v);
    const Words first = std::endian::native == std::endian::little ? w & 0x0F : w >> 8;
    const Words second = std::endian::native == std::endian::little ? w >> 8 : w & 0x0F;
    const Bytes8 pairs = __builtin_convertvector((first << 4) | second, Bytes8);
    std::memcpy(out, &pairs, sizeof pairs);
  }
  for (; i < digits.size(); i += 2) {
    const int high = kLowerDigit[static_cast<unsigned char>(in[i])];
    const int low = kLowerDigit[static_cast<unsigned char>(in[i + 1])];
    *out++ = static_cast<std::uint8_t>(((high & 0xF) << 4) | (low & 0xF));
  }
}

// The bytes of a memory's digits, which memory_digits has passed. Spending the text, the whole
// pages of digits already decoded are given back a stretch at a time, so that the bytes take the
// place of the digits rather than coming on top of them: the bytes grow a stretch at a time too
// (their memory is only reserved at first, and a page costs nothing until it is written).
Json memory_bytes(std::string_view digits, bool spend_text) {
  constexpr std::size_t kStretch = 64 * 1024;  // digits decoded between two give-backs
  Json::binary_t bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t from = 0; from < digits.size(); from += kStretch) {
    const std::string_view part = digits.substr(from, kStretch);
    bytes.resize(bytes.size() + part.size() / 2);
    decode_digits(part, bytes.data() + from / 2);
    if (spend_text) support::give_back_pages(digits.data(), from + part.size());  // all decoded so far
  }
  return Json::binary(std::move(bytes));
}

// A value that the scanner has checked and that needs no decoding: a string without escapes (most
// of a machine file besides its trace and its memories), or a small non-negative integer.
// Anything else is left to the library.
std::optional<Json> plain_value(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"') {
    const std::string_view inside = value.substr(1, value.size() - 2);
    if (inside.find('\\') != std::string_view::npos) return std::nullopt;
    return Json(std::string(inside));
  }
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return Json(n);
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The elements of the array at the scanner (nested `depth` deep), each checked and, given `spans`,
// its offset and length in `text` added there. An event laid out as the machine writes it is
// valid as it stands; given `as_written`, it is cleared at the first that is not.
bool scan_elements(Scanner& s, std::string_view text, std::size_t depth, Spans* spans, bool* as_written) {
  if (!s.consume('[')) return false;
  s.skip_space();
  if (s.consume(']')) return true;
  for (;;) {
    const char* begin = s.at();
    if (const std::size_t own =
            own_event_length(text.substr(static_cast<std::size_t>(begin - text.data())))) {
      s.jump(begin + own);
    } else if (!s.value(depth + 1)) {
      return false;
    } else if (as_written != nullptr) {
      *as_written = false;
    }
    if (spans != nullptr)
      spans->emplace_back(static_cast<std::size_t>(begin - text.data()),
                          static_cast<std::size_t>(s.at() - begin));
    s.skip_space();
    if (s.consume(']')) return true;
    if (!s.consume(',')) return false;
    s.skip_space();
  }
}

// The fast path; nothing when the text needs the full parse. Given `spans` (and `as_written`, see
// scan_elements), the old trace's events are found one by one.
std::optional<Json> parse_fast(std::string_view text, Memories memories, Spans* spans = nullptr,
                               bool* as_written = nullptr) {
  Scanner s(text, kMaxNesting);
  s.skip_space();
  if (!s.consume('{')) return std::nullopt;
  const bool as_bytes = memories != Memories::text;
  std::vector<std::pair<std::size_t, std::string_view>> memories_found;  // member, digits
  Json doc = Json::object();
  auto& object = *doc.get_ptr<Json::object_t*>();
  // Room for the fields of any machine file: a growing object copies its members (their keys are
  // const), a memory's bytes with them.
  members(object).reserve(64);
  s.skip_space();
  if (!s.consume('}')) {
    for (;;) {
      // The key, taken as it stands when it has no escapes (the scanner has checked its bytes).
      const char* key_begin = s.at();
      if (!s.consume('"') || !s.string_rest()) return std::nullopt;
      const std::string_view key(key_begin + 1, static_cast<std::size_t>(s.at() - key_begin - 2));
      if (key.find('\\') != std::string_view::npos) return std::nullopt;
      s.skip_space();
      if (!s.consume(':')) return std::nullopt;
      s.skip_space();
      if (s.at_end()) return std::nullopt;
      const char* value_begin = s.at();
      Json v;
      // A memory of the machine's: its digits, up to the first quote, decoded once the whole text
      // is read (its member's place kept meanwhile). Only hex digits lie between the quotes when
      // they pass, so the scanner would take the string as it is; anything else is scanned, and
      // judged, as any other value.
      bool digits = false;
      if (as_bytes && *value_begin == '"' && is_memory_field(key)) {
        const char* from = value_begin + 1;
        if (const auto* close = static_cast<const char*>(std::memchr(from, '"', text.end() - from))) {
          const std::string_view held(from, static_cast<std::size_t>(close - from));
          if ((digits = memory_digits(held))) {
            memories_found.emplace_back(members(object).size(), held);
            s.jump(close + 1);
          }
        }
      }
      // The history, as the machine writes it: kept as its entries' text.
      std::optional<OwnHistory> history;
      if (as_bytes && !digits && *value_begin == '[' && key == "history") {
        history = own_history(text.substr(static_cast<std::size_t>(value_begin - text.data())));
        if (history) s.jump(value_begin + history->length);
      }
      if (digits) {
        v = Json::binary({});
      } else if (history) {
        v = std::move(history->entries);
      } else {
        if (key == "trace" && *value_begin == '[') {
          if (spans != nullptr) spans->clear();  // a "trace" given again stands for the one before
          if (as_written != nullptr) *as_written = true;
          if (!scan_elements(s, text, 1, spans, as_written)) return std::nullopt;
        } else if (!s.value(1)) {
          return std::nullopt;
        }
        const std::string_view value(value_begin, static_cast<std::size_t>(s.at() - value_begin));
        if (key == "trace" && value.front() == '[') {
          v = Json::array();
        } else if (std::optional<Json> plain = plain_value(value)) {
          v = std::move(*plain);
        } else {
          try {
            v = build(value, 1, false);
          } catch (const MachineFileError&) {
            return std::nullopt;
          }
        }
      }
      members(object).emplace_back(std::string(key), std::move(v));
      s.skip_space();
      if (s.consume(',')) {
        s.skip_space();
        continue;
      }
      if (!s.consume('}')) return std::nullopt;
      break;
    }
  }
  s.skip_space();
  if (!s.at_end()) return std::nullopt;
  for (const auto& [member, digits] : memories_found) {
    members(object)[member].second = memory_bytes(digits, memories == Memories::bytes_spending_text);
  }
  merge_repeated_keys(object);
  return doc;
}

}  // namespace

bool is_memory_field(std::string_view key) {
  return key == "eeprom" || key == "ebda" || key == "cmos" || key == "bda";
}

std::string syntax_message(std::string what) {
  if (const auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) {
    what.erase(0, p + 2);
  }
  // "...; last read: 'TEXT'; expected ..." or "...; last read: 'TEXT'" at the end.
  constexpr std::string_view kQuote = "; last read: '";
  if (const auto a = what.find(kQuote); a != std::string::npos) {
    const auto b = what.rfind("'; expected ");
    if (b != std::string::npos && b >= a + kQuote.size()) {
      what.erase(a, b + 1 - a);
    } else {
      what.erase(a);
    }
  }
  return what;
}

std::size_t plain_string_length(std::string_view text) {
  if (text.empty() || text.front() != '"') return 0;
  // Printable ASCII up to the closing quote, the common case, is taken here; anything else (an
  // escape, a control character, a byte of a UTF-8 sequence) is the scanner's to judge.
  const std::size_t end = 1 + plain_run(text.data() + 1, text.size() - 1);
  if (end < text.size() && text[end] == '"') return end + 1;
  Scanner scan(text.substr(1), 0);
  if (!scan.string_rest()) return 0;
  const auto length = static_cast<std::size_t>(scan.at() - text.data());
  return std::memchr(text.data(), '\\', length) == nullptr ? length : 0;
}

bool valid_json(std::string_view text, std::size_t max_depth) {
  Scanner scan(text, max_depth);
  scan.skip_space();
  if (!scan.value(0)) return false;
  scan.skip_space();
  return scan.at_end();
}

Json parse_document(std::string_view text, bool keep_trace, Memories memories) {
  if (!keep_trace) {
    if (std::optional<Json> doc = parse_fast(text, memories)) return std::move(*doc);
  }
  return build(text, 0, !keep_trace);
}

void check_whole(const support::FileText& text) {
  if (text.cut()) throw MachineFileError("changed while it was read");
}

Json parse_document(support::FileText&& text, TraceEvents& trace, Memories memories) {
  Spans& spans = TraceEventsAccess::spans(trace);
  support::FileText& held = TraceEventsAccess::text(trace);
  bool& as_written = TraceEventsAccess::as_written(trace);
  const std::string_view all = text.view();
  spans.clear();
  as_written = true;  // until an event is found that is not (a file without a trace has none)
  if (std::optional<Json> doc = parse_fast(all, memories, &spans, &as_written)) {
    check_whole(text);
    // The events are kept in the text they came in. When they are less than half of it (a file
    // made large by its memories), only their part is kept, and the rest of the text is freed.
    const std::size_t from = spans.empty() ? 0 : spans.front().first;
    const std::size_t to = spans.empty() ? 0 : spans.back().first + spans.back().second;
    if (to - from >= all.size() / 2) {
      held = std::move(text);
    } else {
      held = support::FileText(std::string(all.substr(from, to - from)));
      for (auto& span : spans) span.first -= from;
      text = support::FileText();
    }
    return std::move(*doc);
  }
  // The full parse; the events written out again, compact.
  spans.clear();
  as_written = false;
  Json doc = build(all, 0, false);
  check_whole(text);
  std::string events;
  if (doc.is_object()) {
    if (const auto it = doc.find("trace"); it != doc.end() && it->is_array()) {
      for (const Json& event : *it) {
        const std::size_t at = events.size();
        events += event.dump(-1, ' ', false, Json::error_handler_t::replace);
        spans.emplace_back(at, events.size() - at);
      }
      *it = Json::array();
    }
  }
  held = support::FileText(std::move(events));
  return doc;
}

}  // namespace firmware::sim::detail
