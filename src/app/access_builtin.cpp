// The access list built into the program from capabilities/.
#include "app/shell_core.h"
#include "base/assets.h"
#include "base/embedded-file.h"

namespace quillo::capabilities::generated {
extern const quillo::embedded::EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace quillo::capabilities::generated

namespace quillo::shell {

// The lambda runs only on the first call and C++ makes that initialisation thread-safe; if load()
// throws, the exception reaches the caller and the static stays uninitialised, so the next call
// tries again.
const AccessList& AccessList::builtIn() {
  static const AccessList list = [] {
    namespace gen = quillo::capabilities::generated;
    std::vector<std::string> permissionFiles;
    std::string capability;
    for (std::size_t i = 0; i < gen::kFileCount; ++i) {
      const auto& f = gen::kFiles[i];
      const std::string_view path = f.path;
      std::string text = assets::decompress({f.data, f.compressedSize}, f.size);
      // Permission files are gathered in table order, and a later /desktop.json replaces an
      // earlier one; without one, load() gets no capability object and throws.
      if (path.starts_with("/permissions/"))
        permissionFiles.push_back(std::move(text));
      else if (path == "/desktop.json")
        capability = std::move(text);
    }
    return AccessList::load(permissionFiles, capability);
  }();
  return list;
}

}  // namespace quillo::shell
