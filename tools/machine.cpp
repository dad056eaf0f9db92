// SPDX-License-Identifier: GPL-2.0-or-later
// machine new, machine show, machine trace: making a machine file from the default desktop, and
// looking at one (never its password) and at what its last run did.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware/sim/history.h"
#include "firmware/sim/machine_session.h"
#include "firmware/sim/security_firmware.h"
#include "support/files.h"
#include "tools/command.h"
#include "tools/fields.h"
#include "tools/json_text.h"
#include "tools/masking.h"
#include "tools/sections.h"
#include "tools/tool.h"
#include "tools/trace.h"
#include "utils/cmosutil/cfgimage.h"
#include "utils/cmosutil/pap_codes.h"

namespace tool {
namespace {

constexpr const char* kName = "machine";  // on the command line and in its registration

namespace fs = std::filesystem;
namespace pc_cmos = firmware::pc_cmos;

constexpr unsigned kConventionalKb = 640;

const char* const kServiceNames[] = {"cmos", "eeprom", "vpd", "ebda", "smi"};

std::vector<std::string> services_off(const firmware::sim::Services& s) {
  const bool on[] = {s.cmos, s.eeprom, s.vpd, s.ebda, s.smi};
  std::vector<std::string> off;
  for (std::size_t k = 0; k < std::size(on); ++k) {
    if (!on[k]) off.push_back(kServiceNames[k]);
  }
  return off;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::size_t trace_events(const Machine& m) {
  return m.trace_size;
}

std::string vpd_level(const Machine& m) {
  return m.state().vpd ? m.state().vpd->build_level : std::string{};
}

CmosView machine_cmos(const Machine& m) {
  CmosView c;
  c.first = 0;
  c.bytes = m.state().cmos;
  return c;
}

// The machine's history, oldest first (the machine file holds it checked).
Json history_of(const Machine& m) {
  return firmware::sim::history_entries(m.history);
}

// The newest entry of the machine's history, or null; of a history held as text, only its last
// entry is read.
Json last_run(const Machine& m) {
  if (m.history.is_binary()) {
    const std::vector<std::string_view> lines = firmware::sim::detail::history_lines(m.history);
    if (!lines.empty()) return Json::parse(lines.back());
  }
  const Json history = history_of(m);
  return history.empty() ? Json(nullptr) : history.back();
}

Json summary_json(const Machine& m, std::string_view command) {
  const auto& st = m.state();
  Json doc = json_head(command);
  doc["machine"] = m.path;
  doc["machine_builtin"] = m.builtin;
  doc["bios_level"] = m.bios.supported ? Json(level_of(m)) : Json(nullptr);
  doc["supported"] = m.bios.supported;
  doc["vpd_level"] = st.vpd ? Json(vpd_level(m)) : Json(nullptr);
  doc["password_installed"] = firmware::pap_installed(st.cmos);
  doc["restarts"] = st.resets;
  doc["chipset_1031"] = hex2(st.chipset_1031);
  doc["memory_kb"] = st.memory_kb;
  doc["ebda_kb"] = st.ebda_kb;
  doc["enhanced_security"] = st.enhanced_security;
  doc["services"] = {{"cmos", st.services.cmos},
                     {"eeprom", st.services.eeprom},
                     {"vpd", st.services.vpd},
                     {"ebda", st.services.ebda},
                     {"smi", st.services.smi}};
  doc["change_status"] = st.change_status ? Json(hex4(*st.change_status)) : Json(nullptr);
  doc["boot_sequence"] = hex_bytes(st.boot_sequence);
  Json eeprom = Json::array();
  for (std::size_t k = 0; k < st.eeprom.size(); ++k) eeprom.push_back(masking::eeprom_cell(k, st.eeprom[k]));
  doc["eeprom"] = {{"size", st.eeprom.size()}, {"bytes", std::move(eeprom)}};
  doc["cmos"] = cmos_json(machine_cmos(m));
  doc["fields"] = fields_json(machine_cmos(m));
  doc["trace_events"] = trace_events(m);
  doc["last_run"] = last_run(m);
  return doc;
}

std::string level_line(const Machine& m) {
  if (m.bios.supported) return printable(level_of(m));
  return m.state().vpd ? "none: the VPD record names " + support::quoted(vpd_level(m)) +
                             ", not build 2C; tembra refuses this machine"
                       : "none: the ROM has no VPD record; tembra refuses this machine";
}

// --- machine new

std::uint8_t parse_byte(const std::string& text, const std::string& what) {
  std::string s = text;
  if (s.starts_with("0x") || s.starts_with("0X")) s.erase(0, 2);
  if (!s.empty() && (s.back() == 'h' || s.back() == 'H')) s.pop_back();
  if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw Failure(kExitBadInput, what + " \"" + text + "\" is not a hex byte (00-ff)");
  }
  return static_cast<std::uint8_t>(std::stoul(s, nullptr, 16));
}

// Writes `text` to `path` through a temporary file beside it: a reader sees no file or the whole
// one. Without `replace` an existing file is never overwritten. A new machine file holds the
// password's encoding: it is made 0600.
void write_new_file(const fs::path& path, const std::string& text, bool replace) {
  support::ReplaceOptions options;
  options.new_mode = 0600;
  options.create_only = !replace;
  if (const support::Error e = support::replace_file(path.string(), text, options); !e.ok()) {
    throw Failure(kExitBadInput,
                  "machine file " + path.string() + ": " +
                      (e.code() == EEXIST && !replace ? std::string("exists already (--force replaces it)")
                                                      : e.message()));
  }
}

// The machine's own lock, as a run of the program takes it, held while the file is written: a
// run never sees a half-made machine, and the staged file is never taken for one a killed run left.
class MachineLock {
 public:
  explicit MachineLock(const fs::path& path) {
    std::string real;
    if (const support::Error e = support::resolve_links(path.string(), real); !e.ok()) {
      throw Failure(kExitBadInput, "machine file " + path.string() + ": " + e.message());
    }
    try {
      lock_.acquire(real, path.string(), "tembra-tool");
    } catch (const firmware::sim::MachineFileError& e) {
      throw Failure(kExitBadInput, "machine file " + path.string() + ": " + e.what());
    }
  }

