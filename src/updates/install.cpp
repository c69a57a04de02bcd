#include "updates/install.h"

#include "updates/fetch.h"

#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quillo::updates {

namespace {

constexpr const char* kStagingPrefix = ".staging-";

bool isMarked(const fs::path& root) {
  std::ifstream in(root / "installation");
  std::string kind;
  return in && std::getline(in, kind) && kind == "per-user";
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::optional<fs::path> perUserRoot(const fs::path& executable) {
  // <root>/versions/<version>/bin/quillo
  const fs::path bin = executable.parent_path();
  const fs::path versionDir = bin.parent_path();
  const fs::path versions = versionDir.parent_path();
  const fs::path root = versions.parent_path();
  if (executable.filename() != "quillo" || bin.filename() != "bin" || versions.filename() != "versions")
    return std::nullopt;
  if (root.empty() || !isMarked(root)) return std::nullopt;
  if (::access(root.c_str(), W_OK) != 0) return std::nullopt;
  return root;
}

fs::path currentProgram(const fs::path& root) { return root / "current" / "bin" / "quillo"; }

fs::path makeStaging(const fs::path& root) {
  // Leftovers of an interrupted attempt go first.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec))
    if (entry.path().filename().string().starts_with(kStagingPrefix)) removeQuietly(entry.path());
  std::string pattern = (root / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!g_mkdtemp(pattern.data())) throw UpdateError("the update cannot be unpacked: no room for it");
  return pattern;
}

void installPackage(const fs::path& root, const fs::path& archive, const std::string& version) {
  const fs::path staging = archive.parent_path();
  const fs::path unpacked = staging / "unpacked";
  std::error_code ec;
  fs::create_directory(unpacked, ec);
  if (ec) throw UpdateError("the update cannot be unpacked: " + ec.message());

  // The archive is verified by now; tar unpacks it without changing owners.
  const gchar* argv[] = {"tar", "--no-same-owner", "-xzf", archive.c_str(), "-C", unpacked.c_str(), nullptr};
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(
          nullptr, const_cast<gchar**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, nullptr, nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    g_clear_error(&error);
    throw UpdateError("the update cannot be unpacked");
  }
  const fs::path tree = unpacked / ("quillo-" + version);
  const fs::path program = tree / "bin" / "quillo";
  if (!fs::is_regular_file(fs::symlink_status(program, ec)) || ::access(program.c_str(), X_OK) != 0)
    throw UpdateError("the update does not hold the program");

  const fs::path versions = root / "versions";
  const fs::path target = versions / version;
  fs::create_directories(versions, ec);
  // A folder of this version from an earlier attempt that never became current.
  if (fs::read_symlink(root / "current", ec) != fs::path("versions") / version) removeQuietly(target);
  fs::rename(tree, target, ec);
  if (ec) throw UpdateError("the update cannot be installed: " + ec.message());

  // Switch in one step: a new link renamed over the old one.
  const fs::path link = root / ".current.new";
  fs::remove(link, ec);
  fs::create_directory_symlink(fs::path("versions") / version, link, ec);
  if (!ec) fs::rename(link, root / "current", ec);
  if (ec) {
    fs::remove(link, ec);
    removeQuietly(target);
    throw UpdateError("the update cannot be installed: " + ec.message());
  }

  removeQuietly(staging);
  for (const auto& entry : fs::directory_iterator(versions, ec))
    if (entry.path().filename() != version) removeQuietly(entry.path());
}

}  // namespace quillo::updates
