// SPDX-License-Identifier: GPL-2.0-or-later
// diff A B, diff FILE --machine PATH: what differs between two data files, or what an update with
// the file would change on the machine: CMOS 10h-FFh by field, the boot sequence, the BIOS level.
// With --machine the machine is the old side and the new one is the machine as `tembra FILE /u`
// leaves it, found by rehearsing that run (rehearsal.h). With --ski CMOS 48h is left out.
#include <unistd.h>

#include <utility>

#include "firmware/contract.h"
#include "firmware/sim/history.h"
#include "tools/command.h"
#include "tools/fields.h"
#include "tools/image_view.h"
#include "tools/rehearsal.h"
#include "tools/sections.h"
#include "tools/tool.h"

namespace tool {
namespace {

constexpr const char* kName = "diff";  // on the command line and in its registration

using namespace layout;

constexpr const char* kHighlight = "\x1b[7m";
constexpr const char* kNormal = "\x1b[0m";
constexpr const char* kMark = ">";
constexpr unsigned kSkiAddress = 0x48;  // the byte an update with /ski leaves alone

struct Side {
  std::string kind;    // "file" or "machine"
  bool after = false;  // the machine as the update leaves it
  std::string path;
  CmosView cmos;
  std::array<std::uint8_t, kBootSeqLen> boot{};
  bool has_level = false;  // a machine that the program refuses has none
  std::array<char, kLevelLen> level{};
  std::string level_text;