 private:
  firmware::sim::MachineLock lock_;
};

}  // namespace

int machine_new(const MachineNewArgs& a) {
  Json doc = firmware::sim::default_machine();
  auto st = firmware::sim::parse_machine(doc);

  doc["rom"]["vpd"]["build_level"] = a.level;

  std::array<std::uint8_t, 256> cmos = st.cmos;
  bool checksum_given = false, sum_range_changed = false;
  for (const std::string& assignment : a.cmos) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos)
      throw Failure(kExitBadInput, "--cmos \"" + assignment + "\": expected ADDRESS=VALUE");
    const unsigned addr = parse_byte(assignment.substr(0, eq), "--cmos address");
    const std::uint8_t value = parse_byte(assignment.substr(eq + 1), "--cmos value");
    if (masked(addr))
      throw Failure(kExitBadInput, "--cmos " + address(addr) + ": the password bytes are set by --password");
    cmos[addr] = value;
    checksum_given = checksum_given || addr == pc_cmos::kChecksumHigh || addr == pc_cmos::kChecksumLow;
    sum_range_changed = sum_range_changed || (addr >= pc_cmos::kSumFirst && addr <= pc_cmos::kSumLast);
  }
  if (sum_range_changed && !checksum_given) pc_cmos::store_checksum(cmos);

  if (a.password) {
    // Decoded exactly as "/pap" decodes its value, then encoded as the firmware keeps it.
    std::uint8_t scan[firmware::kPapLen] = {};
    cmosutil::satox(a.password->c_str(), scan, static_cast<std::int16_t>(firmware::kPapLen));
    const std::size_t n = a.password->size() / 2;
    for (std::size_t k = 0; k < firmware::kPapLen; ++k) {
      cmos[firmware::kPapFirst + k] = k < n ? firmware::sim::encode_scan_code(scan[k]) : firmware::kPapUnused;
    }
  }
  doc["cmos"] = hex_bytes(cmos);

  if (a.ebda_kb) {
    doc["ebda_kb"] = *a.ebda_kb;
    doc["memory_kb"] = kConventionalKb - *a.ebda_kb;
  }
  doc["firmware"]["enhanced_security"] = a.enhanced_security;
  const bool off[] = {a.no_cmos, a.no_eeprom, a.no_vpd, a.no_ebda, a.no_smi};
  for (std::size_t k = 0; k < std::size(off); ++k) {
    if (off[k]) doc["services"][kServiceNames[k]] = false;
  }

  try {
    firmware::sim::parse_machine(doc);
  } catch (const firmware::sim::MachineFileError& e) {
    throw Failure(kExitBadInput, std::string("cannot make the machine: ") + e.what());
  }

  const fs::path path(a.path);
  const std::string text = doc.dump(2) + "\n";
  {
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec)
        throw Failure(kExitBadInput,
                      "machine file " + path.string() + ": cannot create its folder: " + ec.message());
    }
    const MachineLock lock(path);
    write_new_file(path, text, a.force);
  }

  const Machine m = machine_of_document(a.path, std::move(doc), Built::level);
  if (a.json) {
    print_json(summary_json(m, "machine new"));
    return kExitOk;
  }
  const auto off_list = services_off(m.state().services);
  std::string out = "Made machine " + printable(a.path) + ": BIOS level " + level_line(m);
  out += firmware::pap_installed(m.state().cmos) ? ", a password installed" : ", no password";
  out += ", EBDA " + std::to_string(m.state().ebda_kb) + " KiB";
  out += m.state().enhanced_security ? ", enhanced security" : "";
  out += off_list.empty() ? "" : ", off: " + joined(off_list);
  out += "\n";
  print_text(std::move(out));
  return kExitOk;
}

