#include "app/graphics.h"

#include <cctype>
#include <string>
#include <system_error>

namespace quillo::app {

bool softwareGraphicsOnly(const char* alwaysSoftware, const std::filesystem::path& dev) {
  // Read as Mesa reads it: 1, true, y or yes in any case.
  if (alwaysSoftware != nullptr) {
    std::string value(alwaysSoftware);
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "1" || value == "true" || value == "y" || value == "yes") return true;
  }
  std::error_code error;
  if (std::filesystem::exists(dev / "nvidiactl", error)) return false;
  for (std::filesystem::directory_iterator it(dev / "dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace quillo::app
