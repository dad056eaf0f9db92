// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/command.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "utils/cmosutil/tembra.h"

namespace tool {
namespace {

struct Registered {
  int place;
  std::string_view name;
  AddSubcommands add;
};

std::vector<Registered>& registry() {
  static std::vector<Registered> files;
  return files;
}

constexpr const char* kBadInput =
    "  2  usage error, or an input missing, unreadable or invalid (one line on standard error)\n";

}  // namespace

Registration::Registration(int place, const char* name, AddSubcommands add) {
  registry().push_back({place, name, add});
}

std::optional<std::string_view> named_alone(std::span<const std::string_view> names,
                                            const std::vector<std::string>& words) {
  std::optional<std::string_view> named;
  for (const std::string& word : words) {
    if (word == "--help" || word == "-h") return std::nullopt;  // a help screen lists them all
    for (const std::string_view name : names) {
      if (word != name) continue;
      if (named && *named != name) return std::nullopt;
      named = name;
    }
  }
  return named;
}

std::vector<Subcommand> add_subcommands(CLI::App& app, const Parsed& parsed) {
  std::vector<Registered> files = registry();
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.place < b.place; });
  std::vector<std::string_view> names;
  for (const Registered& file : files) names.push_back(file.name);
  const std::optional<std::string_view> named = named_alone(names, parsed.words);
  std::vector<Subcommand> all;
  for (const Registered& file : files) {
    if (named && *named != file.name) continue;
    for (Subcommand& s : file.add(app, parsed)) all.push_back(std::move(s));
  }
  return all;
}

CLI::Option* add_machine_option(CLI::App& cmd, std::optional<std::string>& path) {
  return cmd
      .add_option("--machine", path, "the machine file (default: $TEMBRA_MACHINE, else the default machine)")
      ->option_text("PATH");
}

CLI::Option* add_password_option(CLI::App& cmd, const std::string& name, std::optional<std::string>& codes,
                                 const std::string& help) {
  return cmd.add_option(name, codes, help)
      ->option_text("CODES")
      ->check(CLI::Validator(password_check, "", "password"));
}

std::string exits(const std::string& below, const std::string& above) {
  return "\nExit codes:\n" + below + kBadInput + above;
}

std::string password_check(const std::string& text) {
  return cmosutil::new_password_valid(text.c_str())
             ? std::string()
             : "expected 1 to 7 scan codes as pairs of hex digits, none of them 00 or f0, e.g. 101112";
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

std::string when_check(const std::string& text) {
  return text == "auto" || text == "always" || text == "never" ? "" : "expected auto, always or never";
}

}  // namespace tool