int machine_show(const MachinePathArgs& a) {
  const Machine m = a.path ? load_machine(*a.path, Built::level) : load_selected_machine(Built::level);
  if (a.json) {
    print_json(summary_json(m, "machine show"));
    return kExitOk;
  }
  const auto& st = m.state();
  const auto off_list = services_off(st.services);
  const auto row = [](std::string_view name, const std::string& value) {
    return "  " + pad(name, 20) + value + "\n";
  };
  std::string out =
      "Machine " + printable(m.path) + (m.builtin ? " (built-in default, not created yet)" : "") + "\n";
  out += row("BIOS level", level_line(m));
  out += row("password", firmware::pap_installed(st.cmos) ? "installed" : "none installed");
  out += row("restarts", std::to_string(st.resets));
  out += row("chipset byte", hexh2(st.chipset_1031) + " (port 1031h)");
  out += row("memory",
             std::to_string(st.memory_kb) + " KiB conventional, EBDA " + std::to_string(st.ebda_kb) + " KiB");
  out += row("enhanced security", st.enhanced_security ? "on" : "off");
  out += row("services", off_list.empty() ? std::string("all answer") : "off: " + joined(off_list));
  if (st.change_status) out += row("change requests", "always answered " + hexh4(*st.change_status));
  out += row("boot sequence", hex_bytes(st.boot_sequence));
  const std::size_t events = trace_events(m);
  out += row("trace", events == 0 ? std::string("empty")
                                  : std::to_string(events) + " events (tembra-tool machine trace)");

  out += "\nEEPROM (" + std::to_string(st.eeprom.size()) +
         " bytes; the change packet's password fields and digests masked)\n";
  out += table16(
      st.eeprom.size(), [&](std::size_t i) { return masking::eeprom_cell(i, st.eeprom[i]); },
      [](std::size_t i) { return hex4(static_cast<std::uint16_t>(i)) + " "; });  // at most 64 KiB
  out += "\nCMOS (00h-0dh: real-time clock)\n" + cmos_table(machine_cmos(m));
  out += "\nNamed CMOS fields\n" + fields_text(machine_cmos(m));
  print_text(std::move(out));
  return kExitOk;
}

