// SPDX-License-Identifier: GPL-2.0-or-later
// The machine file: reading, checking and writing back the JSON document that holds a simulated
// machine.
//
// Field rules (the built-in profile supplies every field but `format` that a file leaves out):
// - hex strings: pairs of hex digits, either case, no separators;
// - numbers: a non-negative JSON integer (a whole number written with a fraction or an exponent,
//   6.39e2, counts as one), or a string "0x" followed by hex digits; fractions, negative values,
//   other strings and numbers beyond a field's range are faults;
// - `rom` given: its `fill` defaults to FFh, and a missing or null `vpd` means the ROM has none
//   (inside a `vpd` object a missing field takes the profile's value); `rom` missing altogether
//   means the profile's ROM, VPD included;
// - `rom.fill` is one byte: a 2-digit hex string, or a number;
// - `bda` at most 286 bytes, `ebda` at most ebda_kb * 1024 - 1 bytes (the size byte comes first);
// - `memory_kb` 128..640, `ebda_kb` 0..255, and the EBDA must end at or below 640 KiB;
// - `resets` 0..FFFFFFFFFFFFFFFFh (a run stops counting at the top rather than wrap);
// - `change_status` null or 0..FFFFh, `chipset_1031` 0..FFh;
// - `trace`, when present, must be an array; its events are not checked.
// Fields of other names are kept as they are and otherwise ignored.
#include "firmware/sim/machine_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "firmware/contract.h"
#include "firmware/sim/document_reader.h"
#include "firmware/sim/history.h"
#include "firmware/sim/trace_text.h"
#include "support/files.h"
#include "support/hex.h"

