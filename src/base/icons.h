// The program's icons (icons/), built into the program. GTK-free.
#pragma once

#include <string>
#include <string_view>

namespace quillo::icons {

// The file's bytes for a path like "/32x32.png"; empty when there is none.
std::string find(std::string_view path);

}  // namespace quillo::icons
