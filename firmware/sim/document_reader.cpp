// SPDX-License-Identifier: GPL-2.0-or-later
// RapidJSON's reader validates the text in place (grammar and UTF-8) and reports each value; the
// handler keeps them as nlohmann-json values. Keys are appended as they come and checked for
// repeats once an object ends. The old trace and the history are not built as values: each event
// goes to the caller as a small document of its own, each history entry into text. A text the
// reader refuses gets nlohmann-json's message (line and column).
#include "firmware/sim/document_reader.h"

// Without RAPIDJSON_SSE2: its string scan in 1.1 lets the control characters 1Ah-1Fh through.
#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "firmware/contract.h"
#include "firmware/sim/history.h"
#include "firmware/sim/trace_text.h"
#include "support/hex.h"

namespace firmware::sim::detail {
namespace {

// An object's members as the vector they are kept in, appended to without a lookup.
using Members = std::vector<std::pair<const std::string, Json>>;
Members& members(Json::object_t& object) {
  return object;
}

// A key given more than once keeps its first place and takes its last value, as nlohmann-json's
// own parser does.
void merge_repeated_keys(Json::object_t& whole) {
  Members& object = members(whole);
  const std::size_t n = object.size();
  if (n < 2) return;
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  bool repeated = false;
  for (const auto& member : object) {
    if (!seen.insert(member.first).second) {
      repeated = true;
      break;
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

// Each lower-case hex digit's value, -1 for any other character (upper-case digits included: the
// bytes must give the same text again).
constexpr auto kLowerDigit = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = static_cast<std::int8_t>(10 + c);
  return t;
}();

// A memory's bytes into `bytes`, when its text is an even number of lower-case hex digits.
bool memory_bytes(std::string_view digits, std::vector<std::uint8_t>& bytes) {
  if (digits.size() % 2 != 0) return false;
  std::vector<std::uint8_t> decoded(digits.size() / 2);
  int bad = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const int high = kLowerDigit[static_cast<unsigned char>(digits[2 * i])];
    const int low = kLowerDigit[static_cast<unsigned char>(digits[2 * i + 1])];
    bad |= high | low;
    decoded[i] = static_cast<std::uint8_t>((high << 4) | (low & 0xF));
  }
  if (bad < 0) return false;
  bytes = std::move(decoded);
  return true;
}

// Where the history's entries are put as text: its memory reserved at once, as much as the text
// they come from (pages not written cost nothing), and taken into use a page at a time.
struct TextOut {
  using Text = Json::binary_t::container_type;
  Text text;
  std::size_t used = 0;
  void begin(std::size_t room) {
    text = Text();
    text.reserve(room);
    used = 0;
  }
  void reserve(std::size_t count) {
    if (used + count > text.size()) grow(count);
  }
  [[gnu::noinline]] void grow(std::size_t count) { text.resize(std::max(text.size() + 4096, used + count)); }
  void put_unsafe(char c) { text[used++] = static_cast<Text::value_type>(c); }
  void Put(char c) {
    reserve(1);
    put_unsafe(c);
  }
  void put(std::string_view s) {
    reserve(s.size());
    for (const char c : s) put_unsafe(c);
  }
  // The text, its memory cut to its size when it took much less than it was given.
  Text take() {
    text.resize(used);
    used = 0;
    if (text.capacity() - text.size() > text.size() / 4 + 65536) return Text(text.begin(), text.end());
    return std::move(text);
  }
};

// The history's entries as the machine writes them: compact, a control character escaped with its
// digits in lower case, bytes beyond ASCII as they are. Called as the library's writer is; a double
// keeps a fraction's or an exponent's mark, so that it is read back as the number it was.
class EntryText {
 public:
  explicit EntryText(TextOut& out) : out_(out) {}
  void Reset(TextOut&) { comma_ = false; }

  bool StartObject() { return open('{'); }
  bool StartArray() { return open('['); }
  bool EndObject(rapidjson::SizeType = 0) { return close('}'); }
  bool EndArray(rapidjson::SizeType = 0) { return close(']'); }
  bool Key(const char* s, rapidjson::SizeType n, bool = false) {
    String(s, n);
    out_.Put(':');
    comma_ = false;
    return true;
  }
  [[gnu::always_inline]] bool String(const char* s, rapidjson::SizeType n, bool = false) {
    out_.reserve(3 + 6 * std::size_t{n});
    std::uint8_t* const begin = out_.text.data();
    std::uint8_t* at = begin + out_.used;
    if (comma_) *at++ = ',';
    *at++ = '"';
    // Eight bytes at a time while none of them is escaped.
    const char* const end = s + n;
    for (std::uint64_t word; end - s >= 8 && (std::memcpy(&word, s, 8), !any_escaped(word));
         s += 8, at += 8) {
      std::memcpy(at, &word, 8);
    }
    for (; s != end; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      const char e = kEscape[c];
      if (e == 0) {
        *at++ = c;
        continue;
      }
      *at++ = '\\';
      *at++ = static_cast<std::uint8_t>(e);
      if (e == 'u') {
        *at++ = '0';
        *at++ = '0';
        *at++ = static_cast<std::uint8_t>(support::kHexDigits[c >> 4]);
        *at++ = static_cast<std::uint8_t>(support::kHexDigits[c & 0xF]);
      }
    }
    *at++ = '"';
    out_.used = static_cast<std::size_t>(at - begin);
    comma_ = true;
    return true;
  }
  bool Null() { return literal("null"); }
  bool Bool(bool v) { return literal(v ? "true" : "false"); }
  bool Int64(std::int64_t v) { return number(v); }
  bool Uint64(std::uint64_t v) { return number(v); }
  bool Double(double v) {
    char digits[32];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    std::string_view text(digits, static_cast<std::size_t>(r.ptr - digits));
    literal(text);
    if (text.find_first_of(".e") == std::string_view::npos) out_.put(".0");
    return true;
  }

 private:
  // What the writer escapes: the quote, the backslash and the control characters.
  static constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
  }();

  // Whether any of the eight bytes of `word` is escaped: one below 20h, a quote or a backslash.
  static constexpr bool any_escaped(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = kOnes * 0x80;
    const auto zero = [](std::uint64_t w) { return (w - kOnes) & ~w; };
    return ((zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\')) | ((word - kOnes * 0x20) & ~word)) &
            kHigh) != 0;
  }

  bool open(char c) {
    if (comma_) out_.Put(',');
    out_.Put(c);
    comma_ = false;
    return true;
  }
  bool close(char c) {
    out_.Put(c);
    comma_ = true;
    return true;
  }
  bool literal(std::string_view text) {
    if (comma_) out_.Put(',');
    out_.put(text);
    comma_ = true;
    return true;
  }
  template <typename Integer>
  bool number(Integer v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    return literal(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }

  TextOut& out_;
  bool comma_ = false;  // a value came before, at the place the next one goes
};

// What the history's checks ask of one entry, judged as the reader reports its values: each field
// present with a value of its kind (the last value of a key given twice, as the document keeps it).
class EntryCheck {
 public:
  enum Field { kTime, kArguments, kExitCode, kRestarted, kEvents, kFields, kOther = kFields };

  void begin(bool object) {
    good_.fill(false);
    seen_.fill(false);
    object_ = object;
    plain_ = true;
  }
  // Whether the entry holds only its own fields, each once: its compact text is then the one the
  // machine writes.
  bool plain() const { return plain_; }
  bool good() const {
    bool all = object_;
    for (const bool g : good_) all = all && g;
    return all;
  }
  void key(std::string_view k) {
    constexpr std::array<std::string_view, kFields> kNames = {"time", "arguments", "exit_code", "restarted",
                                                              "events"};
    field_ = kOther;
    for (int f = 0; f < kFields; ++f) {
      if (k == kNames[static_cast<std::size_t>(f)]) field_ = static_cast<Field>(f);
    }
    if (field_ == kOther || seen_[field_]) plain_ = false;
    if (field_ != kOther) seen_[field_] = true;
  }
  // A member's value: `kind` a string, a boolean, a count (a whole number that is not negative) or
  // anything else.
  enum Kind { kString, kBool, kCount, kOtherValue };
  void value(Kind kind, std::uint64_t count = 0) {
    if (field_ == kOther) return;
    good_[field_] = (field_ == kTime && kind == kString) || (field_ == kRestarted && kind == kBool) ||
                    (field_ == kExitCode && kind == kCount && count <= 255) ||
                    (field_ == kEvents && kind == kCount);
  }
  // The arguments' array, begun; its elements; its end.
  void array() {
    if (field_ == kArguments)
      good_[kArguments] = true;
    else
      value(kOtherValue);
  }
  void argument(bool string) {
    if (field_ == kArguments && !string) good_[kArguments] = false;
  }

 private:
  std::array<bool, kFields> good_{}, seen_{};
  bool object_ = false;
  bool plain_ = true;
  Field field_ = kOther;
};

// What the reader must know of a whole text's bytes before it reads it, found in one pass that the
// compiler makes 16 bytes at a time (the least and the greatest byte).
struct TextBytes {
  bool nul = false;           // the reader in place takes a NUL byte for the text's end
  bool beyond_ascii = false;  // some string may need its UTF-8 checked (see valid_text)
};
TextBytes text_bytes(std::string_view text) {
  unsigned char least = 0xFF, greatest = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    least = std::min(least, b);
    greatest = std::max(greatest, b);
  }
  return {least == 0, greatest >= 0x80};
}

class Handler {
 public:
  // For `text`, before it is read in place. With `drop_trace` the events of the top-level "trace"
  // array are not kept: `seen` is where they are counted, and handed over one by one; without it
  // they are checked only. `memories`: see parse_document. Of a history, the newest `history_kept`
  // entries are kept (all are checked).
  Handler(std::string_view text, const TextBytes& bytes, bool drop_trace, MemoryBytes* memories,
          std::size_t history_kept, TraceSeen* seen)
      : text_size_(text.size()),
        check_strings_(bytes.beyond_ascii || text.find("\\u") != std::string_view::npos),
        drop_trace_(drop_trace),
        seen_(seen),
        each_event_(seen != nullptr && seen->each != nullptr && *seen->each ? seen->each : nullptr),
        memories_(memories),
        history_kept_(history_kept) {
    if (memories != nullptr) *memories = MemoryBytes();
  }

  Json take() {
    if (seen_ != nullptr) seen_->events = trace_events_;
    return std::move(root_);
  }
  bool too_deep() const { return too_deep_; }

  bool Null() { return scalar(nullptr, EntryCheck::kOtherValue); }
  bool Bool(bool v) { return scalar(v, EntryCheck::kBool); }
  bool Int(int v) { return Int64(v); }
  bool Int64(std::int64_t v) {
    // -0 is the only value here that is not negative.
    return scalar(static_cast<Json::number_integer_t>(v),
                  v >= 0 ? EntryCheck::kCount : EntryCheck::kOtherValue, 0);
  }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Uint64(std::uint64_t v) {
    return scalar(static_cast<Json::number_unsigned_t>(v), EntryCheck::kCount, v);
  }
  bool Double(double v) { return scalar(v, EntryCheck::kOtherValue); }
  // A number as the reader found it in the text, its grammar checked; its value is taken here, as
  // nlohmann-json takes it: an integer of 64 bits as such, any other as the nearest double (RapidJSON
  // 1.1 misreads a zero with an exponent, 0e300). One beyond a double is refused, as there.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        std::int64_t v = 0;
        if (const auto r = std::from_chars(s, end, v); r.ec == std::errc() && r.ptr == end) return Int64(v);
      } else {
        std::uint64_t v = 0;
        if (const auto r = std::from_chars(s, end, v); r.ec == std::errc() && r.ptr == end) return Uint64(v);
      }
    }
    double v = 0;
    if (const auto r = std::from_chars(s, end, v); r.ec == std::errc() && r.ptr == end) return Double(v);
    // Out of a double's range: a tiny number is read as strtod reads it, a huge one refused.
    const std::string text(s, n);
    v = std::strtod(text.c_str(), nullptr);
    return std::isfinite(v) && Double(v);
  }
  // The reader's calls for strings and keys: what an old trace that is only checked holds costs
  // them no more than the test, the rest is out of the reader's own loop.
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return !check_strings_ && checked_only_ ? true : string(s, n, copy);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    return !check_strings_ && checked_only_ ? true : key(s, n, copy);
  }
  [[gnu::noinline]] bool string(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    if (check_strings_ && !valid_text(text)) return false;
    if (checked_only_) return true;
    if (sink_ != Sink::none) {
      // In place, a string lives as long as the text.
      return in_sink(EntryCheck::kString, [&](auto& w) { return w.String(s, n, false); });
    }
    if (memories_ != nullptr && at_top_level()) {
      // A memory read as bytes stands in the object as a discarded value until the object is whole.
      const std::size_t m = memory_index(key_);
      if (m < kMemoryCount && memory_bytes(text, memories_->bytes[m])) {
        return place(Json(Json::value_t::discarded));
      }
    }
    return place(std::string(text));
  }
  [[gnu::noinline]] bool key(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view k(s, n);
    if (check_strings_ && !valid_text(k)) return false;
    if (checked_only_) return true;
    if (sink_ != Sink::none) {
      if (sink_ == Sink::history && depth_ == sink_depth_ + 1) check_.key(k);
      return write([&](auto& w) { return w.Key(s, n, false); });
    }
    key_.assign(s, n);
    // A "trace" given again stands for the one before, whatever its value.
    if (at_top_level() && key_ == "trace") trace_events_ = 0;
    return true;
  }
  bool StartObject() { return opened() || open(false); }
  bool StartArray() { return opened() || open(true); }
  bool EndObject(rapidjson::SizeType n) { return ended() || end(false, n); }
  bool EndArray(rapidjson::SizeType n) { return ended() || end(true, n); }

 private:
  // Where the values inside the top-level "trace" or "history" array go: to their text.
  enum class Sink { none, trace, history };

  // Whether a string's bytes are well-formed UTF-8 and hold no surrogate, for a text that is not all
  // ASCII or that escapes a character (the reader's own check would test every string of every
  // file). A lone low surrogate, escaped, comes out of the reader as three bytes that are no
  // character.
  [[gnu::noinline]] static bool valid_text(std::string_view text) {
    if (!text_bytes(text).beyond_ascii) return true;
    struct Nowhere {
      void Put(char) {}
    } nowhere;
    rapidjson::StringStream in(text.data());
    while (in.Tell() < text.size()) {
      // The validator reads a sequence's every byte: one cut short by the string's end is refused
      // before it is read past that end.
      const auto lead = static_cast<unsigned char>(text[in.Tell()]);
      const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (in.Tell() + length > text.size()) return false;
      if (!rapidjson::UTF8<>::Validate(in, nowhere)) return false;
    }
    for (std::size_t at = text.find('\xED'); at != std::string_view::npos; at = text.find('\xED', at + 1)) {
      if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return false;
    }
    return true;
  }

  // A container opened or ended inside an old trace only checked, here in the reader's loop.
  bool opened() {
    if (!checked_only_ || depth_ >= kMaxNesting) return false;
    ++depth_;
    return true;
  }
  bool ended() {
    if (!checked_only_ || depth_ <= sink_depth_) return false;
    --depth_;
    return true;
  }

  bool at_top_level() const { return stack_.size() == 1 && stack_[0]->is_object(); }

  [[gnu::noinline]] bool open(bool array) {
    if (depth_ >= kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    if (sink_ != Sink::none) {
      if (sink_ == Sink::history) {
        if (depth_ == sink_depth_ + 1) check_.begin(!array);
        if (depth_ == sink_depth_ + 2) array ? check_.array() : check_.value(EntryCheck::kOtherValue);
        if (depth_ == sink_depth_ + 3) check_.argument(false);
      }
      if (depth_ == sink_depth_ + 1) begin_element();
      return write([&](auto& w) { return array ? w.StartArray() : w.StartObject(); });
    }
    if (array && at_top_level()) {
      // The old trace's events, and the history's entries: an empty array stands for them.
      if (key_ == "trace" && drop_trace_) {
        sink_ = Sink::trace;
        checked_only_ = each_event_ == nullptr;
      }
      if (key_ == "history" && memories_ != nullptr) {
        sink_ = Sink::history;
        history_.begin(text_size_);
        entries_ = 0;
        line_starts_.clear();
        history_fault_.clear();
      }
      if (sink_ != Sink::none) {
        sink_depth_ = depth_;
        history_at_ = place(Json::array());
        return true;
      }
    }
    stack_.push_back(place(array ? Json::array() : Json::object()));
    return true;
  }

  // A container ends, holding `n` values or members.
  [[gnu::noinline]] bool end(bool array, rapidjson::SizeType n) {
    --depth_;
    if (sink_ != Sink::none) {
      if (depth_ < sink_depth_) {
        if (sink_ == Sink::trace) trace_events_ = n;
        return end_sink();
      }
      const bool ok = write([&](auto& w) { return array ? w.EndArray(n) : w.EndObject(n); });
      if (depth_ == sink_depth_) end_element();
      return ok;
    }
    if (!array) {
      Json::object_t& object = *stack_.back()->get_ptr<Json::object_t*>();
      merge_repeated_keys(object);
      if (memories_ != nullptr && stack_.size() == 1) take_memories(object);
    }
    stack_.pop_back();
    return true;
  }

  // The top-level object is whole (a key given twice at its first place, with its last value): each
  // memory read as bytes leaves it, its place kept. A memory whose last value is not bytes keeps none.
  void take_memories(Json::object_t& object) {
    MemoryPlaces& places = memories_->places;
    std::size_t at = 0;
    for (auto it = object.begin(); it != object.end(); ++at) {
      if (it->second.is_discarded()) {
        places.at[memory_index(it->first)] = at;
        it = object.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t m = 0; m < kMemoryCount; ++m) {
      if (places.at[m] == MemoryPlaces::kNowhere) memories_->bytes[m] = {};
    }
  }

  // The sink's array ends: a history whose every entry holds what the checks ask for is kept as its
  // entries' text; one that does not, as the fault its first such entry has (kHistoryFault).
  bool end_sink() {
    if (sink_ == Sink::history && !history_fault_.empty()) {
      // Whole, as its values (what the document holds is the file's); cut, as its fault.
      *history_at_ = line_starts_.size() == entries_
                         ? history_entries(Json::binary(history_.take()))
                         : Json::binary({history_fault_.begin(), history_fault_.end()}, kHistoryFault);
    } else if (sink_ == Sink::history && entries_ > 0) {
      drop_oldest(history_kept_);
      *history_at_ = Json::binary(history_.take());
    }
    sink_ = Sink::none;
    checked_only_ = false;
    return true;
  }

  // The history's text cut to its newest `kept` entries.
  void drop_oldest(std::size_t kept) {
    if (line_starts_.size() <= kept) return;
    // The first entry kept loses the comma of its lead, which becomes kFirstLine.
    const std::size_t cut = line_starts_[line_starts_.size() - kept] + 1;
    auto& text = history_.text;
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(cut),
              text.begin() + static_cast<std::ptrdiff_t>(history_.used), text.begin());
    history_.used -= cut;
    entry_begin_ -= cut;
    line_starts_.erase(line_starts_.begin(), line_starts_.end() - static_cast<std::ptrdiff_t>(kept));
    for (std::size_t& at : line_starts_) at -= cut;
  }

  // An element of the sink's array begins and ends.
  void begin_element() {
    if (sink_ == Sink::trace) {
      if (each_event_ != nullptr) {
        // The event before has been handed over: its values' memory is taken again.
        event_.SetNull();
        event_pool_.Clear();
      }
    } else {
      const std::string_view lead = entries_ == 0 ? kFirstLine : kNextLine;
      line_starts_.push_back(history_.used);
      history_.put(lead);
      entry_begin_ = history_.used;
      history_writer_.Reset(history_);
    }
  }
  void end_element() {
    if (sink_ == Sink::trace) {
      if (each_event_ != nullptr) {
        // The event's one value moves from the document's stack to the document itself.
        const auto whole = [](rapidjson::Document&) { return true; };
        event_.Populate(whole);
        (*each_event_)(trace_events_++, event_);
      }
    } else {
      if (!check_.good() && history_fault_.empty()) {
        // The first entry that is not as the machine writes one: the checks' message for it.
        const auto* text = reinterpret_cast<const char*>(history_.text.data());
        try {
          check_history_entry(entries_, Json::parse(text + entry_begin_, text + history_.used));
        } catch (const MachineFileError& e) {
          history_fault_ = e.what();
        }
      }
      if (check_.good() && !check_.plain()) {
        // An entry with other fields, or one given twice: as the machine writes its value (a key
        // given twice keeps its first place and its last value).
        const auto* text = reinterpret_cast<const char*>(history_.text.data());
        const std::string own = entry_text(Json::parse(text + entry_begin_, text + history_.used));
        history_.used = entry_begin_;
        history_.put(own);
      }
      ++entries_;
      // Entries no run keeps are dropped as the history is read, a batch at a time.
      if (line_starts_.size() / 2 >= history_kept_) drop_oldest(history_kept_);
    }
  }

  template <typename Write>
  bool write(Write w) {
    if (sink_ == Sink::history) return w(history_writer_);
    return each_event_ == nullptr || w(event_);
  }

  // A scalar inside the sink: its text written, the entry's checks told of it.
  template <typename Write>
  bool in_sink(EntryCheck::Kind kind, Write w, std::uint64_t count = 0) {
    const bool element = depth_ == sink_depth_;
    if (sink_ == Sink::history) {
      if (element) check_.begin(false);
      if (depth_ == sink_depth_ + 1) check_.value(kind, count);
      if (depth_ == sink_depth_ + 2) check_.argument(kind == EntryCheck::kString);
    }
    if (element) begin_element();
    const bool ok = write(w);
    if (element) end_element();
    return ok;
  }

  template <class V>
  bool scalar(V v, EntryCheck::Kind kind, std::uint64_t count = 0) {
    if (sink_ == Sink::none) return place(Json(v));
    if (checked_only_) return true;
    return in_sink(
        kind,
        [&](auto& w) {
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return w.Null();
          } else if constexpr (std::is_same_v<V, bool>) {
            return w.Bool(v);
          } else if constexpr (std::is_same_v<V, Json::number_integer_t>) {
            return w.Int64(v);
          } else if constexpr (std::is_same_v<V, Json::number_unsigned_t>) {
            return w.Uint64(v);
          } else {
            return w.Double(v);
          }
        },
        count);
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

  std::size_t text_size_;
  bool check_strings_;  // some string may hold other than ASCII (see valid_text)
  bool drop_trace_;
  TraceSeen* seen_;
  const EachTraceEvent* each_event_;  // none when nothing is to be handed over
  std::size_t trace_events_ = 0;      // the events of the last "trace" array read
  MemoryBytes* memories_;
  Json root_;
  std::vector<Json*> stack_;  // the containers being built, innermost last
  std::string key_;
  std::size_t depth_ = 0;  // every container open, built or not
  bool too_deep_ = false;
  // The trace or the history, while its array is read: the depth of its array and its place.
  Sink sink_ = Sink::none;
  bool checked_only_ = false;  // the sink is an old trace only checked: its values go nowhere
  std::size_t sink_depth_ = 0;
  Json* history_at_ = nullptr;
  // The trace's event being handed over, its values in memory of the handler's own.
  char event_memory_[4096];
  rapidjson::MemoryPoolAllocator<> event_pool_{event_memory_, sizeof event_memory_};
  rapidjson::Document event_{&event_pool_};
  // The history's entries, one a line as the machine saves them.
  TextOut history_;
  std::size_t history_kept_;
  std::size_t entries_ = 0, entry_begin_ = 0;
  std::vector<std::size_t> line_starts_;  // where each entry's line begins in the text
  std::string history_fault_;             // what the first faulty entry lacks
  EntryCheck check_;
  EntryText history_writer_{history_};
};

