#include "trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quillo::rtc {

bool tracing() {
  static const bool on = std::getenv("QUILLO_TRACE") != nullptr;
  return on;
}

void traceMark(std::uint32_t connection, std::string_view what, std::string_view detail) {
  if (!tracing()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(now).count();
  std::fprintf(stderr, "rtc %u %.*s%s%.*s at %.1f\n", connection, static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : " ", static_cast<int>(detail.size()), detail.data(), ms);
}

}  // namespace quillo::rtc
