// SPDX-License-Identifier: GPL-2.0-or-later
// The trace of a machine's last run, one readable line per event.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace tool {

struct TraceLine {
  // Both names are the describer's own constants.
  std::string_view kind;     // int15, int21, int, smi, port_in, port_out, reset, key, write, unknown
  std::string_view service;  // what was asked for: "read CMOS byte", "security change request", ...
  std::string text;          // the whole line, without its number
};

// Never shows a password: CMOS bytes B8h-BEh read or written appear as "**".
TraceLine describe_event(const Json& event);
// The same from the event as the machine file's reader hands it over.
TraceLine describe_event(const firmware::sim::TraceEvent& event);

}  // namespace tool
