// The front end carried inside the program: every file under web/, Brotli
// compressed at build time and keyed by its absolute path ("/index.html",
// "/js/main.js"). GTK-free, so the rendezvous service can serve the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillo::assets {

struct Asset {
  std::string_view path;                     // absolute path, e.g. "/js/main.js"
  std::string_view contentType;              // by extension, see contentTypeFor
  std::span<const std::uint8_t> compressed;  // Brotli stream
  std::size_t size;                          // decompressed size in bytes
};

// The asset at an absolute path; nullptr when no such file is embedded. The
// lookup is exact: no normalisation, so "/../x" or "js/main.js" never match.
const Asset* find(std::string_view path);

// Every embedded asset, sorted by path.
std::span<const Asset> all();

// The asset's contents; throws std::runtime_error on corrupt data.
std::string decompress(const Asset& asset);

// Decompresses a Brotli stream whose decompressed size is known; throws
// std::runtime_error when the data is corrupt or has another size.
std::string decompress(std::span<const std::uint8_t> compressed, std::size_t size);

// The Content-Type header value for a path, by its extension (text types carry
// "; charset=utf-8"); "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view path);

}  // namespace quillo::assets