namespace firmware::sim {
namespace detail {
namespace {

using support::hex2;
using support::hex4;
using support::hex_bytes;

using support::hex_digit;

[[noreturn]] void fault(std::string_view field, const std::string& what) {
  throw MachineFileError(std::string(field) + ": " + what);
}

std::string type_name(const Json& v) {
  // JSON integers beyond 64 bits are read as floating-point numbers.
  if (v.is_number_float()) return std::fabs(v.get<double>()) >= 0x1p63 ? "a number too large" : "a fraction";
  if (v.is_number_integer() && !v.is_number_unsigned()) return "a negative number";
  return std::string(v.type_name());
}

// One field's value inside an object, or null when the object does not have it.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string from the file as a fault message quotes it: on one line, printable, not too long.
std::string shown(const std::string& s) {
  constexpr std::size_t kLongest = 40;
  const std::string out =
      "\"" + support::printable(std::string_view(s).substr(0, kLongest), std::string::npos);
  return out + (s.size() > kLongest ? "\"... (" + std::to_string(s.size()) + " characters)" : "\"");
}

std::uint64_t number(std::string_view field, const Json& v, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
      fault(field, "expected a number or a \"0x\" hex string, got " + shown(s));
    }
    for (std::size_t i = 2; i < s.size(); ++i) {
      const int d = hex_digit(s[i]);
      if (d < 0) fault(field, "not a hex number: " + shown(s));
      if (n > (std::numeric_limits<std::uint64_t>::max() >> 4)) fault(field, "number too large: " + shown(s));
      n = (n << 4) | static_cast<unsigned>(d);
    }
  } else if (v.is_number_integer()) {
    // A document built in memory holds signed numbers even where they are not negative.
    if (v.get<std::int64_t>() < 0) fault(field, "must not be negative, got " + v.dump());
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else if (v.is_number_float() && v.get<double>() >= 0 && v.get<double>() < 0x1p64 &&
             v.get<double>() == std::floor(v.get<double>())) {
    // A whole number written with a fraction or an exponent (639.0, 6.39e2) is that number.
    n = static_cast<std::uint64_t>(v.get<double>());
  } else {
    fault(field, "expected a non-negative integer or a \"0x\" hex string, got " + type_name(v));
  }
  if (n > max) fault(field, "out of range (at most " + std::to_string(max) + "), got " + std::to_string(n));
  return n;
}

bool boolean(std::string_view field, const Json& v) {
  if (!v.is_boolean()) fault(field, "expected true or false, got " + type_name(v));
  return v.get<bool>();
}

const std::string& text_field(std::string_view field, const Json& v) {
  if (!v.is_string()) fault(field, "expected a string, got " + type_name(v));
  return v.get_ref<const std::string&>();
}

void check_object(std::string_view field, const Json& v) {
  if (!v.is_object()) fault(field, "expected an object, got " + type_name(v));
}

// The checks of a hex value's length: `digits` hex digits for min..max bytes.
void hex_length(std::string_view field, std::size_t digits, std::size_t min, std::size_t max) {
  if (min == max && digits != 2 * min) {
    fault(field, "expected " + std::to_string(2 * min) + " hex digits, got " + std::to_string(digits));
  }
  if (digits % 2 != 0) fault(field, "odd number of hex digits (" + std::to_string(digits) + ")");
  const std::size_t n = digits / 2;
  if (n < min) fault(field, "expected at least " + std::to_string(min) + " bytes, got " + std::to_string(n));
  if (n > max) fault(field, "expected at most " + std::to_string(max) + " bytes, got " + std::to_string(n));
}

// Decodes a hex value of min..max bytes into `out` (room for max bytes).
void hex(std::string_view field, const Json& v, std::size_t min, std::size_t max, std::uint8_t* out,
         std::size_t* count) {
  const std::string& s = text_field(field, v);
  hex_length(field, s.size(), min, max);
  const std::size_t n = s.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const int high = hex_digit(s[2 * i]), low = hex_digit(s[2 * i + 1]);
    if ((high | low) < 0) {
      const std::size_t at = high < 0 ? 2 * i : 2 * i + 1;
      fault(field, "not a hex digit: '" + support::printable(std::string_view(s).substr(at, 1)) +
                       "' at position " + std::to_string(at));
    }
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  *count = n;
}

std::vector<std::uint8_t> hex_vector(std::string_view field, const Json& v, std::size_t min,
                                     std::size_t max) {
  const std::size_t digits = v.is_string() ? v.get_ref<const std::string&>().size() : 0;
  std::vector<std::uint8_t> bytes(std::min(digits / 2, max));
  std::size_t n = 0;
  hex(field, v, min, max, bytes.data(), &n);
  bytes.resize(n);
  return bytes;
}

template <std::size_t N>
void hex_array(std::string_view field, const Json& v, std::array<std::uint8_t, N>& out) {
  std::size_t n = 0;
  hex(field, v, N, N, out.data(), &n);
}

std::uint8_t byte_field(std::string_view field, const Json& v) {
  if (v.is_string() && !(v.get_ref<const std::string&>().starts_with("0x") ||
                         v.get_ref<const std::string&>().starts_with("0X"))) {
    std::array<std::uint8_t, 1> b{};
    hex_array(field, v, b);
    return b[0];
  }
  return static_cast<std::uint8_t>(number(field, v, 0xFF));
}

void parse_rom(const Json& rom, MachineState& st) {
  check_object("rom", rom);
  st.rom_fill = MachineState::kDefaultRomFill;
  st.vpd.reset();
  st.patches.clear();
  if (const Json* fill = member(rom, "fill")) st.rom_fill = byte_field("rom.fill", *fill);

  if (const Json* vpd = member(rom, "vpd"); vpd && !vpd->is_null()) {
    check_object("rom.vpd", *vpd);
    VpdRecord rec = *default_state().vpd;
    if (const Json* v = member(*vpd, "offset"))
      rec.offset = static_cast<std::uint16_t>(number("rom.vpd.offset", *v, 0xFFFF));
    if (const Json* v = member(*vpd, "length"))
      rec.length = static_cast<std::uint8_t>(number("rom.vpd.length", *v, 0xFF));
    if (const Json* v = member(*vpd, "build_level")) {
      rec.build_level = text_field("rom.vpd.build_level", *v);
      if (rec.build_level.size() > kVpdLevelLen) {
        fault("rom.vpd.build_level", "at most 9 characters, got " + std::to_string(rec.build_level.size()));
      }
    }
    const std::size_t size = std::max<std::size_t>(rec.length, kVpdMinSize);
    if (rec.offset + size > 0x10000) {
      fault("rom.vpd", "a structure of " + std::to_string(size) + " bytes at offset 0x" + hex4(rec.offset) +
                           " runs past the end of the ROM segment");
    }
    st.vpd = std::move(rec);
  }

  if (const Json* patches = member(rom, "patches")) {
    if (!patches->is_array()) fault("rom.patches", "expected an array, got " + type_name(*patches));
    st.patches.reserve(patches->size());
    for (std::size_t i = 0; i < patches->size(); ++i) {
      const std::string name = "rom.patches[" + std::to_string(i) + "]";
      const Json& p = (*patches)[i];
      check_object(name, p);
      const Json* offset = member(p, "offset");
      const Json* bytes = member(p, "hex");
      if (!offset) fault(name + ".offset", "missing");
      if (!bytes) fault(name + ".hex", "missing");
      RomPatch patch;
      patch.offset = static_cast<std::uint16_t>(number(name + ".offset", *offset, 0xFFFF));
      patch.bytes = hex_vector(name + ".hex", *bytes, 0, 0x10000);
      if (patch.offset + patch.bytes.size() > 0x10000) {
        fault(name, std::to_string(patch.bytes.size()) + " bytes at offset 0x" + hex4(patch.offset) +
                        " run past the end of the ROM segment");
      }
      st.patches.push_back(std::move(patch));
    }
  }
}

void parse_services(const Json& s, Services& out) {
  check_object("services", s);
  const std::pair<const char*, bool*> fields[] = {{"cmos", &out.cmos},
                                                  {"eeprom", &out.eeprom},
                                                  {"vpd", &out.vpd},
                                                  {"ebda", &out.ebda},
                                                  {"smi", &out.smi}};
  for (const auto& [key, flag] : fields) {
    if (const Json* v = member(s, key)) *flag = boolean(std::string("services.") + key, *v);
  }
}

void parse_firmware(const Json& f, MachineState& st) {
  check_object("firmware", f);
  if (const Json* v = member(f, "boot_sequence")) hex_array("firmware.boot_sequence", *v, st.boot_sequence);
  if (const Json* v = member(f, "enhanced_security"))
    st.enhanced_security = boolean("firmware.enhanced_security", *v);
  if (const Json* v = member(f, "change_status")) {
    if (v->is_null()) {
      st.change_status.reset();
    } else {
      st.change_status = static_cast<std::uint16_t>(number("firmware.change_status", *v, 0xFFFF));
    }
  }
}

Json& object_member(Json& doc, const char* key) {
  Json& v = doc[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

// The largest EBDA, in KiB: its size byte.
constexpr unsigned kMaxEbdaKb = 255;

}  // namespace

namespace {

// Whether the JSON library writes `s` as it stands between its quotes: printable ASCII, no quote
// and no backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool plain_text(const std::string& s) {
  bool plain = true;
  for (const char c : s) plain &= kPlain[static_cast<unsigned char>(c)];
  return plain;
}

}  // namespace

namespace {

// Each top-level field of `doc` and each memory at `places`, in their saved order: `field(key,
// value)` for a field, `memory(m)` for memory m.
template <typename Field, typename Memory>
void in_saved_order(const Json& doc, const MemoryPlaces& places, Field field, Memory memory) {
  std::array<std::size_t, kMemoryCount> order{};
  for (std::size_t m = 0; m < kMemoryCount; ++m) order[m] = m;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return places.at[a] < places.at[b]; });
  std::size_t next = 0;  // in `order`
  std::size_t at = 0;    // the saved order's place of what comes next
  const auto placed_by = [&](std::size_t place) {
    return next < kMemoryCount && places.at[order[next]] != MemoryPlaces::kNowhere &&
           places.at[order[next]] <= place;
  };
  for (auto it = doc.begin(); it != doc.end(); ++it, ++at) {
    for (; placed_by(at); ++at) memory(order[next++]);
    field(it.key(), it.value());
  }
  while (placed_by(MemoryPlaces::kNowhere - 1)) memory(order[next++]);
}

// What a value adds to the saved text, at least: the trace exactly, the rest roughly (the text
// grows past it only for a document with long nested values).
std::size_t saved_size_of(std::string_view key, const Json& value, const TraceText* trace) {
  constexpr std::size_t kRoom = 256;
  if (key == "trace" && trace != nullptr) return trace->saved_size();
  if (key == "history" && value.is_binary()) return value.get_binary().size() + 4;
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (value.is_structured()) return kRoom * value.size();
  return kRoom;
}

// The saved text as it is made: kept whole, or, given `write`, handed to it in batches: its own
// text in pieces of some kSavedPiece bytes, and the caller's long texts as they stand between
// them. A batch goes as soon as its own text passes kSavedPiece (a large file costs about one
// piece of memory), so that a machine file of common size is written in one call.
class SavedText {
 public:
  static constexpr std::size_t kSavedPiece = 64 * 1024;
  static constexpr std::size_t kPassedWhole = 4096;

