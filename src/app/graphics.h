// Whether the web view can draw with a graphics processor at all. Where it
// cannot, WebKit composites the page's layers with Mesa's software GL
// (llvmpipe), which costs several times the work of painting the page
// without compositing; the web view is then told to draw without it.
#pragma once

#include <filesystem>

namespace quillo::app {

// True only where no GPU can be used: no DRM render node under `dev`/dri and
// no NVIDIA control device (the proprietary driver's own), or
// `alwaysSoftware` (LIBGL_ALWAYS_SOFTWARE) true as Mesa reads it (1, true, y, yes).
// It looks at a few directory entries: no GL is loaded to find out.
bool softwareGraphicsOnly(const char* alwaysSoftware, const std::filesystem::path& dev = "/dev");

}  // namespace quillo::app
