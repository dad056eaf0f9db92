// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's record of the runs that reached it, and the arguments as that record shows them.
#include "firmware/sim/history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>

#include "firmware/command_line.h"
#include "firmware/sim/trace_text.h"

namespace firmware::sim {

std::vector<std::string> masked_arguments(const std::vector<std::string>& arguments) {
  // A word cut to its first kShownLength - 3 bytes and "...".
  const auto bounded = [](std::string_view word) {
    return word.size() <= kShownLength ? std::string(word)
                                       : std::string(word.substr(0, kShownLength - 3)) + "...";
  };
  std::vector<const char*> argv{"tembra"};
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  const int argc = static_cast<int>(argv.size());
  std::vector<std::string> out;
  for (int i = 1; i < argc && out.size() < kShownArguments; ++i) {
    switch (command_line::argument_use(argc, argv.data(), i)) {
      case command_line::ArgumentUse::file_name:
      case command_line::ArgumentUse::option:
        out.push_back(bounded(argv[i]));
        break;
      case command_line::ArgumentUse::password_option: {
        const std::size_t n =
            command_line::takes(command_line::kPap, argv[i]) ? command_line::kPap.n : command_line::kNewPap.n;
        out.push_back(std::string(argv[i], n) + (argv[i][n] == '\0' ? "" : "**"));
        break;
      }
      case command_line::ArgumentUse::password:
      case command_line::ArgumentUse::none:
        out.push_back("**");
        break;
    }
  }
  if (arguments.size() > kShownArguments) out.push_back("...");
  return out;
}

Json history_entries(const Json& history) {
  if (!history.is_binary()) return history;
  Json entries = Json::array();
  for (const std::string_view line : detail::history_lines(history)) entries.push_back(Json::parse(line));
  return entries;
}

namespace detail {
namespace {

std::uint64_t count(const std::string& where, const Json& v, std::uint64_t max) {
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
    fault(where, "expected a non-negative integer, got " + type_name(v));
  }
  const auto n = v.get<std::uint64_t>();
  if (n > max) fault(where, "out of range (at most " + std::to_string(max) + "), got " + std::to_string(n));
  return n;
}

std::string_view as_text(const Json::binary_t& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string entry_text(const Json& entry) {
  return entry.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string utc_now() {
  // SOURCE_DATE_EPOCH, when set to a number of seconds, stands for the clock, so that runs can be
  // reproduced byte for byte.
  std::time_t now = std::time(nullptr);
  if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH"); fixed != nullptr && *fixed != '\0') {
    char* end = nullptr;
    const long long seconds = std::strtoll(fixed, &end, 10);
    if (*end == '\0' && seconds >= 0) now = static_cast<std::time_t>(seconds);
  }
  // The calendar's arithmetic, not gmtime or strftime: those read the time zone's file first, a
  // file that a run of the machine has no use for.
  using namespace std::chrono;
  const sys_seconds at{seconds{now}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

void append_history(Json& doc, const std::vector<std::string>& arguments, int exit_code, bool restarted,
                    std::size_t events) {
  Json& history = doc["history"];
  Json entry = {{"time", utc_now()},
                {"arguments", masked_arguments(arguments)},
                {"exit_code", exit_code},
                {"restarted", restarted},
                {"events", events}};
  if (history.is_binary()) {
    // The oldest lines beyond kHistoryKept dropped first (the text up to the break that begins the
    // oldest line kept), then one line more, in the room the dropped ones leave.
    Json::binary_t& bytes = history.get_binary();
    const std::string_view text = as_text(bytes);
    std::size_t lines = 0;  // one break each
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
      ++lines;
    std::size_t cut = 0;
    for (std::size_t k = kHistoryKept; k <= lines; ++k) cut = std::min(text.find('\n', cut + 1), text.size());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string line = entry_text(entry);
    const std::string_view lead = bytes.empty() ? kFirstLine : kNextLine;
    bytes.insert(bytes.end(), lead.begin(), lead.end());
    bytes.insert(bytes.end(), line.begin(), line.end());
    return;
  }
  if (!history.is_array()) history = Json::array();
  history.push_back(std::move(entry));
  if (history.size() > kHistoryKept) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryKept));
  }
}

std::string_view history_text(const Json& history) {
  return as_text(history.get_binary());
}

std::vector<std::string_view> history_lines(const Json& history) {
  // Each entry runs from its lead's line break and indent up to the next lead, or the end.
  std::vector<std::string_view> lines;
  const std::string_view text = as_text(history.get_binary());
  constexpr std::size_t kIndent = kFirstLine.size();  // the line break and the indent
  constexpr std::size_t kComma = kNextLine.size() - kFirstLine.size();
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;) {
    const std::size_t next = text.find('\n', at + 1);
    const std::size_t end = next == std::string_view::npos ? text.size() : next - kComma;
    lines.push_back(text.substr(at + kIndent, end - (at + kIndent)));
    at = next;
  }
  return lines;
}

void check_history_entry(std::size_t index, const Json& e) {
  const std::string at = "history[" + std::to_string(index) + "]";
  check_object(at, e);
  const auto field = [&](const char* key) -> const Json& {
    const auto it = e.find(key);
    if (it == e.end()) fault(at + "." + key, "missing");
    return *it;
  };
  // Each field's name is made only for its fault: a long history is checked entry by entry.
  if (const Json& t = field("time"); !t.is_string())
    fault(at + ".time", "expected a string, got " + type_name(t));
  const Json& args = field("arguments");
  if (!args.is_array()) fault(at + ".arguments", "expected an array, got " + type_name(args));
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (!args[k].is_string()) {
      fault(at + ".arguments[" + std::to_string(k) + "]", "expected a string, got " + type_name(args[k]));
    }
  }
  count(at + ".exit_code", field("exit_code"), 255);
  if (const Json& r = field("restarted"); !r.is_boolean()) {
    fault(at + ".restarted", "expected true or false, got " + type_name(r));
  }
  count(at + ".events", field("events"), std::numeric_limits<std::uint64_t>::max());
}

void check_history(const Json& history) {
  if (history.is_binary()) {  // each entry was checked as it was read
    const Json::binary_t& bytes = history.get_binary();
    if (bytes.has_subtype() && bytes.subtype() == kHistoryFault)
      throw MachineFileError(std::string(bytes.begin(), bytes.end()));
    return;
  }
  check_array("history", history);
  for (std::size_t i = 0; i < history.size(); ++i) check_history_entry(i, history[i]);
}

}  // namespace detail
}  // namespace firmware::sim
