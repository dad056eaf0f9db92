// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the subcommands: reading inputs, text helpers and output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "firmware/sim/machine_session.h"
#include "support/files.h"
#include "tools/tool.h"

namespace tool {
namespace {

// The largest data file is the image and four sections of FFFFh bytes; anything much larger is
// not one, and a device that never ends (/dev/zero) must not be read for ever.
constexpr std::size_t kMaxDataFile = 4u << 20;

}  // namespace

Bytes read_data_file(const std::string& path) {
  // Devices and pipes are read too (never waited for when nothing writes), up to the limit.
  support::ReadLimits limits;
  limits.max_size = kMaxDataFile;
  limits.regular_only = false;
  std::string text;
  if (const support::Error e = support::read_file(path, text, limits); !e.ok()) {
    const std::string why = e.code() == EISDIR  ? std::string("is a folder")
                            : e.code() == EFBIG ? std::string("more than 4 MiB, not a data file")
                                                : e.message();
    throw Failure(kExitBadInput, "data file " + path + ": " + why);
  }
  return Bytes(text.begin(), text.end());
}

namespace {

// The machine's history taken out of its document, and what `built` asks for, from the state
// already parsed.
void complete(Machine& m, Json&& doc, Built built, std::string spent = {}) {
  if (const auto it = doc.find("history"); it != doc.end()) m.history = std::move(*it);
  doc = Json();
  if (built == Built::level) {
    // The ROM alone.
    const std::unique_ptr<std::uint8_t[]> rom(new std::uint8_t[0x10000]);
    const std::span<std::uint8_t, 0x10000> bytes(rom.get(), 0x10000);
    firmware::sim::lay_out_rom(m.parsed, bytes);
    m.bios = cmosutil::find_bios_level(cmosutil::RomSegment(bytes));
  } else if (built == Built::machine) {
    m.machine =
        std::make_unique<firmware::sim::SimMachine>(std::move(m.parsed), std::filesystem::path(m.path));
    m.parsed = firmware::sim::MachineState();
    m.machine->reuse_memory(std::move(spent));
    m.bios = cmosutil::find_bios_level(*m.machine);
  }
}

}  // namespace

Machine load_machine(const std::string& path, Built built, const firmware::sim::EachTraceEvent* each_event) {
  Machine m;
  m.path = path;
  firmware::sim::MachineFile file;
  try {
    // A rehearsal keeps of the history what a run keeps; only a view of the file shows all of it.
    file = firmware::sim::read_machine_file(
        path, {.whole_history = built != Built::machine, .each_event = each_event});
  } catch (const firmware::sim::MachineFileError& e) {
    throw Failure(kExitBadInput, e.what());
  }
  m.trace_size = file.trace_size;
  m.parsed = std::move(file.state);
  complete(m, std::move(file.doc), built, std::move(file.spare));
  return m;
}

Machine machine_of_document(const std::string& path, Json doc, Built built) {
  Machine m;
  m.path = path;
  try {
    m.parsed = firmware::sim::parse_machine(doc);
  } catch (const firmware::sim::MachineFileError& e) {
    throw Failure(kExitBadInput, "machine file " + m.path + ": " + e.what());
  }
  complete(m, std::move(doc), built);
  return m;
}

Machine load_selected_machine(Built built, const firmware::sim::EachTraceEvent* each_event) {
  const firmware::sim::MachineChoice choice = firmware::sim::choose_machine();
  if (!choice.error.empty()) throw Failure(kExitBadInput, choice.error);
  std::error_code ec;
  if (choice.create_if_missing && !std::filesystem::exists(choice.path, ec)) {
    Machine m = machine_of_document(choice.path.string(), firmware::sim::default_machine(), built);
    m.builtin = true;
    return m;
  }
  return load_machine(choice.path.string(), built, each_event);
}

std::string level_of(const Machine& m) {
  if (!m.bios.supported) return {};
  std::size_t n = 0;
  while (n < m.bios.level.size() && m.bios.level[n] != '\0') ++n;
  return std::string(m.bios.level.data(), n);
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

std::string address(unsigned a) {
  return strprintf("%02xh", a);
}
std::string hexh2(unsigned v) {
  return hex2(static_cast<std::uint8_t>(v)) + "h";
}
std::string hexh4(unsigned v) {
  return hex4(static_cast<std::uint16_t>(v)) + "h";
}
std::string hexh8(std::uint32_t v) {
  return hex8(v) + "h";
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  // A text as wide as its column or wider still keeps one blank before the next column.
  out.append(out.size() < width ? width - out.size() : 1, ' ');
  return out;
}

namespace {

void write_out(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) {
    const int err = errno;
    std::clearerr(stdout);
    throw Failure(kExitBadInput,
                  std::string("cannot write to standard output: ") + std::strerror(err ? err : EIO));
  }
}

}  // namespace

void print_text(std::string text) {
  // Columns are padded to their width; no line ends in the padding. The padding is taken out in
  // place, each line moved up to where the one before it now ends.
  std::size_t to = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::size_t kept = end;
    if (end < text.size()) {
      while (kept > at && text[kept - 1] == ' ') --kept;
    }
    if (to != at) std::memmove(text.data() + to, text.data() + at, kept - at);
    to += kept - at;
    if (end < text.size()) text[to++] = '\n';
    at = end + 1;
  }
  text.resize(to);
  write_out(text);
}

// JSON's own escapes for every character that is not printable ASCII, so that no output of the
// tool, text or JSON, puts a control character or a byte beyond ASCII on a terminal.
void print_json(const Json& doc) {
  write_out(doc.dump(2, ' ', true, Json::error_handler_t::replace) + "\n");
}

void print_raw(std::string_view text) {
  write_out(text);
}

void append_json_string(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or a backslash stands as it is; anything else is left to the
  // library (its escapes, and invalid UTF-8 replaced), as print_json writes it.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Json(std::string(s)).dump(-1, ' ', true, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

Json json_head(std::string_view command) {
  return Json{{"format", 1}, {"command", command}};
}

}  // namespace tool
