/*
 * Chooses where a saved file lands. downloadFileName() cleans the suggested name, downloadFolder()
 * picks the folder, and reserveDownload() combines them, creating the file under successive
 * numberedName() alternatives until one does not exist yet. Names stay within 255 bytes, are cut
 * only at UTF-8 character starts, and keep a short extension whole.
 */
#include "app/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillo::app {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxAlternatives = 9999;

// Cuts `text` to at most `bytes` bytes at a UTF-8 character boundary.
std::string cutUtf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The position of the extension's point, or npos (none, or a leading point).
std::size_t extensionAt(std::string_view name) {
  const auto dot = name.rfind('.');
  // An extension of more than 15 bytes after the point is not treated as one, so such a name is
  // cut or numbered as a whole.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16) return std::string_view::npos;
  return dot;
}

// A folder's path without "." and ".." parts or a trailing separator.
std::filesystem::path normalFolder(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  // Drops the empty last part that a trailing separator leaves, so /home/a/ becomes /home/a and
  // the two spellings compare equal.
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::string downloadFileName(std::string_view suggested) {
  // Only the part after the last folder separator counts.
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(suggested.size());
  for (const char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '_' : c);
  }
  // Leading and trailing points and spaces are removed, so a name like "..." ends up empty and
  // becomes "download".
  const auto first = out.find_first_not_of(" .");
  out = first == std::string::npos ? std::string() : out.substr(first);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "download";
  if (out.size() > kMaxNameBytes) {
    const auto dot = extensionAt(out);
    const std::string extension = dot == std::string::npos ? std::string() : out.substr(dot);
    // The extension is kept whole, and only the part before it is cut to fit in the remaining
    // bytes.
    out = cutUtf8(out.substr(0, out.size() - extension.size()), kMaxNameBytes - extension.size()) + extension;
  }
  return out;
}

std::optional<std::filesystem::path> downloadFolder(const char* specialDir, const char* home) {
  namespace fs = std::filesystem;
  const bool haveHome = home && *home && fs::path(home).is_absolute();
  if (specialDir && *specialDir && fs::path(specialDir).is_absolute()) {
    const fs::path dir = normalFolder(specialDir);
    // xdg-user-dirs points an unset folder at the home folder itself.
    if (!haveHome || dir != normalFolder(home)) return dir;
  }
  if (haveHome) return fs::path(home) / "Downloads";
  return std::nullopt;
}

std::string numberedName(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  const std::string suffix = " (" + std::to_string(n) + ")";
  const auto dot = extensionAt(name);
  std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  const std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
  // Only the stem is shortened, so the suffix and extension always fit within 255 bytes.
  stem = cutUtf8(stem, kMaxNameBytes - suffix.size() - extension.size());
  return stem + suffix + extension;
}

std::optional<std::filesystem::path> reserveDownload(const std::filesystem::path& folder, std::string_view suggested) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string name = downloadFileName(suggested);
  for (int n = 0; n <= kMaxAlternatives; ++n) {
    const auto path = folder / numberedName(name, n);
    // O_EXCL makes the existence check and the creation one step, and O_NOFOLLOW refuses a
    // symbolic link at the final name. The empty file is closed at once and kept as the
    // reservation. Only EEXIST moves on to the next number; any other error, or 10000 taken names,
    // gives up.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillo::app