  explicit SavedText(const std::function<void(std::span<const std::string_view>)>* write) : write_(write) {}

  std::string& text() { return out_; }
  void reserve(std::size_t size) {
    out_.reserve(write_ != nullptr ? std::min(size, kSavedPiece + 4096) : size);
  }

  // Text of the caller's that outlives the save (the trace's lines, the history's): a long one is
  // handed on as it stands, after what is held, rather than copied.
  void pass(std::string_view text) {
    if (write_ != nullptr && text.size() >= kPassedWhole) {
      hold_own();
      batch_.push_back(text);
      return;
    }
    out_ += text;
    piece_done();
  }

  // A value of lines as the trace and the history save theirs: "[]", or "[" LINES "\n  ]".
  void lines_value(std::string_view lines) {
    if (lines.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    pass(lines);
    out_ += "\n  ]";
  }

  // The batch handed on once its own text is full.
  void piece_done() {
    if (write_ != nullptr && own_size_ + out_.size() >= kSavedPiece) {
      hold_own();
      hand_on();
    }
  }

  // The rest handed on; the text when there is no `write`.
  std::string finish() {
    if (write_ == nullptr) return std::move(out_);
    hold_own();
    hand_on();
    return {};
  }

  // `bytes` as hex between quotes, written straight into the text.
  void quoted_hex(std::span<const std::uint8_t> bytes) {
    out_ += '"';
    constexpr std::size_t kStep = kSavedPiece / 2;
    for (std::size_t from = 0; from < bytes.size(); from += kStep) {
      const std::size_t n = std::min(kStep, bytes.size() - from);
      const std::size_t at = out_.size();
      out_.resize(at + 2 * n);
      support::put_hex_bytes(out_.data() + at, bytes.subspan(from, n));
      piece_done();
    }
    out_ += '"';
  }

 private:
  // The text made so far moved into the batch (its memory stays put while the batch waits).
  void hold_own() {
    if (out_.empty()) return;
    own_size_ += out_.size();
    own_.push_back(std::move(out_));
    out_ = std::string();
    batch_.push_back(own_.back());
  }
  void hand_on() {
    if (!batch_.empty()) (*write_)(batch_);
    batch_.clear();
    // The last piece's memory holds the next one: a large file's text costs about one piece.
    if (!own_.empty()) {
      out_ = std::move(own_.back());
      out_.clear();
    }
    own_.clear();
    own_size_ = 0;
  }

  const std::function<void(std::span<const std::string_view>)>* write_;
  std::string out_;
  std::deque<std::string> own_;  // this text's pieces in the batch
  std::size_t own_size_ = 0;
  std::vector<std::string_view> batch_;  // the pieces to hand on, in order
};

std::string saved_text(const Json& doc, const MemoryPlaces& places, const MemoryViews& memories,
                       const TraceText* trace,
                       const std::function<void(std::span<const std::string_view>)>* write) {
  SavedText saved(write);
  std::string& out = saved.text();
  if (!doc.is_object()) {
    out = doc.dump(2) + "\n";
    return saved.finish();
  }
  constexpr auto kReplace = Json::error_handler_t::replace;
  std::size_t size = 4;
  in_saved_order(
      doc, places,
      [&](const std::string& key, const Json& value) {
        size += key.size() + 8 + saved_size_of(key, value, trace);
      },
      [&](std::size_t m) { size += kMemoryFields[m].size() + 10 + 2 * memories[m].size(); });
  saved.reserve(size);
  out += "{";
  bool first = true;
  const auto begin_field = [&](std::string_view key) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += Json(key).dump();
    out += ": ";
  };
  const auto memory = [&](std::size_t m) {
    begin_field(kMemoryFields[m]);
    saved.quoted_hex(memories[m]);
    saved.piece_done();
  };
  in_saved_order(
      doc, places,
      [&](const std::string& key, const Json& value) {
        begin_field(key);
        if (key == "trace" && trace != nullptr) {
          saved.lines_value(trace->lines());
        } else if (key == "history" && value.is_binary()) {
          saved.lines_value(history_text(value));  // a history kept as its entries' text
        } else if ((key == "trace" || key == "history") && value.is_array() && !value.empty()) {
          // One event (or run) per line keeps a long trace readable and cheap to write.
          out += "[";
          for (std::size_t i = 0; i < value.size(); ++i) {
            out += i == 0 ? kFirstLine : kNextLine;
            out += value[i].dump(-1, ' ', false, kReplace);
            saved.piece_done();
          }
          out += "\n  ]";
        } else if (value.is_string() && plain_text(value.get_ref<const std::string&>())) {
          // Most of a machine file: hex strings, which need no escapes.
          out += '"';
          out += value.get_ref<const std::string&>();
          out += '"';
        } else {
          // Nested one level deeper: two more spaces after every line break.
          const std::string text = value.dump(2, ' ', false, kReplace);
          std::size_t from = 0;
          for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
            out.append(text, from, nl + 1 - from);
            out += "  ";
          }
          out.append(text, from, std::string::npos);
        }
        saved.piece_done();
      },
      memory);
  out += first ? "}\n" : "\n}\n";
  return saved.finish();
}

}  // namespace

