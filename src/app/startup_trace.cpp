#include "app/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quillo::app {

namespace {

// The process's start in seconds since boot, from /proc/self/stat (field 22,
// counted in clock ticks); negative when it cannot be read.
double processStartSinceBoot() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3, so start time (field 22) is the 20th here.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) {
      const long ticks = sysconf(_SC_CLK_TCK);
      return ticks > 0 ? std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks) : -1;
    }
  }
  return -1;
}

}  // namespace

double msSinceProcessStart() {
  static const double start = processStartSinceBoot();
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  if (start < 0) return 0;
  return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - start) * 1000.0;
}

void startupMark(std::string_view what) {
  static const bool tracing = std::getenv("QUILLO_TRACE") != nullptr;
  if (!tracing) return;
  std::fprintf(stderr, "startup %.*s at %.0f ms\n", static_cast<int>(what.size()), what.data(), msSinceProcessStart());
}

}  // namespace quillo::app
