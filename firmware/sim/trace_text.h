// SPDX-License-Identifier: GPL-2.0-or-later
// The trace as the machine file holds it: one compact JSON object per event, in order, kept as the
// text that the file saves (a run makes hundreds of events; building JSON values for them would
// cost more than the run itself). Every value is hex or a number, so nothing needs escaping.
#pragma once

#include <rapidjson/fwd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware/regs.h"

namespace firmware::sim::detail {

// How the machine file lays out a trace's events and a history's entries, one a line at an indent
// of four: the first after kFirstLine, each later one after kNextLine. No event or entry holds a
// line break.
inline constexpr std::string_view kFirstLine = "\n    ";
inline constexpr std::string_view kNextLine = ",\n    ";

// The room a trace takes for its first events: about what one run's events need; and the most
// memory it takes over to hold them (a larger buffer is freed rather than kept for one run's
// events).
inline constexpr std::size_t kTraceRoom = 64 * 1024;
inline constexpr std::size_t kTraceReusedMost = 128 * 1024;

class TraceText {
 public:
  // {"int":"15","if":1,"in":{...},"out":{...,"cf":0}}
  void interrupt(std::uint8_t vector, bool interrupts_enabled, const Cpu& in, const Cpu& out);
  // {"smi":{"eax":...,"es":...},"eax":...}: the registers as loaded and EAX as answered.
  void smi(const Cpu& in, std::uint32_t eax_after);
  // {"in":"1031","value":"ff"} or {"out":...}; 2 value digits for a byte access, 8 for a double word.
  void port(bool write, std::uint16_t port, std::uint32_t value, int digits);
  // {"reset":"1234"}: the restart, with the word then at 0040:0072.
  void reset(std::uint16_t flag);
  // {"key":true}
  void key();
  // {"write":"0000","bytes":12}
  void write(std::uint16_t handle, std::size_t bytes);

  // `memory` (emptied) to hold the events, when it holds kTraceRoom to kTraceReusedMost and the
  // trace writes its events: memory whose pages the process has touched already costs no new ones.
  void reuse(std::string memory);

  // Each event from now on counted rather than written: for a run whose events no one reads (a
  // rehearsal that reports none). Called before the first event; the text then stays empty, and
  // event(), lines() and take() hold nothing. Memory taken over for the text (reuse) is freed, for
  // the rest of the run to use.
  void count_only() {
    counting_ = true;
    std::string().swap(text_);
  }

  // The events so far, written or counted.
  std::size_t size() const { return counting_ ? counted_ : starts_.size(); }
  // Event i's text.
  std::string_view event(std::size_t i) const;
  // The events as the saved value of "trace" holds them between its "[" and "\n  ]", one a line at
  // an indent of four (kFirstLine before the first, kNextLine before each later one).
  std::string_view lines() const { return text_; }
  // The text moved out, the trace left empty; each event's offset and length in it go to `spans`.
  std::string take(std::vector<std::pair<std::size_t, std::size_t>>& spans);

 private:
  void add(std::string_view event);
  // Whether the event about to be written is only counted (and counts it).
  bool counted() {
    if (!counting_) return false;
    ++counted_;
    return true;
  }

  std::string text_;                   // the events, each after kFirstLine or kNextLine
  std::vector<std::uint32_t> starts_;  // where each event's text begins in text_
  bool counting_ = false;
  std::size_t counted_ = 0;
};

}  // namespace firmware::sim::detail

namespace firmware::sim {

// One event of a machine file's trace as its reader hands it over: a value of its own, read from the
// file's text, that lives only for the call it is handed to.
using TraceEvent = rapidjson::Value;
// Called with each event and its place in the trace, from 0. A file that gives "trace" again, or a
// text read again, starts again at 0: the trace is the last such run's first events, as many as
// the read counts (MachineFile::trace_size).
using EachTraceEvent = std::function<void(std::size_t place, const TraceEvent&)>;

// The events of a machine file's trace, each as its compact JSON text.
class TraceEvents {
 public:
  // The events one after the other in one text, and each one's offset and length in it.
  struct Text {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  TraceEvents() = default;
  explicit TraceEvents(Text events) : events_(std::move(events)) {}

  std::size_t size() const { return events_.spans.size(); }
  bool empty() const { return events_.spans.empty(); }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(events_.text).substr(events_.spans[i].first, events_.spans[i].second);
  }

 private:
  Text events_;
};

}  // namespace firmware::sim
