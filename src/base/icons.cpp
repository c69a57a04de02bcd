/*
 * Looks an icon up by exact path with a linear scan of the generated table, then decompresses it.
 * An icon with no bytes looks the same as a missing one.
 */
#include "base/icons.h"

#include "base/assets.h"
#include "base/embedded-file.h"

namespace quillo::icons::generated {
extern const quillo::embedded::EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace quillo::icons::generated

namespace quillo::icons {

std::string find(std::string_view path) {
  for (std::size_t i = 0; i < generated::kFileCount; ++i) {
    const auto& f = generated::kFiles[i];
    if (path == f.path) {
      return assets::decompress({f.data, f.compressedSize}, f.size);
    }
  }
  return {};
}

}  // namespace quillo::icons
