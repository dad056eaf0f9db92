// The machine's record of the runs that reached it, and the arguments as that record shows them.
#include <cstring>

#include "firmware/sim/sim_machine.h"

namespace firmware::sim {
namespace {

// Whether `arg` begins with the option `name`, letters in either case.
bool begins_with_option(const std::string& arg, std::string_view name) {
  if (arg.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> masked_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out = arguments;
  // The first argument is the data file's name, never an option.
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (begins_with_option(arguments[i], "/pap") || begins_with_option(arguments[i], "/newpap"))
      out[i + 1] = "**";
  }
  return out;
}

}  // namespace firmware::sim
