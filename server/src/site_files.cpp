/*
 * Turns request targets into files to serve, either from built-in assets or from a web root and a
 * downloads folder on disk. relativeRequestPath does the textual checks, then fileInside confirms
 * on disk, after links, that the file stays under its folder. contentTypeFor and sitePolicy supply
 * the headers.
 */
#include "site_files.h"

#include <algorithm>
#include <system_error>
#include <vector>

#ifdef QUILLO_SERVER_EMBEDDED_ASSETS
#include "base/assets.h"
#endif

namespace quillo::server {

namespace fs = std::filesystem;

namespace {

// Yields 0 to 15 for a hex digit in either case, -1 otherwise.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> relativeRequestPath(std::string_view target) {
  const auto cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  if (target.empty() || target.front() != '/') return std::nullopt;

  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // An escape needs two more characters: "/a%4" is refused, while "%41" as the last three
      // characters decodes to "A".
      if (i + 2 >= target.size()) return std::nullopt;
      const int hi = hexValue(target[i + 1]);
      const int lo = hexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so "%00" and "%5C" are refused too; a decoded "%2F" becomes a real
    // slash and splits segments below.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    decoded.push_back(c);
  }

  std::string out;
  std::size_t start = 1;
  // Rebuilds the path from its non-empty segments, so repeated slashes collapse: "/js//main.js/"
  // gives "js/main.js/", and "/" gives "" since its only segment is empty.
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (!segment.empty()) {
      // This also refuses "." and "..", so no segment can climb out.
      if (segment.front() == '.' && segment != ".well-known") return std::nullopt;
      if (!out.empty()) out.push_back('/');
      out.append(segment);
    }
    start = end + 1;
  }
  // A target ending in "/" names a folder: keep the slash for its index.
  if (!out.empty() && decoded.back() == '/') out.push_back('/');
  return out;
}

std::optional<fs::path> fileInside(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  // Both the root and the target are resolved through links, so the comparison below is between
  // real paths.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical fails when the path does not exist, so a missing file ends as nullopt.
  const fs::path real = fs::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  // real must begin with every component of base: a link under /srv/web resolving to /etc/x
  // differs at the second component and is refused.
  const auto [rootEnd, _] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (rootEnd != base.end()) return std::nullopt;
  // Folders, including the root itself, are refused here.
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

std::string contentTypeFor(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".sig", "application/octet-stream"},
  };
  // The first matching suffix wins and matching is case-sensitive, so "LOGO.PNG" falls through to
  // application/octet-stream.
  for (const auto& k : kinds) {
    if (endsWith(path, k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

std::string sitePolicy(const std::string& socketOrigin) {
  std::string connect = "'self'";
  if (!socketOrigin.empty()) connect += " " + socketOrigin;
  connect += " blob:";  // the page reading back files it made itself
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' blob:; font-src 'self'; worker-src 'self' blob:; connect-src " +
         connect + "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

SiteFiles::SiteFiles(std::optional<fs::path> webRoot, std::optional<fs::path> downloads)
    : webRoot_(std::move(webRoot)), downloads_(std::move(downloads)) {}

bool SiteFiles::hasEmbeddedFiles() {
#ifdef QUILLO_SERVER_EMBEDDED_ASSETS
  return true;
#else
  return false;
#endif
}

std::optional<SiteFile> SiteFiles::embeddedFile(const std::string& relative, bool acceptsBrotli) const {
#ifdef QUILLO_SERVER_EMBEDDED_ASSETS
  const quillo::assets::Asset* asset = quillo::assets::find("/" + relative);
  if (!asset) return std::nullopt;
  SiteFile f;
  f.contentType = std::string(asset->contentType);
  f.html = endsWith(relative, ".html");
  // Compressed bytes are sent as stored and flagged; otherwise they are decompressed into body on
  // each request.
  if (acceptsBrotli) {
    f.body.assign(reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size());
    f.brotli = true;
  } else {
    f.body = quillo::assets::decompress(*asset);
  }
  return f;
#else
  (void)relative;
  (void)acceptsBrotli;
  return std::nullopt;
#endif
}

std::optional<SiteFile> SiteFiles::site(std::string_view target, bool acceptsBrotli) const {
  auto relative = relativeRequestPath(target);
  if (!relative) return std::nullopt;
  // The root and any folder target are served by their index.html.
  if (relative->empty() || relative->back() == '/') relative->append("index.html");

  std::vector<std::string> candidates{*relative};
  // Pages of the site answer without their extension too ("/about").
  const auto lastSlash = relative->rfind('/');
  const std::string_view name =
      lastSlash == std::string::npos ? std::string_view(*relative) : std::string_view(*relative).substr(lastSlash + 1);
  // "/about" tries "about" then "about.html"; "/docs/" became "docs/index.html", whose name has a
  // dot, so it gets one candidate.
  if (name.find('.') == std::string_view::npos) candidates.push_back(*relative + ".html");

  for (const auto& c : candidates) {
    // Without a web root, each candidate is looked up among the built-in assets only.
    if (!webRoot_) {
      if (auto f = embeddedFile(c, acceptsBrotli)) return f;
      continue;
    }
    if (auto path = fileInside(*webRoot_, c)) {
      SiteFile f;
      f.contentType = contentTypeFor(c);
      f.file = *path;
      f.html = endsWith(c, ".html");
      return f;
    }
  }
  return std::nullopt;
}

std::optional<SiteFile> SiteFiles::download(std::string_view target) const {
  if (!downloads_) return std::nullopt;
  auto relative = relativeRequestPath(target);
  // Only targets under "/downloads/" qualify; that prefix is stripped before the folder lookup.
  if (!relative || relative->rfind("downloads/", 0) != 0) return std::nullopt;
  const std::string inside = relative->substr(std::string("downloads/").size());
  // "/downloads/" itself names no file and is refused before the disk is touched.
  if (inside.empty()) return std::nullopt;
  auto path = fileInside(*downloads_, inside);
  if (!path) return std::nullopt;
  SiteFile f;
  f.contentType = contentTypeFor(inside);
  f.file = *path;
  return f;
}

}  // namespace quillo::server