int machine_trace(const MachinePathArgs& a) {
  // Each event described as the file is read: a long trace is never held as JSON values, nor as
  // text; the output is written as it grows once the whole file has been found sound.
  std::vector<TraceLine> events;
  const firmware::sim::EachTraceEvent describe = [&events](std::size_t place,
                                                           const firmware::sim::TraceEvent& e) {
    events.resize(place);
    events.push_back(describe_event(e));
  };
  const Machine m = a.path ? load_machine(*a.path, Built::nothing, &describe)
                           : load_selected_machine(Built::nothing, &describe);
  events.resize(m.trace_size);
  constexpr std::size_t kChunk = 64 * 1024;
  // The output's memory is taken once, for a chunk and the line that ends it: only the pages its
  // text reaches are then used, where a string that grew by doubling would take new ones at each
  // step.
  constexpr std::size_t kRoom = kChunk + 1024;

  if (a.json) {
    Json doc = json_head("machine trace");
    doc["machine"] = m.path;
    doc["count"] = events.size();
    doc["events"] = Json::array();
    if (events.empty()) {
      print_json(doc);
      return kExitOk;
    }
    // The document as the library writes it, its last member's empty array replaced by the events,
    // each written at the indent the library gives it there.
    std::string out;
    out.reserve(kRoom);
    out += doc.dump(2, ' ', true, Json::error_handler_t::replace);
    out.erase(out.size() - std::string_view("[]\n}").size());
    out += "[\n";
    for (std::size_t k = 0; k < events.size(); ++k) {
      const TraceLine& t = events[k];
      out += k == 0 ? "    {\n      \"n\": " : ",\n    {\n      \"n\": ";
      out += std::to_string(k + 1);
      out += ",\n      \"kind\": ";
      append_json_string(out, t.kind);
      out += ",\n      \"service\": ";
      if (t.service.empty()) {
        out += "null";  // an event of no known service
      } else {
        append_json_string(out, t.service);
      }
      out += ",\n      \"text\": ";
      append_json_string(out, t.text);
      out += "\n    }";
      if (out.size() >= kChunk) {
        print_raw(out);
        out.clear();
      }
    }
    out += "\n  ]\n}\n";
    print_raw(out);
    return kExitOk;
  }
  if (events.empty()) {
    print_text("Machine " + printable(m.path) +
               ": the trace is empty: no run of tembra has reached this machine yet\n");
    return kExitOk;
  }
  std::string out;
  out.reserve(kRoom);
  out += "Trace of machine " + printable(m.path) + ": " + std::to_string(events.size()) +
         " events of the last run\n";
  const std::size_t width = std::to_string(events.size()).size();
  for (std::size_t k = 0; k < events.size(); ++k) {
    char number[24];
    const auto length = static_cast<std::size_t>(std::to_chars(number, std::end(number), k + 1).ptr - number);
    out.append(width - length, ' ');
    out.append(number, length);
    out += std::string_view("  ");
    out += events[k].text;
    out += '\n';
    if (out.size() >= kChunk) {
      print_text(std::exchange(out, std::string()));
      out.reserve(kRoom);
    }
  }
  print_text(std::move(out));
  return kExitOk;
}

int machine_history(const MachinePathArgs& a) {
  const Machine m = a.path ? load_machine(*a.path, Built::nothing) : load_selected_machine(Built::nothing);
  if (a.json) {
    Json doc = json_head("machine history");
    doc["machine"] = m.path;
    doc["history"] = history_of(m);
    print_json(doc);
    return kExitOk;
  }
  // Each entry's text, oldest first: as the machine file holds it, or as the library writes a value.
  std::vector<std::string> written;
  std::vector<std::string_view> entries;
  if (m.history.is_binary()) {
    entries = firmware::sim::detail::history_lines(m.history);
  } else if (m.history.is_array()) {
    for (const Json& e : m.history) written.push_back(e.dump());
    entries.assign(written.begin(), written.end());
  }
  if (entries.empty()) {
    print_text("Machine " + printable(m.path) +
               ": the history is empty: no run of tembra has reached this machine yet\n");
    return kExitOk;
  }
  std::string out = "History of machine " + printable(m.path) + ": " + std::to_string(entries.size()) +
                    " run" + (entries.size() == 1 ? "" : "s") + ", oldest first\n";
  for (const std::string_view text : entries) {
    // The reader has checked every entry: each field is there, with a value of its kind.
    const JsonText entry(text);
    if (!entry.ok()) throw Failure(kExitBadInput, "machine file " + m.path + ": a history entry is not JSON");
    const TextView e = entry.root();
    std::string args;
    e.each_string("arguments", [&args](std::string_view arg) { args += " " + printable(arg); });
    out += "  " + printable(e.string("time").value_or("")) + "  exit " +
           std::to_string(e.number("exit_code").value_or(0)) +
           (e.boolean("restarted").value_or(false) ? "  restarted" : "           ") +
           strprintf("  %4llu events  tembra",
                     static_cast<unsigned long long>(e.unsigned_number("events").value_or(0))) +
           args + "\n";
  }
  print_text(std::move(out));
  return kExitOk;
}

