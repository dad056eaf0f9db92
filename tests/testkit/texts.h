// SPDX-License-Identifier: GPL-2.0-or-later
// The program's console texts that many tests expect, byte for byte.
#pragma once

#include <string>

namespace testkit {

// The banner every run without /q prints first.
inline const std::string kBanner =
    "TEMBRA  Version 5.0 \n"
    "Firmware configuration capture and update for desktop PCs \n";
// The last line of a run that completed.
inline const std::string kSuccess = "CMOS processing successfully completed...\n\n";

}  // namespace testkit