MemoryViews memories_of(const MachineState& state) {
  return {state.bda, state.ebda, state.cmos, state.eeprom};
}

MemoryViews memories_of(const MemoryBytes& memories) {
  MemoryViews views;
  for (std::size_t m = 0; m < kMemoryCount; ++m) views[m] = memories.bytes[m];
  return views;
}

std::size_t memory_index(std::string_view key) {
  return static_cast<std::size_t>(std::find(kMemoryFields.begin(), kMemoryFields.end(), key) -
                                  kMemoryFields.begin());
}

std::string format_document(const Json& doc, const MemoryPlaces& places, const MemoryViews& memories,
                            const TraceText* trace) {
  return saved_text(doc, places, memories, trace, nullptr);
}

void write_document(const Json& doc, const MemoryPlaces& places, const MemoryViews& memories,
                    const TraceText* trace,
                    const std::function<void(std::span<const std::string_view>)>& write) {
  saved_text(doc, places, memories, trace, &write);
}

Json with_memories(const Json& doc, const MemoryPlaces& places, const MemoryViews& memories) {
  if (!doc.is_object()) return doc;
  Json out = Json::object();
  in_saved_order(
      doc, places, [&](const std::string& key, const Json& value) { out[key] = value; },
      [&](std::size_t m) { out[std::string(kMemoryFields[m])] = hex_bytes(memories[m]); });
  return out;
}

