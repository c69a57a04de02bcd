// Replacing a file's contents all at once: the new contents go to a temporary
// file beside it, reach the disk, and a rename makes them the file. A crash or
// a full disk leaves either the old contents or the new ones, never a torn file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::files {

// Writes `contents` to `path` (creating its folder); nothing on success,
// otherwise the system's text for what failed. The temporary file is removed
// on failure.
std::optional<std::string> writeAtomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace quillo::files
