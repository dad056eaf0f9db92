// tembra-tool: see inside data files and machines, check a data file before it is written, and
// compare. The command line and the dispatch; every failure ends as one line on standard error
// and a documented exit code.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "tools/tool.h"
#include "utils/cmosutil/layout.h"

namespace {

using namespace tool;

constexpr const char* kBadInput =
    "  2  usage error, or an input missing, unreadable or invalid (one line on standard error)\n";

// The exit code list of a help screen: the subcommand's own codes around the common code 2.
std::string exits(const std::string& below, const std::string& above = "") {
  return "\nExit codes:\n" + below + kBadInput + above;
}

std::string one_line(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Names and values from outside (paths, arguments) are shown printable and bounded.
  return support::printable(s, 600);
}

int fail(const std::string& message, int code) {
  std::fflush(stdout);
  std::fprintf(stderr, "tembra-tool: %s\n", one_line(message).c_str());
  return code;
}

// Scan codes in hex as "/pap" takes them: 1 to 7 pairs of hex digits, no scan code 00h (which would
// end the password early).
std::string password_check(const std::string& text) {
  if (text.empty() || text.size() > 14 || text.size() % 2 != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "expected 1 to 7 scan codes as pairs of hex digits, e.g. 101112";
  }
  for (std::size_t k = 0; k < text.size(); k += 2) {
    if (text[k] == '0' && text[k + 1] == '0') return "a scan code 00 would end the password there";
  }
  return {};
}

std::string ebda_check(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > 255) {
    return "expected a number from 0 to 255";
  }
  return {};
}

std::string level_check(const std::string& text) {
  if (text.empty() || text.size() > 9) return "expected 1 to 9 characters";
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return "expected printable characters";
  }
  return {};
}

// Help without the parser's type names, defaults and constraints: an option that takes a value
// shows the value's name (set with option_text; VALUE when none is set), a flag or a positional
// only its own name.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || opt->get_type_size() == 0 || opt->get_type_name().empty()) return {};
    return " " + (opt->get_option_text().empty() ? std::string("VALUE") : opt->get_option_text());
  }
};

// "a" "b": the words of a list, quoted.
std::string quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + support::quoted(w);
  return out;
}

