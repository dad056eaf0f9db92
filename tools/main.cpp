// SPDX-License-Identifier: GPL-2.0-or-later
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
#include "tools/command.h"
#include "tools/tool.h"
#include "utils/cmosutil/layout.h"

namespace {

using namespace tool;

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
      "before it is written, compare, and run the DOS build on a machine. Writes nothing but the machine "
      "files it is asked to make, the update or capture rollout is asked for, and what a program that "
      "run-com runs writes."};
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
      ->check(CLI::Validator(when_check, "", "color"));

  Parsed parsed;
  parsed.words.assign(argv + 1, argv + argc);
  const std::vector<Subcommand> subcommands = add_subcommands(app, parsed);

  // help SUBCOMMAND: the same text as SUBCOMMAND --help.
  std::vector<std::string> help_topics;
  CLI::App* help_cmd = app.add_subcommand(
      "help", "Show the help of a subcommand, as SUBCOMMAND --help does (e.g. help machine new).");
  help_cmd->add_option("SUBCOMMAND", help_topics, "the subcommand, then its own subcommand for machine");
  help_cmd->footer(exits("  0  shown\n"));

  app.footer(
      exits("  0  success; inspect: sound; diff: the same\n"
            "  1  inspect: the file has faults; diff: the inputs differ\n",
            "  0-9  check and plan: the exit code of the tembra run they rehearse; rollout: of the run, as\n"
            "       tembra(1) lists them (10: rollout refused by its own options)\n"
            "  0-255  run-com: the DOS program's own exit code\n"
            "\nEnvironment:\n"
            "  TEMBRA_MACHINE   the machine file that check, plan and run-com use without --machine, as\n"
            "                   tembra does;\n"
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
  const char* no_color = std::getenv("NO_COLOR");
  parsed.color =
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
    for (const Subcommand& s : subcommands) {
      if (*s.cmd) return s.run();
    }
  } catch (const Failure& f) {
    return fail(f.what(), f.code());
  } catch (const std::exception& e) {
    return fail(std::string("unexpected failure: ") + e.what(), kExitBadInput);
  }
  return fail("no subcommand", kExitBadInput);
}
