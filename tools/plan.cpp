// SPDX-License-Identifier: GPL-2.0-or-later
// plan -- ARGUMENTS...: what `tembra ARGUMENTS...` would do on a machine, found by rehearsing the
// run itself (rehearsal.h): its exit code and output, what would change on the machine, the data
// file a capture would write and the events at the firmware's boundary. Nothing is written.
#include "firmware/sim/history.h"
#include "tools/command.h"
#include "tools/fields.h"
#include "tools/masking.h"
#include "tools/rehearsal.h"
#include "tools/sections.h"
#include "tools/tool.h"

namespace tool {
namespace {

// Compares the machine's state before and after one rehearsed run and reports the differences,
// either as text or as one JSON document. plan() loads the machine, calls rehearse() once and
// hands the resulting Rehearsal to plan_json() or plan_text(). Both draw on the same comparison
// helpers, so the two forms agree on what counts as a change and on which bytes stay hidden. The
// JSON builders outside the unnamed namespaces have external linkage, so a change to their keys
// can reach callers beyond plan. The parsed options live in a static PlanArgs that is filled
// during parsing and read when the registered callback runs.
constexpr const char* kName = "plan";  // on the command line and in its registration

using firmware::sim::MachineState;

// Holds raw byte values that both reports print unmasked, so entries must come from
// cmos_changes(), which skips the masked addresses.
struct CmosChange {
  unsigned address;
  std::uint8_t before, after;
};

// CMOS 10h-FFh that would change, the password's bytes left out (they are told as a transition).
std::vector<CmosChange> cmos_changes(const MachineState& b, const MachineState& a) {
  std::vector<CmosChange> out;
  // Starts at 10h, as configuration_changed() does; on a PC the cells below hold the clock and
  // status registers, which are not configuration.
  for (unsigned at = 0x10; at < 0x100; ++at) {
    if (masking::cmos_masked(at)) continue;
    if (b.cmos[at] != a.cmos[at]) out.push_back({at, b.cmos[at], a.cmos[at]});
  }
  return out;
}

// The EEPROM bytes that would change. The bytes that carry the password or a digest over it are
// counted as one block, all of them when any changes: how many of a new digest's bytes happen to
// equal the old ones depends on the password.
std::size_t eeprom_changes(const MachineState& b, const MachineState& a) {
  // Bytes present on one side only count as changed. The sizes are unsigned, so the smaller is
  // taken from the larger to keep the difference from wrapping.
  std::size_t n = b.eeprom.size() > a.eeprom.size() ? b.eeprom.size() - a.eeprom.size()
                                                    : a.eeprom.size() - b.eeprom.size();
  std::size_t secret = 0;
  bool secret_changed = false;
  for (std::size_t i = 0; i < b.eeprom.size() && i < a.eeprom.size(); ++i) {
    if (masking::eeprom_masked(i)) {
      ++secret;
      secret_changed = secret_changed || b.eeprom[i] != a.eeprom[i];
    } else {
      n += b.eeprom[i] != a.eeprom[i];
    }
  }
  // With 20 masked bytes of which 3 differ, and 2 plain bytes that differ, the result is 22 rather
  // than 5; with no masked byte changed it is 2.
  return n + (secret_changed ? secret : 0);
}

// Counts positions that differ, not moved entries: swapping two different bytes counts as 2. Both
// sequences must be equally long, since b's length bounds the index into a.
std::size_t boot_changes(const MachineState& b, const MachineState& a) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < b.boot_sequence.size(); ++i) n += b.boot_sequence[i] != a.boot_sequence[i];
  return n;
}

// Masks the arguments before making them printable, so a password among them does not reach the
// heading. Each word brings its own leading space, so the result follows "tembra" directly and is
// empty for no arguments.
std::string shown_arguments(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : firmware::sim::masked_arguments(args)) out += " " + printable(a);
  return out;
}

}  // namespace

// The length is the file's real size in bytes, while the hex has two characters for each byte,
// masked ones included. A section without a known length gets null, not 0.
Json capture_json(const std::string& name, const Bytes& file) {
  const DataFileLayout lay = read_layout(file);
  Json sections = Json::array();
  for (const SectionRead& s : lay.sections) {
    sections.push_back({{"tag", std::string(layout::kSections[s.which].name)},
                        {"length", s.length ? Json(*s.length) : Json(nullptr)},
                        {"sum_ok", s.sum_ok()}});
  }
  return {{"file", name},
          {"length", file.size()},
          {"sections", std::move(sections)},
          {"hex", masking::data_file_hex(file)}};
}

