/*
 * Tests the download helpers and the capture rule. These cover cleaning names into a single file
 * name, numbered alternatives to a name and choosing the download folder. They also check that
 * reserving a file never replaces an existing one, even under concurrent callers. Each filesystem
 * test works inside its own TempDir, made with mkdtemp and removed with everything in it when the
 * test ends.
 */
#include "app/downloads.h"
#include "app/capture_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace quillo::app;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the name must be a writable array rather than a
    // string literal.
    char name[] = "/tmp/quillo-downloads-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    // Removal errors are swallowed, so a failed cleanup never throws from a destructor.
    fs::remove_all(path, ec);
  }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DownloadName, KeepsOneSafeFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {"...", "download"},
      {"", "download"},
      {"  .hidden  ", "hidden"},
      {"ends with dots...", "ends with dots"},
      {"Voice message.webm", "Voice message.webm"},
  };
  // The cases show path parts dropped, control characters turned into "_", and leading or trailing
  // dots and spaces trimmed. A name left empty becomes "download".
  for (const auto& [in, out] : cases) EXPECT_EQ(downloadFileName(in), out) << in;
}

TEST(DownloadName, LongNamesKeepTheirExtensionAndWholeCharacters) {
  // 300 letters plus ".pdf" make 304 bytes; the result is cut to 255 with the extension kept at
  // the end.
  const std::string longName = std::string(300, 'a') + ".pdf";
  const auto cut = downloadFileName(longName);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
  // 200 two-byte characters: cut to a whole character, never half of one.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  const auto cutWide = downloadFileName(wide);
  // 200 two-byte characters make 400 bytes. Cutting at 255 would split a character, so 127 whole
  // characters, or 254 bytes, remain.
  EXPECT_EQ(cutWide.size(), 254u);
}

TEST(DownloadName, NumberedAlternatives) {
  EXPECT_EQ(numberedName("photo.jpg", 0), "photo.jpg");
  EXPECT_EQ(numberedName("photo.jpg", 2), "photo (2).jpg");
  // The number goes before the last extension only, and a leading dot does not start an extension,
  // as the ".profile" case shows.
  EXPECT_EQ(numberedName("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numberedName("README", 3), "README (3)");
  EXPECT_EQ(numberedName(".profile", 1), ".profile (1)");
  // Adding " (12)" to a 255-byte name still gives 255 bytes, so the base is shortened to make
  // room.
  EXPECT_EQ(numberedName(std::string(255, 'x'), 12).size(), 255u);
}

TEST(DownloadFolder, DesktopFolderElseDownloadsInHome) {
  EXPECT_EQ(downloadFolder("/home/u/Telechargements", "/home/u"), fs::path("/home/u/Telechargements"));
  EXPECT_EQ(downloadFolder(nullptr, "/home/u"), fs::path("/home/u/Downloads"));
  // A folder setting equal to home, or a relative path, counts as unset and falls back to
  // Downloads in home.
  EXPECT_EQ(downloadFolder("/home/u/", "/home/u"), fs::path("/home/u/Downloads")) << "unset folders point at home";
  EXPECT_EQ(downloadFolder("relative", "/home/u"), fs::path("/home/u/Downloads"));
  EXPECT_EQ(downloadFolder(nullptr, nullptr), std::nullopt);
}

TEST(DownloadReserve, NeverOverwritesAnExistingFile) {
  TempDir dir;
  const auto folder = dir.path / "Downloads";  // made on demand
  const auto first = reserveDownload(folder, "notes.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, folder / "notes.txt");
  std::ofstream(*first) << "mine";
  const auto second = reserveDownload(folder, "notes.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder / "notes (1).txt");
  EXPECT_EQ(readAll(*first), "mine");
  // The second reservation creates an empty file, and the existing one keeps its content.
  EXPECT_EQ(fs::file_size(*second), 0u);
  // A dangling link in the way is not followed.
  fs::create_symlink(dir.path / "elsewhere", folder / "link.txt");
  const auto third = reserveDownload(folder, "link.txt");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, folder / "link (1).txt");
  // The link's target is never created, so the reservation neither followed the link nor wrote
  // through it.
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

TEST(DownloadReserve, DownloadsAtTheSameTimeGetDifferentFiles) {
  TempDir dir;
  std::mutex lock;
  std::set<fs::path> got;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto p = reserveDownload(dir.path, "same.bin");
      std::lock_guard<std::mutex> g(lock);
      if (p) got.insert(*p);
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads racing for the same name must each get a distinct path.
  EXPECT_EQ(got.size(), 8u);
}

TEST(DownloadReserve, NoPlaceGivesNothing) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  EXPECT_EQ(reserveDownload(dir.path / "file", "a.txt"), std::nullopt) << "a file where the folder should be";
}

TEST(CapturePolicy, MicrophoneAloneOnly) {
  // Only the combination where the first flag is set alone allows capture; every other combination
  // is refused.
  EXPECT_TRUE(allowsCapture(true, false, false));
  EXPECT_FALSE(allowsCapture(true, true, false));
  EXPECT_FALSE(allowsCapture(false, true, false));
  EXPECT_FALSE(allowsCapture(false, false, true));
  EXPECT_FALSE(allowsCapture(true, false, true));
  EXPECT_FALSE(allowsCapture(false, false, false));
}
