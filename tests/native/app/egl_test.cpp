// The program's own process without an EGL driver (where the web view draws
// without compositing): its own binary, since libglvnd reads its driver list
// once per process.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/graphics.h"

namespace {

constexpr const char* kDriverList = "__EGL_VENDOR_LIBRARY_FILENAMES";

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(EglOutOfThisProcess, NoDriverIsLoadedAndTheEnvironmentIsAsItWas) {
  // A driver list given in the environment stands, and EGL is not touched.
  setenv(kDriverList, "/nonexistent/vendor.json", 1);
  quillo::app::keepEglOutOfThisProcess();
  EXPECT_STREQ(std::getenv(kDriverList), "/nonexistent/vendor.json");
  unsetenv(kDriverList);

  quillo::app::keepEglOutOfThisProcess();
  EXPECT_EQ(std::getenv(kDriverList), nullptr);
  // Asking for a display loads every driver libglvnd knows of (Mesa's
  // libEGL_mesa here): none now.
  EXPECT_EQ(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
  EXPECT_FALSE(mapped("libEGL_mesa")) << "an EGL driver was loaded";
}
