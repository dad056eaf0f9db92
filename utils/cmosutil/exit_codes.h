// SPDX-License-Identifier: GPL-2.0-or-later
// The program's exit codes, as its usage screen lists them.
#pragma once

namespace cmosutil {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitCommandLine = 1,
  kExitNotSupported = 2,
  kExitBiosLevel = 3,
  kExitFile = 4,
  kExitChecksum = 5,
  kExitForeignFile = 6,
  kExitSecureRead = 7,
  kExitSecureWrite = 8,
  kExitPassword = 9,
};

}  // namespace cmosutil
