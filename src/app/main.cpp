// quillo: the desktop program.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/startup_trace.h"

int main(int argc, char** argv) {
  // Marked before anything else so startup timing begins at entry.
  quillo::app::startupMark("main");
  // Skips the program name; argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return quillo::app::run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Quillo: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error while running Quillo: unknown error\n");
  }
  // Reached only after an exception was reported.
  return 1;
}