// Every key is present whatever happened: null means no change, except for cmos, where an empty
// array does. The EEPROM gets only a count, so its values are not shown even where they are not
// masked.
Json changes_json(const Rehearsal& r) {
  Json changes = Json::object();
  Json cmos = Json::array();
  for (const CmosChange& c : cmos_changes(r.before, r.after)) {
    const std::string field = field_label(c.address);
    cmos.push_back({{"address", hex2(static_cast<std::uint8_t>(c.address))},
                    {"field", field.empty() ? Json(nullptr) : Json(field)},
                    {"before", hex2(c.before)},
                    {"after", hex2(c.after)}});
  }
  changes["cmos"] = std::move(cmos);
  changes["boot_sequence"] =
      r.before.boot_sequence == r.after.boot_sequence
          ? Json(nullptr)
          : Json{{"before", hex_bytes(r.before.boot_sequence)}, {"after", hex_bytes(r.after.boot_sequence)}};
  const std::size_t eeprom = eeprom_changes(r.before, r.after);
  changes["eeprom"] = eeprom == 0 ? Json(nullptr) : Json{{"changed_bytes", eeprom}};
  changes["chipset_1031"] =
      r.before.chipset_1031 == r.after.chipset_1031
          ? Json(nullptr)
          : Json{{"before", hex2(r.before.chipset_1031)}, {"after", hex2(r.after.chipset_1031)}};
  changes["resets"] = r.before.resets == r.after.resets
                          ? Json(nullptr)
                          : Json{{"before", r.before.resets}, {"after", r.after.resets}};
  return changes;
}

// Takes the arguments raw and masks them here; output and errors go in as given. The caller adds
// its own keys to the returned object.
Json run_json_head(std::string_view command, const std::string& machine,
                   const std::vector<std::string>& arguments, int exit_code, const std::string& output,
                   const std::string& errors) {
  Json doc = json_head(command);
  doc["machine"] = machine;
  doc["arguments"] = firmware::sim::masked_arguments(arguments);
  doc["exit_code"] = exit_code;
  doc["meaning"] = exit_meaning(exit_code);
  doc["output"] = output;
  doc["errors"] = errors;
  return doc;
}

namespace {

Json plan_json(const PlanArgs& a, const Machine& m, const Rehearsal& r) {
  Json doc = run_json_head("plan", m.path, a.arguments, r.exit_code, r.output, r.errors);
  doc["restart"] = r.restart();
  doc["password"] = password_key(r.password());
  // Can be true while changes.cmos is empty, because this comparison includes the password bytes
  // that the list leaves out.
  doc["configuration_changed"] = r.configuration_changed();
  doc["changes"] = changes_json(r);
  // The data file's name is the first argument. The test keeps front() from being called on an
  // empty list, which is undefined.
  const std::string name = a.arguments.empty() ? std::string() : a.arguments.front();
  doc["capture"] = r.capture ? capture_json(name, *r.capture) : Json(nullptr);
  // The trace has its events only if the rehearsal ran with Events::kept, which plan() chooses for
  // JSON.
  doc["events"] = {{"count", r.event_count}, {"trace", r.trace()}};
  return doc;
}

// Text shown as an indented block, line by line, each line as printable writes it.
std::string block(const std::string& text) {
  if (text.empty()) return "  (nothing)\n";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // Without a further newline find() gives npos, which min() cuts to the text's end. So "a\nb"
    // gives two lines, and "a\n" gives one, with no empty line after it.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out += "  | " + printable(std::string_view(text).substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return out;
}

std::string plan_text(const PlanArgs& a, const Machine& m, const Rehearsal& r) {
  std::string out = "Plan of tembra" + shown_arguments(a.arguments) + " on machine " + printable(m.path) +
                    (m.builtin ? " (built-in default, not created)" : "") + "\n";
  out += strprintf("Exit code: %d, %s\n", r.exit_code, exit_meaning(r.exit_code));
  out += "Output:\n" + block(r.output);
  if (!r.errors.empty()) out += "Errors:\n" + block(r.errors);
  out += std::string("Restart: ") + (r.restart() ? "yes" : "no") + "\n";
  out += std::string("Password: ") + password_key(r.password()) + "\n";

  const std::vector<CmosChange> cmos = cmos_changes(r.before, r.after);
  if (cmos.empty()) {
    out += "CMOS 10h-ffh: no change\n";
  } else {
    out += strprintf("CMOS 10h-ffh: %zu byte%s change\n", cmos.size(), cmos.size() == 1 ? "" : "s");
    for (const CmosChange& c : cmos)
      out += "  " + pad(address(c.address), 5) + pad(field_label(c.address), 34) + hexh2(c.before) + " -> " +
             hexh2(c.after) + "\n";
  }
  const std::size_t boot = boot_changes(r.before, r.after);
  out += boot == 0 ? std::string("Boot sequence: no change\n")
                   : strprintf("Boot sequence: %zu byte%s change\n", boot, boot == 1 ? "" : "s");
  const std::size_t eeprom = eeprom_changes(r.before, r.after);
  out += eeprom == 0 ? std::string("EEPROM: no change\n")
                     : strprintf("EEPROM: %zu byte%s change\n", eeprom, eeprom == 1 ? "" : "s");
  // Unlike the entries above, this one shows the current value even when nothing changed.
  out += "Chipset byte 1031h: " +
         (r.before.chipset_1031 == r.after.chipset_1031
              ? "no change (" + hexh2(r.after.chipset_1031) + ")"
              : hexh2(r.before.chipset_1031) + " -> " + hexh2(r.after.chipset_1031)) +
         "\n";
  if (r.capture) {
    const DataFileLayout lay = read_layout(*r.capture);
    out += strprintf("Capture: %s, %zu bytes:", printable(a.arguments.front()).c_str(), r.capture->size());
    out += " image " + std::to_string(layout::kImageSize);
    // Only names and lengths are listed here, with "?" for a length that is not known; the
    // contents appear, masked, in the JSON form alone.
    for (const SectionRead& s : lay.sections) {
      out += ", " + std::string(layout::kSections[s.which].name) + " " +
             (s.length ? std::to_string(*s.length) : std::string("?"));
    }
    out += "\n";
  } else {
    out += "Capture: none\n";
  }
  out += strprintf("Events: %zu at the firmware's boundary (--json lists them)\n", r.event_count);
  return out;
}

}  // namespace

