#include "app/graphics.h"

#include <EGL/egl.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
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

void keepEglOutOfThisProcess() {
  constexpr const char* kDriverList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (std::getenv(kDriverList) != nullptr) return;
  // libEGL comes with WebKit; only where it is already mapped.
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(EGLDisplay, EGLint);
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
    setenv(kDriverList, "/dev/null", 1);
    query(EGL_NO_DISPLAY, EGL_EXTENSIONS);  // reads the list
    unsetenv(kDriverList);
  }
  dlclose(egl);
}

}  // namespace quillo::app
