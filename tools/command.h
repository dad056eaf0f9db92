// SPDX-License-Identifier: GPL-2.0-or-later
// The tool's command line: each subcommand adds itself to it from its own file, and runs when it
// is the one given.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// What the command line tells every subcommand once it is parsed.
struct Parsed {
  bool color = false;              // colour in the output (--color, NO_COLOR, a terminal)
  std::vector<std::string> words;  // the command line after the program's name, known before the parse
};

// A subcommand added to the command line, and what runs it when it is the one given.
struct Subcommand {
  CLI::App* cmd;
  std::function<int()> run;
};

// Adds a subcommand (or a group of them) under `app`; its run may read `parsed` once the line is
// parsed.
using AddSubcommands = std::vector<Subcommand> (*)(CLI::App& app, const Parsed& parsed);

// Registers a subcommand's file, from a static object in it: `add` adds the subcommand `name`;
// `place` orders the subcommands in the help.
struct Registration {
  Registration(int place, const char* name, AddSubcommands add);
};

// The registered subcommands added under `app`, in the order of their places. Only the one that the
// command line names is added when no other is named there and no help is asked for: the parse of
// its words is the same as with all of them (a word that names none parses alike either way), and
// the others' options are not built at every start.
std::vector<Subcommand> add_subcommands(CLI::App& app, const Parsed& parsed);
// Of the subcommands `names` of one command, the one that `words` name alone, asking for no help,
// as add_subcommands chooses: the only one that need be added; none: all of them.
std::optional<std::string_view> named_alone(std::span<const std::string_view> names,
                                            const std::vector<std::string>& words);

// --machine PATH: the machine file a subcommand runs on instead of the one tembra would use.
CLI::Option* add_machine_option(CLI::App& cmd, std::optional<std::string>& path);

// An option that takes a password's scan codes in hex (CODES), checked by password_check.
CLI::Option* add_password_option(CLI::App& cmd, const std::string& name, std::optional<std::string>& codes,
                                 const std::string& help);

// The exit code list of a help screen: the subcommand's own codes around the common code 2.
std::string exits(const std::string& below, const std::string& above = "");

// The checks of option values: an empty text when the value is fine, else what is expected.
// Scan codes in hex by tembra's own rule for a password (so that no run starts with one it would
// refuse or that could never match); an EBDA size in KiB; a BIOS level.
std::string password_check(const std::string& text);
std::string ebda_check(const std::string& text);
std::string level_check(const std::string& text);
// A value of auto, always or never.
std::string when_check(const std::string& text);

}  // namespace tool