int plan(const PlanArgs& a) {
  const Machine m = a.machine ? load_machine(*a.machine) : load_selected_machine();
  Rehearsal r;
  try {
    // The text form prints only the number of events, so they are counted without being kept.
    r = rehearse(*m.machine, a.arguments, a.json ? Events::kept : Events::counted, m.file());
  } catch (const firmware::sim::MachineFileError& e) {
    // Rethrown as Failure so that main() ends with the bad-input code and a message naming the
    // machine file, instead of reporting an unexpected failure.
    throw Failure(kExitBadInput, "machine file " + m.path + ": " + e.what());
  }
  if (a.json) {
    print_json(plan_json(a, m, r));
  } else {
    print_text(plan_text(a, m, r));
  }
  // A rehearsed failure is still a complete report: if the run would end with 9, the plan is
  // printed and plan exits with 9 too.
  return r.exit_code;
}

namespace {

// The command line of this subcommand.
std::vector<Subcommand> add(CLI::App& app, [[maybe_unused]] const Parsed& parsed) {
  // Static because CLI11 keeps references to these fields and writes them during parsing, after
  // add() has returned. It also lets the lambda below use them without a capture.
  static PlanArgs plan_args;
  CLI::App* plan_cmd = app.add_subcommand(
      kName,
      "Rehearse `tembra ARGUMENTS...` on a copy of a machine held in memory, with tembra's own code, and "
      "show what it would do: its exit code and output, what would change on the machine (the password "
      "as a transition only), the data file a capture would write and the firmware events. Writes "
      "nothing; exits with the code tembra would end with.");
  add_machine_option(*plan_cmd, plan_args.machine);
  plan_cmd->add_flag("--json", plan_args.json, "print one JSON document (see tembra-tool(1))");
  plan_cmd->add_option("ARGUMENTS", plan_args.arguments,
                       "what would follow tembra on its command line, after --");
  plan_cmd->footer(
      "\nExit codes:\n"
      "  0-9  the exit code tembra would end with, as tembra(1) lists them; 2 also when plan's own\n"
      "       command line is wrong or the machine file cannot be read (one line on standard error)\n");

  // main() calls this only when plan was the subcommand chosen, by which time the options are
  // filled in.
  return {{plan_cmd, [] { return plan(plan_args); }}};
}

// Constructing this object hands add() over, so main() need not name the subcommand.
const Registration registration(40, kName, add);

}  // namespace

}  // namespace tool
