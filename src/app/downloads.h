// Where a file the page saves lands on disk: the user's download folder, under
// the name the page suggested made safe for a file system, never overwriting
// an existing file ("name (1).ext", "name (2).ext", … instead).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::app {

// A single file name from a suggested one: no folder part, no control
// characters, no leading dots or spaces (no hidden files), at most 255 bytes
// without splitting a UTF-8 character; "download" when nothing is left.
std::string downloadFileName(std::string_view suggested);

// The folder downloads go to: the desktop's download folder when it is set
// and is not the home folder itself, else "Downloads" in the home folder.
// Nothing when neither is known.
std::optional<std::filesystem::path> downloadFolder(const char* specialDir, const char* home);

// The n-th alternative of a name: n = 0 is the name, n > 0 adds " (n)" before
// the extension ("photo.jpg" → "photo (2).jpg"; ".bashrc"-like names and names
// without a point get it at the end).
std::string numberedName(std::string_view name, int n);

// Creates a new empty file for `suggested` in `folder` (creating the folder if
// needed) under the first free numbered name, atomically, so that no existing
// file and no other download at the same time is ever overwritten. Answers
// its path, or nothing when no name could be reserved.
std::optional<std::filesystem::path> reserveDownload(const std::filesystem::path& folder, std::string_view suggested);

}  // namespace quillo::app