namespace {

// The command line of this subcommand.
std::vector<Subcommand> add(CLI::App& app, const Parsed& parsed) {
  CLI::App* machine_cmd =
      app.add_subcommand(kName,
                         "Make a machine file (new), or show one (show), its last run's trace (trace) "
                         "or the runs that reached it (history).");
  machine_cmd->require_subcommand(1);
  machine_cmd->footer(exits("  0  done\n"));
  // Only the one named, as with the tool's own subcommands (see add_subcommands).
  constexpr std::string_view kNew = "new", kShow = "show", kTrace = "trace", kHistory = "history";
  constexpr std::array<std::string_view, 4> kNames = {kNew, kShow, kTrace, kHistory};
  const std::optional<std::string_view> named = named_alone(kNames, parsed.words);
  const auto wanted = [&named](std::string_view name) { return !named || *named == name; };
  std::vector<Subcommand> added;

  if (wanted(kNew)) {
    static MachineNewArgs new_args;
    new_args.level = "2C0105XEU";
    CLI::App* new_cmd = machine_cmd->add_subcommand(
        std::string(kNew),
        "Make a machine file from the default desktop, changed by the options. An existing file is kept "
        "unless --force is given.");
    new_cmd->add_option("PATH", new_args.path, "the machine file to make")->required();
    new_cmd
        ->add_option("--level", new_args.level,
                     "the BIOS level in the VPD record, up to 9 characters (default 2C0105XEU)")
        ->option_text("LEVEL")
        ->check(CLI::Validator(level_check, "", "level"));
    add_password_option(*new_cmd, "--password", new_args.password,
                        "install an administrative password: its scan codes in hex, as /pap takes them")
        ->option_text("HEX");
    new_cmd
        ->add_option("--ebda-kb", new_args.ebda_kb,
                     "the EBDA size in KiB (0: none); memory below it is 640 KiB less it")
        ->option_text("KIB")
        ->check(CLI::Validator(ebda_check, "", "ebda"));
    new_cmd->add_flag("--enhanced-security", new_args.enhanced_security, "turn enhanced security on");
    new_cmd->add_flag("--no-cmos", new_args.no_cmos, "switch the CMOS service (INT 15h cah) off");
    new_cmd->add_flag("--no-eeprom", new_args.no_eeprom,
                      "switch the EEPROM services (INT 15h d202h-d204h) off");
    new_cmd->add_flag("--no-vpd", new_args.no_vpd, "switch the VPD address service (INT 15h d207h) off");
    new_cmd->add_flag("--no-ebda", new_args.no_ebda, "switch the EBDA service (INT 15h c1h) off");
    new_cmd->add_flag("--no-smi", new_args.no_smi, "switch the SMI handler off");
    new_cmd
        ->add_option(
            "--cmos", new_args.cmos,
            "set a CMOS byte, ADDRESS=VALUE in hex (e.g. 14=07); repeatable; the checksum at 2eh-2fh "
            "follows changes in 10h-2dh unless it is set too")
        ->option_text("ADDRESS=VALUE");
    new_cmd->add_flag("--force", new_args.force, "replace an existing file");
    new_cmd->add_flag("--json", new_args.json, "print the new machine as machine show --json does");
    new_cmd->footer(exits("  0  the machine file was made\n"));
    added.push_back({new_cmd, [] { return machine_new(new_args); }});
  }

  // show, trace and history: a machine file, named or the default one, read and shown.
  const auto viewer = [machine_cmd](std::string_view name, const char* what, MachinePathArgs& args,
                                    const char* shown) {
    CLI::App* cmd = machine_cmd->add_subcommand(std::string(name), what);
    cmd->add_option("PATH", args.path,
                    "the machine file (default: $TEMBRA_MACHINE, else the default machine)");
    cmd->add_flag("--json", args.json, "print one JSON document (see tembra-tool(1))");
    cmd->footer(exits(shown));
    return cmd;
  };
  static MachinePathArgs show_args, trace_args, history_args;
  if (wanted(kShow)) {
    added.push_back({viewer(kShow,
                            "Show a machine: BIOS level, whether a password is installed (never its value), "
                            "restarts, chipset byte, services, EEPROM and the CMOS table.",
                            show_args, "  0  shown\n"),
                     [] { return machine_show(show_args); }});
  }
  if (wanted(kTrace)) {
    added.push_back(
        {viewer(
             kTrace,
             "Show what the last run of tembra did at the machine's firmware boundary, one line per event.",
             trace_args, "  0  shown (also when the trace is empty)\n"),
         [] { return machine_trace(trace_args); }});
  }
  if (wanted(kHistory)) {
    added.push_back(
        {viewer(kHistory,
                "Show the runs of tembra that reached the machine, oldest first (the newest 200 are kept): "
                "time (UTC), exit code, whether it restarted, the number of trace events and the arguments "
                "as the run took them, every other argument and every password as **.",
                history_args, "  0  shown (also when the history is empty)\n"),
         [] { return machine_history(history_args); }});
  }
  return added;
}

const Registration registration(50, kName, add);

}  // namespace

}  // namespace tool
