// The web site's files: the front end (built in, or a folder) and the
// downloads folder. Request paths are checked here so that none can leave its
// folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::server {

// The path of a request target as a relative file path ("js/main.js"; "" for
// the root): the query and fragment are dropped and percent escapes decoded.
// nullopt for anything that could leave a folder or name a hidden file: "..",
// ".", segments beginning with a dot (except ".well-known"), backslashes, NUL
// and control bytes, bad escapes, or a target that does not begin with "/".
std::optional<std::string> relativeRequestPath(std::string_view target);

// The regular file at `relative` inside `root`, after following links, when it
// is still inside `root`; nullopt otherwise.
std::optional<std::filesystem::path> fileInside(const std::filesystem::path& root, const std::string& relative);

// The Content-Type for a file name, by its extension.
std::string contentTypeFor(std::string_view path);

// The content security policy for pages of the web site: scripts, styles and
// everything else from the site's own origin; connections to it and to its
// WebSocket origin (`socketOrigin`, e.g. "wss://quillo.chat"; empty for none).
std::string sitePolicy(const std::string& socketOrigin);

// One file to answer with: either bytes in memory (possibly Brotli) or a file.
struct SiteFile {
  std::string contentType;
  std::string body;                           // when `file` is empty
  std::optional<std::filesystem::path> file;  // streamed from disk
  bool brotli = false;                        // `body` is Brotli-compressed
  bool html = false;
};

class SiteFiles {
 public:
  // `webRoot` empty: the built-in front end (when this build has it).
  SiteFiles(std::optional<std::filesystem::path> webRoot, std::optional<std::filesystem::path> downloads);

  // The site file for a request target, or nullopt (404). `acceptsBrotli`:
  // built-in files are then given as they are stored, compressed.
  std::optional<SiteFile> site(std::string_view target, bool acceptsBrotli) const;
  // A file of the downloads folder for a target under "/downloads/".
  std::optional<SiteFile> download(std::string_view target) const;

  bool embedded() const { return !webRoot_; }
  static bool hasEmbeddedFiles();

 private:
  std::optional<SiteFile> embeddedFile(const std::string& relative, bool acceptsBrotli) const;
  std::optional<std::filesystem::path> webRoot_;
  std::optional<std::filesystem::path> downloads_;
};

}  // namespace quillo::server
