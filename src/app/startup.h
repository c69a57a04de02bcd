// The program's start-up sequence, in one place.
#pragma once

#include <string>
#include <vector>

namespace quillo::app {

// Runs the program with its command line (without the program name) and
// returns the process status. Throws on a failure that must stop the program.
int run(const std::vector<std::string>& args);

}  // namespace quillo::app
