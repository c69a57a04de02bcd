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

// Where the web view draws without compositing, the program's own process
// draws nothing with GL, yet WebKit opens an EGL display when the web context
// is made, which maps Mesa's software driver and LLVM into this process (about
// 80 ms of a start and 20 MiB). libglvnd reads its list of EGL drivers once, at
// the first EGL call: this makes that call with the list pointing nowhere, then
// puts the environment back, so this process has no EGL driver and the web
// process, started later, finds Mesa's as before. An EGL driver list given in
// the environment is left alone. Call it before any other thread starts: it
// sets and unsets an environment variable.
void keepEglOutOfThisProcess();

}  // namespace quillo::app
