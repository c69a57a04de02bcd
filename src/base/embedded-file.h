// One file compressed into the program at build time (see embed_tool.cpp).
#pragma once

#include <cstddef>

namespace quillo::embedded {

struct EmbeddedFile {
  const char* path;           // absolute, e.g. "/js/main.js"
  const unsigned char* data;  // Brotli stream
  std::size_t compressedSize;
  std::size_t size;  // decompressed size
};

}  // namespace quillo::embedded
