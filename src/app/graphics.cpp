#include "app/graphics.h"

#include <string_view>
#include <system_error>

namespace quillo::app {

bool softwareGraphicsOnly(const char* alwaysSoftware, const std::filesystem::path& dev) {
  if (alwaysSoftware != nullptr && *alwaysSoftware != '\0' && std::string_view(alwaysSoftware) != "0") return true;
  std::error_code error;
  if (std::filesystem::exists(dev / "nvidiactl", error)) return false;
  for (std::filesystem::directory_iterator it(dev / "dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace quillo::app
