// SPDX-License-Identifier: GPL-2.0-or-later
// The examples of the README and the manual pages, as the documentation tests run them.
//
// README: every fenced block marked `sh` is a list of commands, one a line (what follows "   #" is
// a comment); a plain fenced block whose lines begin with "$ " holds commands with the output
// they print below them ("..." stands for lines left out). A block marked `sh norun` is shown
// but not run: it builds, installs, measures or needs the repository itself. Examples are grouped
// by their "## " section, and each section runs in a folder of its own.
//
// Manual pages: the lines between .nf and .fi of the EXAMPLES section, "\-" read as "-".
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace doc_examples {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Step {
  std::string command;
  bool shown = false;                 // a "$ " prompt: its output follows
  std::vector<std::string> expected;  // the lines shown, "..." for lines left out
};

struct Section {
  std::string title;  // "Rehearsing a roll-out"; the page's name for a manual page
  std::vector<Step> steps;
};

inline std::string without_comment(const std::string& line) {
  std::string command = line.substr(0, line.find("   #"));
  while (!command.empty() && command.back() == ' ') command.pop_back();
  return command;
}

// The README's sections that have examples, in order.
inline std::vector<Section> readme_sections(const std::string& readme) {
  std::vector<Section> out;
  Section current;
  bool in_block = false, shell = false, run = false, output = false;
  const auto flush = [&] {
    if (!current.steps.empty()) out.push_back(current);
    current.steps.clear();
  };
  for (const std::string& line : lines_of(readme)) {
    if (!in_block && line.starts_with("## ")) {
      flush();
      current.title = line.substr(3);
      continue;
    }
    if (line.starts_with("```")) {
      in_block = !in_block;
      shell = in_block && line.starts_with("```sh");
      run = in_block && (line == "```sh" || line == "```");
      output = false;  // a command's output ends with its block
      continue;
    }
    if (!in_block || !run) continue;
    if (shell) {
      const std::string command = without_comment(line);
      if (!command.empty()) current.steps.push_back({command, false, {}});
    } else if (line.starts_with("$ ")) {
      current.steps.push_back({line.substr(2), true, {}});
      output = true;
    } else if (output) {
      current.steps.back().expected.push_back(line);
    }
  }
  flush();
  return out;
}

// The commands of a manual page's EXAMPLES section.
inline Section man_examples(const std::string& page, const std::string& name) {
  Section out{name, {}};
  bool in_examples = false, in_fill = false;
  for (std::string line : lines_of(page)) {
    if (line.starts_with(".SH ")) in_examples = line == ".SH EXAMPLES";
    if (!in_examples) continue;
    if (line == ".nf" || line == ".fi") {
      in_fill = line == ".nf";
      continue;
    }
    if (!in_fill || line.starts_with(".")) continue;
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
    const std::string command = without_comment(line);
    if (!command.empty()) out.steps.push_back({command, false, {}});
  }
  return out;
}

// Whether `actual` reads as `expected`, where a line "..." in `expected` stands for any lines.
inline bool matches(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::size_t a = 0;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    if (expected[e] == "...") {
      if (e + 1 == expected.size()) return true;
      while (a < actual.size() && actual[a] != expected[e + 1]) ++a;
      continue;
    }
    if (a >= actual.size() || actual[a] != expected[e]) return false;
    ++a;
  }
  return a == actual.size();
}

}  // namespace doc_examples