namespace {

// The lasting state but the memories, as values.
void store_lasting_values(const MachineState& state, Json& doc) {
  object_member(doc, "firmware")["boot_sequence"] = hex_bytes(state.boot_sequence);
  doc["chipset_1031"] = "0x" + hex2(state.chipset_1031);
  doc["resets"] = state.resets;
}

// Memory m placed for the save to write from the state: where the document held it, its value
// given up, or after every field.
void place_memory(std::size_t m, Json& doc, MemoryPlaces& places) {
  if (places.at[m] != MemoryPlaces::kNowhere) return;
  std::size_t at = 0, found = MemoryPlaces::kNowhere;
  in_saved_order(
      doc, places,
      [&](const std::string& key, const Json&) {
        if (key == kMemoryFields[m]) found = at;
        ++at;
      },
      [&](std::size_t) { ++at; });
  if (found != MemoryPlaces::kNowhere) doc.erase(std::string(kMemoryFields[m]));
  places.at[m] = found != MemoryPlaces::kNowhere ? found : at;
}

}  // namespace

void store_lasting_for_save(const MachineState& state, Json& doc, MemoryPlaces& places) {
  place_memory(kCmos, doc, places);
  place_memory(kEeprom, doc, places);
  store_lasting_values(state, doc);
}

namespace {

// The machine file's text. Only a regular file is a machine file, and none is larger than
// kMaxMachineFile: a device that never ends, a FIFO, a huge file are refused before they are read.
std::string read_text(const std::filesystem::path& path) {
  std::string text;
  support::ReadLimits limits;
  limits.max_size = kMaxMachineFile;
  limits.room = kTraceRoom;  // the memory may hold the run's trace once the text is read
  if (const support::Error e = support::read_file(path.string(), text, limits); !e.ok()) {
    throw MachineFileError(e.message());
  }
  return text;
}

// The text again, for the message of a fault (the reader changed its own copy).
std::function<std::string()> read_again(const std::filesystem::path& path) {
  return [path] {
    try {
      return read_text(path);
    } catch (const MachineFileError&) {
      return std::string();
    }
  };
}

}  // namespace