// CLI11's account of a command line it refused, in the tool's own words. `extra` is what the
// subcommand that refused it left unparsed, in command-line order.
std::string parse_error_text(const CLI::ParseError& e, const std::vector<std::string>& extra) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) && !extra.empty()) {
    return (extra.size() == 1 ? "unexpected argument " : "unexpected arguments ") + quoted(extra);
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (what.find("subcommand") != std::string::npos) return "no subcommand given";
    const std::size_t at = what.find(" is required");
    if (at != std::string::npos) return what.substr(0, at) + " is missing";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    const std::size_t at = what.find(':');
    if (at != std::string::npos && what.starts_with("--")) {
      // An option of one value given again, or given none.
      return what.substr(0, at) + (what.find(": At Most ", at) == at
                                       ? " is given more than once; it takes one value"
                                       : " needs a value");
    }
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    const std::size_t at = what.find(" excludes ");
    if (at != std::string::npos) {
      return what.substr(0, at) + " and " + what.substr(at + 10) + " cannot be given together";
    }
  }
  std::string text = what;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "tembra-tool: see inside tembra data files and machines, check a data file against a machine "
      "before it is written, and compare. Writes nothing but the machine files it is asked to make."};
  app.name("tembra-tool");
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version", "tembra-tool " + std::to_string(layout::kVersion) + ".0");
  app.require_subcommand(1);
  // --color applies to every subcommand, before or after its name.
  app.fallthrough();
  std::string color_mode = "auto";
  app.add_option("--color", color_mode,
                 "colour in the output: auto (on a terminal, unless NO_COLOR is set), always or never")
      ->option_text("WHEN")
      ->check(CLI::Validator(
          [](const std::string& v) {
            return v == "auto" || v == "always" || v == "never" ? "" : "expected auto, always or never";
          },
          "", "color"));

  // inspect
  InspectArgs inspect_args;
  CLI::App* inspect_cmd = app.add_subcommand(
      "inspect",
      "Show what a data file holds: the image's fields, CMOS 10h-ffh with the well-known fields named "
      "(the password masked), the boot sequence, each section with its sums, and a verdict.");
  inspect_cmd->add_option("FILE", inspect_args.file, "the data file")->required();
  inspect_cmd->add_flag("--json", inspect_args.json, "print one JSON document (see tembra-tool(1))");
  inspect_cmd->footer(exits("  0  the file is sound\n  1  the file has faults (all of them are shown)\n"));

  // check
  CheckArgs check_args;
  CLI::App* check_cmd = app.add_subcommand(
      "check",
      "Make the three checks of an update (integrity, creator, BIOS level) against a machine and "
      "rehearse tembra FILE /u on it, writing nothing: the exit code is the one the update would give.");
  check_cmd->add_option("FILE", check_args.file, "the data file")->required();
  check_cmd
      ->add_option("--machine", check_args.machine,
                   "the machine file (default: $TEMBRA_MACHINE, else the default machine)")
      ->option_text("PATH");
  check_cmd->add_flag("--man", check_args.man,
                      "compare only the BIOS build identifier, as tembra's /man does");
  check_cmd->add_flag("--ski", check_args.ski, "leave CMOS 48h alone, as tembra's /ski does");
  check_cmd
      ->add_option("--pap", check_args.pap,
                   "the administrative password's scan codes in hex, as /pap takes them")
      ->option_text("CODES")
      ->check(CLI::Validator(password_check, "", "password"));
  check_cmd
      ->add_option("--newpap", check_args.newpap,
                   "a new administrative password to install, as /newpap takes it")
      ->option_text("CODES")
      ->check(CLI::Validator(password_check, "", "password"));
  check_cmd->add_flag("--json", check_args.json, "print one JSON document (see tembra-tool(1))");
  check_cmd->footer(
      "\nExit codes:\n"
      "  0-9  the exit code tembra FILE /u would end with, as tembra(1) lists them: 0 the update would\n"
      "       complete; 3, 5 or 6 a check of the file fails (3 with --man: the build identifier); 2, 4,\n"
      "       7, 8 or 9 it stops before or after the checks (a refused BIOS, a data file it cannot\n"
      "       open, no DOS memory for its EEPROM block, the firmware, the password); 2 also when\n"
      "       check's own command line is wrong or the machine file cannot be read (one line on\n"
      "       standard error)\n");

  // diff
  DiffArgs diff_args;
  CLI::App* diff_cmd = app.add_subcommand(
      "diff",
      "Show what differs between two data files (A old, B new), or what an update with data file A "
      "would change on a machine (--machine: the machine old, the file new): CMOS 10h-ffh by field, "
      "the boot sequence, the BIOS level. On a terminal also a 16x16 map of the CMOS.");
  diff_cmd->add_option("A", diff_args.a, "a data file")->required();
  CLI::Option* b_opt = diff_cmd->add_option("B", diff_args.b, "the other data file");
  CLI::Option* machine_opt =
      diff_cmd->add_option("--machine", diff_args.machine, "a machine file in place of B")
          ->option_text("PATH");
  b_opt->excludes(machine_opt);
  std::string map_mode = "auto";
  diff_cmd
      ->add_option("--map", map_mode,
                   "the CMOS map, drawn when CMOS bytes differ: auto (on a terminal only, the default), "
                   "always or never")
      ->option_text("WHEN")
      ->check(CLI::Validator(
          [](const std::string& v) {
            return v == "auto" || v == "always" || v == "never" ? "" : "expected auto, always or never";
          },
          "", "map"));
  diff_cmd->add_flag("--ski", diff_args.ski,
                     "leave CMOS 48h out: of the comparison, and with --machine of the update, as /ski does");
  diff_cmd
      ->add_option(
          "--pap", diff_args.pap,
          "with --machine: the administrative password's scan codes in hex, passed to the update as /pap")
      ->option_text("CODES")
      ->needs(machine_opt)
      ->check(CLI::Validator(password_check, "", "password"));
  diff_cmd->add_flag("--json", diff_args.json, "print one JSON document (see tembra-tool(1))");
  diff_cmd->footer(exits("  0  the two are the same\n  1  they differ\n"));

  // plan
  PlanArgs plan_args;
  CLI::App* plan_cmd = app.add_subcommand(
      "plan",
      "Rehearse `tembra ARGUMENTS...` on a copy of a machine held in memory, with tembra's own code, and "
      "show what it would do: its exit code and output, what would change on the machine (the password "
      "as a transition only), the data file a capture would write and the firmware events. Writes "
      "nothing; exits with the code tembra would end with.");
  plan_cmd
      ->add_option("--machine", plan_args.machine,
                   "the machine file (default: $TEMBRA_MACHINE, else the default machine)")
      ->option_text("PATH");
  plan_cmd->add_flag("--json", plan_args.json, "print one JSON document (see tembra-tool(1))");
  plan_cmd->add_option("ARGUMENTS", plan_args.arguments,
                       "what would follow tembra on its command line, after --");
  plan_cmd->footer(
      "\nExit codes:\n"
      "  0-9  the exit code tembra would end with, as tembra(1) lists them; 2 also when plan's own\n"
      "       command line is wrong or the machine file cannot be read (one line on standard error)\n");

  // machine
  CLI::App* machine_cmd =
      app.add_subcommand("machine",
                         "Make a machine file (new), or show one (show), its last run's trace (trace) "
                         "or the runs that reached it (history).");
  machine_cmd->require_subcommand(1);

  MachineNewArgs new_args;
  new_args.level = "2C0105XEU";
  CLI::App* new_cmd = machine_cmd->add_subcommand(
      "new",
      "Make a machine file from the default desktop, changed by the options. An existing file is kept "
      "unless --force is given.");
  new_cmd->add_option("PATH", new_args.path, "the machine file to make")->required();
  new_cmd
      ->add_option("--level", new_args.level,
                   "the BIOS level in the VPD record, up to 9 characters (default 2C0105XEU)")
      ->option_text("LEVEL")
      ->check(CLI::Validator(level_check, "", "level"));
  new_cmd
      ->add_option("--password", new_args.password,
                   "install an administrative password: its scan codes in hex, as /pap takes them")
      ->option_text("HEX")
      ->check(CLI::Validator(password_check, "", "password"));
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
      ->add_option("--cmos", new_args.cmos,
                   "set a CMOS byte, ADDRESS=VALUE in hex (e.g. 14=07); repeatable; the checksum at 2eh-2fh "
                   "follows changes in 10h-2dh unless it is set too")
      ->option_text("ADDRESS=VALUE");
  new_cmd->add_flag("--force", new_args.force, "replace an existing file");
  new_cmd->add_flag("--json", new_args.json, "print the new machine as machine show --json does");
  new_cmd->footer(exits("  0  the machine file was made\n"));

  MachinePathArgs show_args;
  CLI::App* show_cmd = machine_cmd->add_subcommand(
      "show",
      "Show a machine: BIOS level, whether a password is installed (never its value), restarts, chipset "
      "byte, services, EEPROM and the CMOS table.");
  show_cmd->add_option("PATH", show_args.path,
                       "the machine file (default: $TEMBRA_MACHINE, else the default machine)");
  show_cmd->add_flag("--json", show_args.json, "print one JSON document (see tembra-tool(1))");
  show_cmd->footer(exits("  0  shown\n"));

  MachinePathArgs trace_args;
  CLI::App* trace_cmd = machine_cmd->add_subcommand(
      "trace",
      "Show what the last run of tembra did at the machine's firmware boundary, one line per event.");
  trace_cmd->add_option("PATH", trace_args.path,
                        "the machine file (default: $TEMBRA_MACHINE, else the default machine)");
  trace_cmd->add_flag("--json", trace_args.json, "print one JSON document (see tembra-tool(1))");
  trace_cmd->footer(exits("  0  shown (also when the trace is empty)\n"));

  MachinePathArgs history_args;
  CLI::App* history_cmd = machine_cmd->add_subcommand(
      "history",
      "Show the runs of tembra that reached the machine, oldest first (the newest 200 are kept): time "
      "(UTC), exit code, whether it restarted, the number of trace events and the arguments as the run "
      "took them, every other argument and every password as **.");
  history_cmd->add_option("PATH", history_args.path,
                          "the machine file (default: $TEMBRA_MACHINE, else the default machine)");
  history_cmd->add_flag("--json", history_args.json, "print one JSON document (see tembra-tool(1))");
  history_cmd->footer(exits("  0  shown (also when the history is empty)\n"));

  machine_cmd->footer(exits("  0  done\n"));

  // help SUBCOMMAND: the same text as SUBCOMMAND --help.
  std::vector<std::string> help_topics;
  CLI::App* help_cmd = app.add_subcommand(
      "help", "Show the help of a subcommand, as SUBCOMMAND --help does (e.g. help machine new).");
  help_cmd->add_option("SUBCOMMAND", help_topics, "the subcommand, then its own subcommand for machine");
  help_cmd->footer(exits("  0  shown\n"));

  app.footer(
      exits("  0  success; inspect: sound; diff: the same\n"
            "  1  inspect: the file has faults; diff: the inputs differ\n",
            "  0-9  check and plan: the exit code of the tembra run they rehearse, as tembra(1) lists them\n"
            "\nEnvironment:\n"
            "  TEMBRA_MACHINE   the machine file that check uses without --machine, as tembra does;\n"
            "                   unset: the default machine, $XDG_STATE_HOME/tembra/machine.json\n"
            "  NO_COLOR         set and not empty: no colour unless --color=always\n"
            "\nSee tembra-tool(1) for the JSON documents and tembra(1) for the program.\n"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Name the subcommand whose help would have told, and an unknown subcommand as such.
    std::string command = "tembra-tool";
    std::vector<std::string> extra;
    for (const CLI::App* at = &app;;) {
      const auto chosen = at->get_subcommands();
      // What a subcommand does not take passes to the commands above it.
      for (const std::string& word : at->remaining()) extra.push_back(word);
      if (chosen.empty()) {
        if (!at->get_subcommands({}).empty() && !extra.empty() && !extra.front().starts_with("-")) {
          return fail("unknown subcommand \"" + extra.front() + "\" (see " + command + " --help)",
                      kExitBadInput);
        }
        break;
      }
      at = chosen.front();
      command += " " + at->get_name();
    }
    return fail(parse_error_text(e, extra) + " (see " + command + " --help)", kExitBadInput);
  }
  diff_args.map = map_mode == "always"  ? MapMode::always
                  : map_mode == "never" ? MapMode::never
                                        : MapMode::automatic;
  const char* no_color = std::getenv("NO_COLOR");
  diff_args.color =
      color_mode == "always" || (color_mode == "auto" && !(no_color && *no_color) && ::isatty(STDOUT_FILENO));

  if (*help_cmd) {
    // Forget the parse, so that no help below delegates to the help subcommand itself.
    const std::vector<std::string> topics = help_topics;
    app.clear();
    const CLI::App* at = &app;
    std::string parent;  // the command line above `at`
    for (const std::string& topic : topics) {
      const std::string command = parent.empty() ? "tembra-tool" : parent + " " + at->get_name();
      const CLI::App* next = nullptr;
      for (const CLI::App* sub : at->get_subcommands({})) {
        if (sub->get_name() == topic) next = sub;
      }
      if (!next) {
        return fail("help: no subcommand \"" + topic + "\" in " + command + " (see " + command + " --help)",
                    kExitBadInput);
      }
      parent = command;
      at = next;
    }
    try {
      print_text(at->help(parent));
    } catch (const Failure& f) {
      return fail(f.what(), f.code());
    }
    return kExitOk;
  }

  try {
    if (*inspect_cmd) return inspect(inspect_args);
    if (*check_cmd) return check(check_args);
    if (*diff_cmd) {
      if (!diff_args.b && !diff_args.machine) {
        return fail("diff needs a second data file B, or --machine PATH (see tembra-tool diff --help)",
                    kExitBadInput);
      }
      return diff(diff_args);
    }
    if (*plan_cmd) return plan(plan_args);
    if (*new_cmd) return machine_new(new_args);
    if (*show_cmd) return machine_show(show_args);
    if (*trace_cmd) return machine_trace(trace_args);
    if (*history_cmd) return machine_history(history_args);
  } catch (const Failure& f) {
    return fail(f.what(), f.code());
  } catch (const std::exception& e) {
    return fail(std::string("unexpected failure: ") + e.what(), kExitBadInput);
  }
  return fail("no subcommand", kExitBadInput);
}
