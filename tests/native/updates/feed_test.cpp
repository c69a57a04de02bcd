#include "updates/feed.h"
#include "updates/fetch.h"
#include "updates/install.h"

#include "fixtures.h"

namespace {

using namespace quillo::updates;
using namespace quillo::updates::testing;

TEST(Versions, ParseAndOrder) {
  EXPECT_EQ(parseVersion("4.3.1"), (Version{4, 3, 1}));
  EXPECT_EQ(parseVersion("0.10.0"), (Version{0, 10, 0}));
  for (const char* bad : {"", "4", "4.3", "4.3.1.0", "4.3.x", "4..1", " 4.3.1", "4.3.1 ", "-1.0.0", "+1.0.0",
                          "1.0.0-rc1", "1234567890.0.0"})
    EXPECT_FALSE(parseVersion(bad)) << bad;
  EXPECT_LT(*parseVersion("0.9.0"), *parseVersion("0.10.0"));
  EXPECT_LT(*parseVersion("1.2.3"), *parseVersion("1.3.0"));
}

TEST(Feed, ReadsTheRunningSystemsDownloadWithAddressesResolved) {
  const std::string feed = R"({"version":"1.4.0","notes":"Faster start.","published":"2026-01-01",
    "downloads":{"linux-x86_64":{"url":"quillo-1.4.0.tar.gz","size":1234,"sha256":"ab",
                                 "signature":"https://cdn.example/q.minisig"},
                 "other":{"url":"x"}}})";
  const auto u = parseFeed(feed, "linux-x86_64", "https://quillo.chat/downloads/update.json");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version, "1.4.0");
  EXPECT_EQ(u->notes, "Faster start.");
  EXPECT_EQ(u->url, "https://quillo.chat/downloads/quillo-1.4.0.tar.gz");
  EXPECT_EQ(u->size, 1234u);
  EXPECT_EQ(u->signatureUrl, "https://cdn.example/q.minisig");
  const auto noNotes =
      parseFeed(R"({"version":"1.4.0","notes":null,"downloads":{"s":{"url":"a","size":1,"signature":"b"}}})", "s",
                "https://x.example/d/update.json");
  ASSERT_TRUE(noNotes);
  EXPECT_FALSE(noNotes->notes);
}

TEST(Feed, MalformedFeedsAreRefused) {
  const std::string base = "https://quillo.chat/downloads/update.json";
  const std::vector<std::string> bad = {
      "",
      "<html>not json</html>",
      "[]",
      R"({"version":"1.4","downloads":{"s":{"url":"a","size":1,"signature":"b"}}})",
      R"({"version":140,"downloads":{"s":{"url":"a","size":1,"signature":"b"}}})",
      R"({"version":"1.4.0","notes":5,"downloads":{"s":{"url":"a","size":1,"signature":"b"}}})",
      R"({"version":"1.4.0"})",
      R"({"version":"1.4.0","downloads":{"other":{"url":"a","size":1,"signature":"b"}}})",
      R"({"version":"1.4.0","downloads":{"s":{"size":1,"signature":"b"}}})",
      R"({"version":"1.4.0","downloads":{"s":{"url":"a","size":0,"signature":"b"}}})",
      R"({"version":"1.4.0","downloads":{"s":{"url":"a","size":-5,"signature":"b"}}})",
      R"({"version":"1.4.0","downloads":{"s":{"url":"a","size":1.5,"signature":"b"}}})",
      R"({"version":"1.4.0","downloads":{"s":{"url":"a","size":999999999999,"signature":"b"}}})",
      R"({"version":"1.4.0","downloads":{"s":{"url":"a","size":1}}})",
      R"({"version":"1.4.0","downloads":{"s":{"url":"","size":1,"signature":"b"}}})",
  };
  for (const auto& f : bad) EXPECT_FALSE(parseFeed(f, "s", base)) << f;
}

TEST(Feed, OnlyHttpsOrTheLocalServiceItself) {
  EXPECT_TRUE(allowedAddress("https://cdn.example/p.tar.gz", "https://quillo.chat"));
  EXPECT_FALSE(allowedAddress("http://quillo.chat/downloads/p.tar.gz", "https://quillo.chat"));
  EXPECT_TRUE(allowedAddress("http://localhost:3000/downloads/p.tar.gz", "http://localhost:3000"));
  EXPECT_FALSE(allowedAddress("http://localhost:3001/downloads/p.tar.gz", "http://localhost:3000"));
  EXPECT_FALSE(allowedAddress("http://evil.example/p.tar.gz", "http://localhost:3000"));
  EXPECT_FALSE(allowedAddress("file:///etc/passwd", "http://localhost:3000"));
  EXPECT_FALSE(allowedAddress("not an address", "https://quillo.chat"));
}

TEST(Installation, OnlyAMarkedWritablePerUserLayoutUpdatesItself) {
  TempDir dir;
  const auto program = makeInstallation(dir.path / "lib" / "quillo", "1.0.0");
  EXPECT_EQ(perUserRoot(program), dir.path / "lib" / "quillo");
  // Where a package manager puts it, and a build folder.
  EXPECT_FALSE(perUserRoot("/usr/bin/quillo"));
  EXPECT_FALSE(perUserRoot(dir.path / "build" / "bin" / "quillo"));
  // The same layout without the installer's mark.
  writeFile(dir.path / "other" / "versions" / "1.0.0" / "bin" / "quillo", "");
  EXPECT_FALSE(perUserRoot(dir.path / "other" / "versions" / "1.0.0" / "bin" / "quillo"));
  writeFile(dir.path / "other" / "installation", "system\n");
  EXPECT_FALSE(perUserRoot(dir.path / "other" / "versions" / "1.0.0" / "bin" / "quillo"));
}

TEST(Installation, InstallSwitchesCurrentAndRemovesTheOldVersion) {
  TempDir dir;
  const fs::path root = dir.path / "quillo";
  makeInstallation(root, "1.0.0");
  const auto staging = makeStaging(root);
  fs::copy_file(makePackage(dir.path, "1.1.0"), staging / "package.tar.gz");
  installPackage(root, staging / "package.tar.gz", "1.1.0");
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "1.1.0");
  EXPECT_EQ(readFile(currentProgram(root)), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_FALSE(fs::exists(root / "versions" / "1.0.0"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(perUserRoot(fs::canonical(currentProgram(root))));
}

TEST(Installation, APackageWithoutTheProgramChangesNothing) {
  TempDir dir;
  const fs::path root = dir.path / "quillo";
  makeInstallation(root, "1.0.0");
  const auto cases = std::vector<std::pair<std::string, fs::path>>{
      {"no program", makePackage(dir.path, "1.1.0", false)},
      {"other version inside", makePackage(dir.path, "1.2.0")},
  };
  for (const auto& [name, archive] : cases) {
    const auto staging = makeStaging(root);
    fs::copy_file(archive, staging / "package.tar.gz");
    EXPECT_THROW(installPackage(root, staging / "package.tar.gz", "1.1.0"), UpdateError) << name;
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "1.0.0") << name;
    EXPECT_TRUE(fs::exists(root / "versions" / "1.0.0" / "bin" / "quillo")) << name;
  }
  // Not a gzip tar at all.
  const auto staging = makeStaging(root);
  writeFile(staging / "package.tar.gz", "garbage");
  EXPECT_THROW(installPackage(root, staging / "package.tar.gz", "1.1.0"), UpdateError);
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "1.0.0");
}

}  // namespace