namespace {

// parse_machine; given `taken`, the memories a reader took out of the document move to the state.
MachineState parse_state(const Json& doc, MemoryBytes* taken) {
  if (!doc.is_object()) fault("machine file", "expected a JSON object, got " + detail::type_name(doc));
  const Json* format = member(doc, "format");
  if (!format) fault("format", "missing");
  if (const auto version = detail::number("format", *format, std::numeric_limits<std::uint64_t>::max());
      version != 1) {
    fault("format", "unsupported version " + std::to_string(version) + " (expected 1)");
  }

  MachineState st = detail::default_state();
  // Memory m's bytes, min..max of them: those the reader took out, checked as the text they came
  // from; else the document's value decoded; none when the document has no such field.
  const auto memory = [&](std::size_t m, std::size_t min,
                          std::size_t max) -> std::optional<std::vector<std::uint8_t>> {
    const std::string_view field = kMemoryFields[m];
    if (taken != nullptr && taken->places.at[m] != MemoryPlaces::kNowhere) {
      detail::hex_length(field, 2 * taken->bytes[m].size(), min, max);
      return std::move(taken->bytes[m]);
    }
    const Json* v = member(doc, field);
    if (v == nullptr) return std::nullopt;
    return detail::hex_vector(field, *v, min, max);
  };
  if (const Json* v = member(doc, "rom")) detail::parse_rom(*v, st);
  if (const Json* v = member(doc, "memory_kb"))
    st.memory_kb = static_cast<unsigned>(detail::number("memory_kb", *v, 640));
  if (const Json* v = member(doc, "ebda_kb"))
    st.ebda_kb = static_cast<unsigned>(detail::number("ebda_kb", *v, detail::kMaxEbdaKb));
  if (st.memory_kb < 128) fault("memory_kb", "at least 128 KiB, got " + std::to_string(st.memory_kb));
  if (st.memory_kb + st.ebda_kb > 640) {
    fault("ebda_kb", "memory_kb " + std::to_string(st.memory_kb) + " + ebda_kb " +
                         std::to_string(st.ebda_kb) + " runs past 640 KiB");
  }
  if (auto bytes = memory(kBda, 0, 286)) st.bda = std::move(*bytes);
  const std::size_t room = st.ebda_kb == 0 ? 0 : st.ebda_kb * 1024 - 1;
  if (auto bytes = memory(kEbda, 0, detail::kMaxEbdaKb * 1024)) {
    st.ebda = std::move(*bytes);
  } else if (st.ebda.size() > room) {
    st.ebda.resize(room);  // the profile's EBDA bytes, cut to a smaller EBDA that the file asks for
  }
  if (st.ebda.size() > room) {
    fault("ebda", std::to_string(st.ebda.size()) + " bytes do not fit an EBDA of " +
                      std::to_string(st.ebda_kb) + " KiB (at most " + std::to_string(room) + ")");
  }
  if (auto bytes = memory(kCmos, st.cmos.size(), st.cmos.size()))
    std::copy(bytes->begin(), bytes->end(), st.cmos.begin());
  if (auto bytes = memory(kEeprom, 1, 0x10000)) st.eeprom = std::move(*bytes);
  if (const Json* v = member(doc, "services")) detail::parse_services(*v, st.services);
  if (const Json* v = member(doc, "firmware")) detail::parse_firmware(*v, st);
  if (const Json* v = member(doc, "chipset_1031"))
    st.chipset_1031 = static_cast<std::uint8_t>(detail::number("chipset_1031", *v, 0xFF));
  // A 64-bit count, which a run never takes past its largest value (see the restart port).
  if (const Json* v = member(doc, "resets"))
    st.resets = detail::number("resets", *v, std::numeric_limits<std::uint64_t>::max());
  if (const Json* v = member(doc, "history")) detail::check_history(*v);
  if (const Json* v = member(doc, "trace"); v && !v->is_array()) {
    fault("trace", "expected an array, got " + detail::type_name(*v));
  }
  return st;
}

}  // namespace

