// SPDX-License-Identifier: GPL-2.0-or-later
// The program's entry point on DOS: the arguments from the command tail of the program segment
// prefix, the console on standard output, the data file through DOS handles.
#include "firmware/dos/dos.h"

#include <cstdio>

#include "firmware/dos/data_file.h"
#include "firmware/dos/dos_machine.h"
#include "utils/cmosutil/tembra.h"

namespace {

constexpr std::uint16_t kCommandTail = 0x80;  // length byte, the text, CR
char tail[128];
char* argv[66];

bool blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int tembra_dos_main() {
  firmware::dos::DosMachine machine;
  std::uint8_t psp_tail[128];
  machine.copy_from_far({firmware::dos::own_segment(), kCommandTail}, psp_tail);

  // The arguments are the tail's words, split at blanks; the program's own name comes first.
  static char name[] = "TEMBRA.COM";
  int argc = 0;
  argv[argc++] = name;
  const std::size_t length = psp_tail[0] < 127 ? psp_tail[0] : 127;
  bool in_word = false;
  for (std::size_t k = 0; k < length; ++k) {
    const char c = static_cast<char>(psp_tail[1 + k]);
    if (c == '\r') break;
    if (blank(c)) {
      tail[k] = '\0';
      in_word = false;
    } else {
      tail[k] = c;
      if (!in_word && argc < 65) argv[argc++] = &tail[k];
      in_word = true;
    }
  }
  argv[argc] = nullptr;

  firmware::dos::DataFile file;
  cmosutil::Tembra run(machine, stdout, file);
  run.main(argc, argv);
}
