// SPDX-License-Identifier: GPL-2.0-or-later
// The program's command line: its option words and what a run takes each argument for. The
// program's scans test arguments with these, and a record of a run (a machine's history, the
// tool's plans) asks argument_use what the run took, so both follow the same rules.
#pragma once

#include <cstddef>

namespace firmware::command_line {

// The option test: the first n characters of arg equal lit, letters A-Z folded to a-z.
inline bool option_matches(const char* arg, const char* lit, std::size_t n) {
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t k = 0; k < n; ++k) {
    if (arg[k] == '\0' || fold(arg[k]) != fold(lit[k])) return false;
  }
  return true;
}

// An option word: an argument whose first n characters are `slash`'s, or `dash`'s when there is one.
struct OptionWord {
  const char* slash;
  const char* dash;
  std::size_t n;
};

inline bool takes(const OptionWord& word, const char* arg) {
  return option_matches(arg, word.slash, word.n) ||
         (word.dash != nullptr && option_matches(arg, word.dash, word.n));
}

// The first argument must be a file name: one that begins as an option ends the run.
inline constexpr OptionWord kNotAFileName{"/c", "-c", 1};
inline constexpr OptionWord kQuiet{"/q", "-q", 2};
inline constexpr OptionWord kCapture{"/c", "-c", 2};
inline constexpr OptionWord kUpdate{"/u", "-u", 2};
inline constexpr OptionWord kNoReboot{"/nor", "-nor", 2};
inline constexpr OptionWord kSkipExcludes{"/ski", "-ski", 2};
inline constexpr OptionWord kLevelNotCare{"/man", "-man", 2};
// The password options take the next argument as their value.
inline constexpr OptionWord kPap{"/pap", nullptr, 4};
inline constexpr OptionWord kNewPap{"/newpap", nullptr, 7};

// A command line of fewer or more arguments, the program's name counted, gets the usage screen.
inline constexpr int kFewestArguments = 3;
inline constexpr int kMostArguments = 7;

enum class ArgumentUse {
  file_name,        // the first argument
  option,           // an option word that a scan takes
  password_option,  // "/pap" or "/newpap": the compared characters are the option, the rest is not
  password,         // the value after a password option, whatever it looks like
  none,             // taken for nothing: a mistyped option, a stray value, any argument of a usage run
};

// What a run of the program with this command line takes argv[i] (0 < i < argc) for.
inline ArgumentUse argument_use(int argc, const char* const* argv, int i) {
  if (argc < kFewestArguments || argc > kMostArguments || takes(kNotAFileName, argv[1]))
    return ArgumentUse::none;
  if (i == 1) return ArgumentUse::file_name;
  if (i > 2 && (takes(kPap, argv[i - 1]) || takes(kNewPap, argv[i - 1]))) return ArgumentUse::password;
  if (takes(kPap, argv[i]) || takes(kNewPap, argv[i])) return ArgumentUse::password_option;
  const OptionWord taken[] = {kQuiet, kCapture, kUpdate, kNoReboot, kSkipExcludes, kLevelNotCare};
  for (const OptionWord& word : taken) {
    if (takes(word, argv[i])) return ArgumentUse::option;
  }
  return ArgumentUse::none;
}

}  // namespace firmware::command_line
