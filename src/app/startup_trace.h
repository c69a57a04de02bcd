// Start-up milestones in the trace: with QUILLO_TRACE set, each milestone is
// printed as "startup <what> at <ms> ms", counted from the moment the kernel
// started the process (so the time spent loading libraries before main()
// counts too). The start-up benchmark reads these lines.
#pragma once

#include <string_view>

namespace quillo::app {

// Milliseconds since the process started (whole hundredths of a second for
// the start itself, as the kernel records it).
double msSinceProcessStart();

// Prints the milestone when tracing; nothing otherwise.
void startupMark(std::string_view what);

}  // namespace quillo::app