MachineFile load_machine_file(const std::filesystem::path& path, MachineFileRead what) {
  MachineFile file;
  std::string text = read_text(path);
  MemoryBytes memories;
  TraceSeen seen{.each = what.each_event};
  file.doc = parse_text(text, read_again(path), false, &memories,
                        what.whole_history ? kWholeHistory : kHistoryKept, &seen);
  file.trace_size = seen.events;
  // A text too large for a trace to take over is freed now, before anything else is built.
  if (text.capacity() <= kTraceReusedMost) {
    text.clear();
    file.spare = std::move(text);
  } else {
    std::string().swap(text);
  }
  file.places = memories.places;
  file.state = parse_state(file.doc, &memories);  // the memories' bytes are the state's
  return file;
}

}  // namespace detail

MachineState parse_machine(const Json& doc) {
  return detail::parse_state(doc, nullptr);
}

MachineState parse_machine(const Json& doc, MemoryBytes&& memories) {
  return detail::parse_state(doc, &memories);
}

void store_lasting(const MachineState& state, Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  doc["cmos"] = support::hex_bytes(state.cmos);
  doc["eeprom"] = support::hex_bytes(state.eeprom);
  detail::store_lasting_values(state, doc);
}

MachineFile read_machine_file(const std::filesystem::path& path, MachineFileRead what) {
  try {
    return detail::load_machine_file(path, what);
  } catch (const MachineFileError& e) {
    throw MachineFileError("machine file " + path.string() + ": " + e.what());
  }
}

}  // namespace firmware::sim
