/*
 * Checks the embedded web assets against the web folder on disk: the set of paths, each file's
 * size and decompressed bytes, its content type, exact lookup, and that decompress refuses corrupt
 * input. expectedPaths walks QUILLO_WEB_DIR itself, so the comparison does not depend on the
 * build's own file list. Dot files and dot folders are left out except .well-known, and the
 * embedded list must match that set exactly.
 */
#include "base/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using namespace quillo::assets;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files the build is meant to embed, found independently of the build.
std::set<std::string> expectedPaths() {
  std::set<std::string> out;
  const fs::path root = QUILLO_WEB_DIR;
  // rel is the path below the web folder with forward slashes, the form the asset table uses after
  // its leading slash.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    bool hidden = false;
    for (const auto& part : it->path().lexically_relative(root)) {
      const auto name = part.string();
      // Any component starting with '.' hides the entry unless it is exactly ".well-known".
      if (!name.empty() && name[0] == '.' && name != ".well-known") hidden = true;
    }
    if (hidden) {
      // disable_recursion_pending keeps the walk from entering a hidden folder at all.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Only regular files are expected; folders themselves are not assets.
    if (it->is_regular_file()) out.insert("/" + rel);
  }
  return out;
}

}  // namespace

TEST(Assets, EmbedsExactlyTheWebFolderByteForByte) {
  const auto expected = expectedPaths();
  ASSERT_TRUE(expected.contains("/index.html"));
  std::set<std::string> embedded;
  for (const auto& a : all()) embedded.insert(std::string(a.path));
  EXPECT_EQ(embedded, expected);
  for (const auto& path : expected) {
    const Asset* a = find(path);
    ASSERT_NE(a, nullptr) << path;
    const std::string original = readFile(fs::path(QUILLO_WEB_DIR) / path.substr(1));
    EXPECT_EQ(a->size, original.size()) << path;
    EXPECT_EQ(decompress(*a), original) << path;
    EXPECT_EQ(a->contentType, contentTypeFor(path));
  }
}

TEST(Assets, SecurityContactAndNoDotFiles) {
  EXPECT_NE(find("/.well-known/security.txt"), nullptr);
  EXPECT_EQ(find("/vendor/.keep"), nullptr);
  for (const auto& a : all()) {
    // Only paths under .well-known may contain "/.", and there it must be at index 0; elsewhere it
    // must not appear.
    EXPECT_EQ(a.path.find("/."), a.path.starts_with("/.well-known/") ? 0u : std::string_view::npos) << a.path;
  }
}

TEST(Assets, LookupIsExact) {
  ASSERT_NE(find("/index.html"), nullptr);
  // find does no normalizing: no added or trimmed slash, no case folding, no dot segments, no
  // query stripping.
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/./index.html", "/js/../index.html",
                           "//index.html", "/index.html?x=1", "/index.htm"}) {
    EXPECT_EQ(find(path), nullptr) << path;
  }
}

// The type comes from the last extension, matched without case (PHOTO.JPG); an extension on a
// folder name, an unknown one or a whole dot-file name gives application/octet-stream.
TEST(Assets, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/js/main.js", "text/javascript; charset=utf-8"},
      {"/vendor/qrcode.mjs", "text/javascript; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/icon-512.png", "image/png"},
      {"/PHOTO.JPG", "image/jpeg"},
      {"/.well-known/security.txt", "text/plain; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/noextension", "application/octet-stream"},
      {"/archive.tar.unknown", "application/octet-stream"},
      {"/dir.css/file", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(contentTypeFor(path), type) << path;
}

TEST(Assets, CorruptDataIsRefused) {
  const Asset* a = find("/index.html");
  ASSERT_NE(a, nullptr);
  // Truncated stream.
  EXPECT_THROW(decompress(a->compressed.first(a->compressed.size() / 2), a->size), std::runtime_error);
  // Wrong size claimed (too small and too large).
  EXPECT_THROW(decompress(a->compressed, a->size - 1), std::runtime_error);
  EXPECT_THROW(decompress(a->compressed, a->size + 1), std::runtime_error);
  // Garbage.
  const std::vector<std::uint8_t> junk(64, 0xff);
  EXPECT_THROW(decompress(junk, 100), std::runtime_error);
  // Empty input with a claimed size of 0 still throws.
  EXPECT_THROW(decompress(std::span<const std::uint8_t>{}, 0), std::runtime_error);
  // Flipped bytes inside a valid stream are caught by the decoder or the size check.
  std::vector<std::uint8_t> flipped(a->compressed.begin(), a->compressed.end());
  // Two bytes at one half and one third of the stream are changed.
  flipped[flipped.size() / 2] ^= 0x5a;
  flipped[flipped.size() / 3] ^= 0xa5;
  // The decoder may refuse the damaged stream or decode it; either way it must not give the
  // original content.
  try {
    EXPECT_NE(decompress(flipped, a->size), decompress(*a));
  } catch (const std::runtime_error&) {
    SUCCEED();
  }
}
