// libFuzzer target for the reading of a request's path on the web site: no
// target may crash it, and no path it gives can leave the site's folder or
// name a hidden file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "site_files.h"

namespace {

void check(bool ok, const char* what, std::string_view target) {
  if (!ok) {
    std::fprintf(stderr, "fuzz-site-paths: %s for target of %zu bytes\n", what, target.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto path = quillo::server::relativeRequestPath(target);
  if (!path) return 0;
  check(target.front() == '/', "accepted a target without a leading slash", target);
  check(path->empty() || path->front() != '/', "gave an absolute path", target);
  check(path->find("//") == std::string::npos, "gave an empty segment", target);
  check(path->find('\\') == std::string::npos, "gave a backslash", target);
  for (unsigned char c : *path) check(c >= 0x20 && c != 0x7f, "gave a control byte", target);
  std::size_t start = 0;
  while (start < path->size()) {
    std::size_t end = path->find('/', start);
    if (end == std::string::npos) end = path->size();
    const std::string_view segment(path->data() + start, end - start);
    check(segment.empty() || segment.front() != '.' || segment == ".well-known", "gave a dot segment", target);
    start = end + 1;
  }
  // Joined to a folder, the path stays inside it.
  const auto joined = (std::filesystem::path("/site") / *path).lexically_normal();
  const auto inside = joined.lexically_relative("/site");
  check(!inside.empty() && *inside.begin() != "..", "left the folder", target);
  return 0;
}
