// The per-user installation that the program can replace by itself:
//
//   <root>/installation        marker written by the per-user installer ("per-user")
//   <root>/versions/<version>/  one unpacked package: bin/quillo, share/…
//   <root>/current              symbolic link to versions/<version>
//
// <root> is ~/.local/lib/quillo by default; ~/.local/bin/quillo links to
// <root>/current/bin/quillo. A copy anywhere else (installed by the system's
// package manager, or a build) is not one: the package manager or its owner
// updates it, and the program never offers an update there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillo::updates {

// The installation root when `executable` (the running program's resolved
// path) is <root>/versions/<version>/bin/quillo inside a marked per-user
// installation whose root is writable; nullopt otherwise.
std::optional<std::filesystem::path> perUserRoot(const std::filesystem::path& executable);

// The program that <root>/current names.
std::filesystem::path currentProgram(const std::filesystem::path& root);

// Unpacks the verified package `archive` (a gzip tar holding one folder,
// quillo-<version>/, with bin/quillo) beside the running version and, once it
// is complete, points <root>/current at it in one rename; then removes the
// other versions. Until the rename nothing the running copy uses changes.
// Throws UpdateError; a failed install leaves no trace but a staging folder
// that the next attempt removes.
void installPackage(const std::filesystem::path& root, const std::filesystem::path& archive,
                    const std::string& version);

// A fresh staging folder under <root> for downloads (same file system).
std::filesystem::path makeStaging(const std::filesystem::path& root);

}  // namespace quillo::updates