// nlohmann-json's message for a text it refuses; empty when it takes the text. Every value is
// discarded as it is read: only the message is wanted.
std::string refusal(std::string_view text) {
  try {
    [[maybe_unused]] const Json discarded =
        Json::parse(text.begin(), text.end(), [](int, Json::parse_event_t, Json&) { return false; });
  } catch (const Json::exception& e) {
    return syntax_message(e.what());
  }
  return {};
}

// `text` read in place; `original` gives the text as it was, for the message when it is refused.
Json read(std::string& text, const std::function<std::string()>& original, bool drop_trace,
          MemoryBytes* memories, std::size_t history_kept = kWholeHistory, TraceSeen* seen = nullptr) {
  // No JSON text holds a NUL byte (and the reader in place would take one for the text's end).
  const TextBytes bytes = text_bytes(text);
  if (bytes.nul)
    throw MachineFileError("not valid JSON: a NUL byte at offset " + std::to_string(text.find('\0')));
  Handler handler(text, bytes, drop_trace, memories, history_kept, seen);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(text.data());
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(in, handler);
  if (handler.too_deep()) {
    throw MachineFileError("nested more than " + std::to_string(kMaxNesting) + " arrays and objects deep");
  }
  if (!result) {
    const std::string was = original();
    if (const std::string message = refusal(was); !message.empty()) {
      throw MachineFileError("not valid JSON: " + message);
    }
    // Valid JSON that RapidJSON refuses: a number whose exponent lies past a double's although its
    // value does not (0e400). nlohmann-json's compact text of it is read instead.
    const std::string compact = Json::parse(was).dump();
    if (compact == was) {  // refused again as it stands
      throw MachineFileError("not valid JSON: " + std::string(rapidjson::GetParseError_En(result.Code())));
    }
    std::string again = compact;
    return read(
        again, [&compact] { return compact; }, drop_trace, memories, history_kept, seen);
  }
  return handler.take();
}

}  // namespace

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

Json parse_document(std::string_view text, bool keep_trace, MemoryBytes* memories) {
  std::string copy(text);
  return read(
      copy, [text] { return std::string(text); }, !keep_trace, memories);
}

Json parse_text(std::string& text, const std::function<std::string()>& original, bool keep_trace,
                MemoryBytes* memories, std::size_t history_kept, TraceSeen* seen) {
  return read(text, original, !keep_trace, memories, history_kept, seen);
}

}  // namespace firmware::sim::detail
