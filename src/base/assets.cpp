/*
 * Indexes the files embedded at build time and serves their contents. table() copies the generated
 * array once into Asset records, each typed by contentTypeFor() and sorted by path, so find() can
 * binary-search it; all() exposes the same vector. decompress() unpacks a Brotli stream into a
 * buffer of the recorded size and rejects any other outcome.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/embedded-file.h"

namespace quillo::assets::generated {
extern const quillo::embedded::EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace quillo::assets::generated

namespace quillo::assets {
namespace {

const std::vector<Asset>& table() {
  // A function-local static is built on first use, and C++ runs its initialisation once even with
  // concurrent callers. The paths stay views into the generated data.
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    out.reserve(generated::kFileCount);
    for (std::size_t i = 0; i < generated::kFileCount; ++i) {
      const auto& f = generated::kFiles[i];
      out.push_back(Asset{f.path, contentTypeFor(f.path), {f.data, f.compressedSize}, f.size});
    }
    std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return out;
  }();
  return assets;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const Asset* find(std::string_view path) {
  const auto& assets = table();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the key, which is the asset only if it is
  // equal. For example, "/js" landing on "/js/main.js" returns nullptr.
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const Asset> all() { return table(); }

std::string decompress(std::span<const std::uint8_t> compressed, std::size_t size) {
  std::string out(size, '\0');
  // Going in, this is the buffer's capacity; coming out, it is the number of bytes actually
  // decoded, which is checked against size below.
  std::size_t decoded = size;
  // An empty file still has a (one byte) Brotli stream, so an empty input is corrupt.
  if (compressed.empty()) throw std::runtime_error("corrupt embedded file");
  const auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that decodes to more than size does not fit the buffer and does not succeed; one that
  // decodes to less fails the size check.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) {
    throw std::runtime_error("corrupt embedded file");
  }
  return out;
}

std::string decompress(const Asset& asset) { return decompress(asset.compressed, asset.size); }

std::string_view contentTypeFor(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"webm", "audio/webm"},
      {"xml", "application/xml"},
  }};
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at position 0 is a dot-file such as ".htaccess", which counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // The match ignores case: "/img/Logo.PNG" gives ext "png", so "image/png". Only the last segment
  // is looked at, so "/a.b/readme" has no extension.
  const std::string ext = lowerAscii(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace quillo::assets