  std::string title() const {
    if (kind == "file") return printable(path) + " (data file)";
    return "machine " + printable(path) + (after ? " after the update" : "");
  }
};

Side file_side(const std::string& path) {
  const Bytes bytes = read_data_file(path);
  if (bytes.size() < kImageSize) {
    throw Failure(kExitBadInput, "data file " + path + ": " + std::to_string(bytes.size()) +
                                     " bytes, too short to hold the 309-byte configuration image");
  }
  Image img{};
  std::copy_n(bytes.begin(), kImageSize, img.begin());
  Side s;
  s.kind = "file";
  s.path = path;
  s.cmos = image_cmos(img);
  std::copy_n(img.begin() + kBootSeqAt, kBootSeqLen, s.boot.begin());
  s.has_level = true;
  s.level = level_field(img);
  s.level_text = level_text(img);
  return s;
}

Side machine_side(const Machine& m, const firmware::sim::MachineState& state) {
  Side s;
  s.kind = "machine";
  s.path = m.path;
  s.cmos.first = 0;
  s.cmos.bytes = state.cmos;
  s.boot = state.boot_sequence;
  s.has_level = m.bios.supported;
  s.level = m.bios.level;
  s.level_text = printable(level_of(m));
  return s;
}

struct Change {
  unsigned address;
  unsigned length;
  std::string field, old_value, new_value;
};

std::vector<Change> cmos_changes(const Side& o, const Side& n, bool ski) {
  std::vector<Change> out;
  for (unsigned a = kCmosFirst; a < 256; ++a) {
    if (ski && a == kSkiAddress) continue;
    if (masked(a)) {
      // The password is one entry whatever its bytes: which of them differ is not shown either.
      if (a != firmware::kPapFirst) continue;
      bool differs = false;
      for (unsigned k = 0; k < firmware::kPapLen; ++k)
        differs = differs || o.cmos.bytes[a + k] != n.cmos.bytes[a + k];
      if (differs) out.push_back({a, static_cast<unsigned>(firmware::kPapLen), field_label(a), "**", "**"});
      continue;
    }
    if (o.cmos.bytes[a] != n.cmos.bytes[a]) {
      out.push_back({a, 1, field_label(a), hex2(o.cmos.bytes[a]), hex2(n.cmos.bytes[a])});
    }
  }
  return out;
}

bool changed(const std::vector<Change>& changes, unsigned a) {
  for (const Change& c : changes) {
    if (a >= c.address && a < c.address + c.length) return true;
  }
  return false;
}

std::string level_shown(const Side& s) {
  return s.has_level ? s.level_text : std::string("none (not a supported machine)");
}

// The new side's CMOS, 16 by 16, with the changed bytes in reverse video, or without colour marked
// by a ">" in the blank before them.
std::string cmos_map(const Side& n, const std::vector<Change>& changes, bool color) {
  std::string out =
      "\nCMOS map of " + n.title() + (color ? ", changed bytes highlighted\n" : ", changed bytes marked >\n");
  std::string map = table16(
      256,
      [&](std::size_t i) {
        const auto a = static_cast<unsigned>(i);
        if (a < n.cmos.first) return std::string("--");
        const std::string c = cell(a, n.cmos.bytes[a]);
        if (!changed(changes, a)) return c;
        return color ? kHighlight + c + kNormal : kMark + c;
      },
      [](std::size_t i) { return strprintf("%02zx ", i); });
  if (!color) {
    // A marked cell takes the blank before it.
    for (std::size_t at; (at = map.find(std::string(" ") + kMark)) != std::string::npos;) map.erase(at, 1);
  }
  return out + map;
}

std::string update_command(const std::vector<std::string>& arguments) {
  std::string command = "tembra";
  for (const std::string& word : firmware::sim::masked_arguments(arguments)) command += " " + printable(word);
  return command;
}

// The exit code once the report is out: an update that would not complete is trouble (2, with
// its code named on standard error), whatever the comparison found; else 0 or 1 as diff(1).
int outcome(bool equal, const std::vector<std::string>& arguments, const std::optional<Rehearsal>& run) {
  if (run && run->exit_code != 0) {
    throw Failure(kExitBadInput, "the update would not complete: " + update_command(arguments) +
                                     " would end with exit code " + std::to_string(run->exit_code) + ", " +
                                     exit_meaning(run->exit_code));
  }
  return equal ? kExitOk : kExitDiffer;
}

}  // namespace

int diff(const DiffArgs& a) {
  Side old_side, new_side;
  std::optional<Rehearsal> run;
  std::vector<std::string> arguments{a.a, "/u"};
  if (a.ski) arguments.push_back("/ski");
  if (a.pap) arguments.insert(arguments.end(), {"/pap", *a.pap});
  if (a.machine) {
    const Machine m = load_machine(*a.machine);
    const Side file = file_side(a.a);  // the file must be one that can be compared at all
    try {
      run = rehearse(*m.machine, arguments, Events::counted, m.file());
    } catch (const firmware::sim::MachineFileError& e) {
      throw Failure(kExitBadInput, "machine file " + m.path + ": " + e.what());
    }
    old_side = machine_side(m, run->before);
    new_side = machine_side(m, run->after);
    new_side.after = true;
    // The BIOS level compared is the one the file was captured on: an update refuses another.
    new_side.has_level = file.has_level;
    new_side.level = file.level;
    new_side.level_text = file.level_text;
  } else {
    old_side = file_side(a.a);
    new_side = file_side(*a.b);
  }

  const std::vector<Change> changes = cmos_changes(old_side, new_side, a.ski);
  std::vector<std::pair<unsigned, std::pair<std::uint8_t, std::uint8_t>>> boot;
  for (unsigned i = 0; i < kBootSeqLen; ++i) {
    if (old_side.boot[i] != new_side.boot[i]) boot.push_back({i, {old_side.boot[i], new_side.boot[i]}});
  }
  const bool level_same = old_side.has_level && new_side.has_level && old_side.level == new_side.level;
  const bool equal = changes.empty() && boot.empty() && level_same;

  if (a.json) {
    Json doc = json_head("diff");
    doc["old"] = {{"kind", old_side.kind}, {"path", old_side.path}};
    doc["new"] = {{"kind", new_side.kind}, {"path", new_side.path}};
    doc["equal"] = equal;
    const auto level_json = [](const Side& s) { return s.has_level ? Json(s.level_text) : Json(nullptr); };
    doc["bios_level"] = {{"old", level_json(old_side)}, {"new", level_json(new_side)}, {"equal", level_same}};
    Json cj = Json::array();
    for (const Change& c : changes) {
      cj.push_back({{"address", hex2(c.address)},
                    {"length", c.length},
                    {"field", c.field.empty() ? Json(nullptr) : Json(c.field)},
                    {"old", c.old_value},
                    {"new", c.new_value}});
    }
    doc["cmos"] = std::move(cj);
    Json bj = Json::array();
    for (const auto& [i, v] : boot)
      bj.push_back({{"index", i}, {"old", hex2(v.first)}, {"new", hex2(v.second)}});
    doc["boot_sequence"] = std::move(bj);
    if (run) {
      doc["update"] = {{"arguments", firmware::sim::masked_arguments(arguments)},
                       {"exit_code", run->exit_code},
                       {"meaning", exit_meaning(run->exit_code)},
                       {"password", password_key(run->password())}};
    }
    print_json(doc);
    return outcome(equal, arguments, run);
  }

  std::string out = "--- " + old_side.title() + "\n+++ " + new_side.title() + "\n";
  if (run) {
    out += strprintf("Update: %s: exit code %d, %s\n", update_command(arguments).c_str(), run->exit_code,
                     exit_meaning(run->exit_code));
    out += std::string("Password: ") + password_key(run->password()) + "\n";
  }
  if (level_same) {
    out += "BIOS level: " + old_side.level_text + " in both\n";
  } else {
    out += "BIOS level: " + level_shown(old_side) + " -> " + level_shown(new_side) + "\n";
  }
  if (changes.empty()) {
    out += "CMOS 10h-ffh: same\n";
  } else {
    out += strprintf("CMOS 10h-ffh: %zu difference%s\n", changes.size(), changes.size() == 1 ? "" : "s");
    for (const Change& c : changes) {
      const std::string where =
          c.length == 1 ? address(c.address) : address(c.address) + "-" + address(c.address + c.length - 1);
      out += "  " + pad(where, 9) + pad(c.field, 34) + c.old_value + " -> " + c.new_value + "\n";
    }
  }
  if (boot.empty()) {
    out += "Boot sequence: same\n";
  } else {
    out += strprintf("Boot sequence: %zu difference%s\n", boot.size(), boot.size() == 1 ? "" : "s");
    for (const auto& [i, v] : boot)
      out += strprintf("  byte %-4u %s -> %s\n", i, hex2(v.first).c_str(), hex2(v.second).c_str());
  }
  // The map shows where CMOS bytes changed; with none changed there is nothing to show.
  const bool map = !changes.empty() &&
                   (a.map == MapMode::always || (a.map == MapMode::automatic && ::isatty(STDOUT_FILENO)));
  if (map) out += cmos_map(new_side, changes, a.color);
  print_text(std::move(out));
  return outcome(equal, arguments, run);
}

namespace {

// The command line of this subcommand.
std::vector<Subcommand> add(CLI::App& app, [[maybe_unused]] const Parsed& parsed) {
  static DiffArgs diff_args;
  CLI::App* diff_cmd = app.add_subcommand(
      kName,
      "Show what differs between two data files (A old, B new), or what an update with data file A "
      "would change on a machine (--machine: the machine old, the file new): CMOS 10h-ffh by field, "
      "the boot sequence, the BIOS level. On a terminal also a 16x16 map of the CMOS.");
  diff_cmd->add_option("A", diff_args.a, "a data file")->required();
  CLI::Option* b_opt = diff_cmd->add_option("B", diff_args.b, "the other data file");
  CLI::Option* machine_opt =
      diff_cmd->add_option("--machine", diff_args.machine, "a machine file in place of B")
          ->option_text("PATH");
  b_opt->excludes(machine_opt);
  static std::string map_mode = "auto";
  diff_cmd
      ->add_option("--map", map_mode,
                   "the CMOS map, drawn when CMOS bytes differ: auto (on a terminal only, the default), "
                   "always or never")
      ->option_text("WHEN")
      ->check(CLI::Validator(when_check, "", "map"));
  diff_cmd->add_flag("--ski", diff_args.ski,
                     "leave CMOS 48h out: of the comparison, and with --machine of the update, as /ski does");
  add_password_option(
      *diff_cmd, "--pap", diff_args.pap,
      "with --machine: the administrative password's scan codes in hex, passed to the update as /pap")
      ->needs(machine_opt);
  diff_cmd->add_flag("--json", diff_args.json, "print one JSON document (see tembra-tool(1))");
  diff_cmd->footer(exits("  0  the two are the same\n  1  they differ\n"));

  return {{diff_cmd, [&parsed] {
             if (!diff_args.b && !diff_args.machine) {
               throw Failure(
                   kExitBadInput,
                   "diff needs a second data file B, or --machine PATH (see tembra-tool diff --help)");
             }
             diff_args.map = map_mode == "always"  ? MapMode::always
                             : map_mode == "never" ? MapMode::never
                                                   : MapMode::automatic;
             diff_args.color = parsed.color;
             return diff(diff_args);
           }}};
}

const Registration registration(30, kName, add);

}  // namespace

}  // namespace tool
