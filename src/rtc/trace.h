// Connection milestones in the trace: with QUILLO_TRACE set, each is printed
// to stderr as "rtc <connection> <what> at <ms>", the time in milliseconds
// since the Unix epoch (as the page's Date.now() counts), so the lines of two
// programs on one machine and a page's own timestamps fall on one time line.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillo::rtc {

bool tracing();
// Prints the milestone when tracing; nothing otherwise.
void traceMark(std::uint32_t connection, std::string_view what, std::string_view detail = {});

}  // namespace quillo::rtc
