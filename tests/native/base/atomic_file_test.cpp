// Replacing a file all at once.
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quillo::files::writeAtomically;

namespace {

fs::path freshDir(const char* name) {
  const auto dir = fs::temp_directory_path() / ("quillo-atomic-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  return dir;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// writeAtomically returns nullopt on success, makes the missing folders a and b, replaces the
// content with larger and with empty text, and leaves no .tmp file beside the target.
TEST(AtomicFile, WritesAndReplacesCreatingTheFolder) {
  const auto file = freshDir("write") / "a" / "b" / "state.json";
  EXPECT_EQ(writeAtomically(file, "first"), std::nullopt);
  EXPECT_EQ(read(file), "first");
  EXPECT_EQ(writeAtomically(file, std::string(100000, 'x')), std::nullopt);
  EXPECT_EQ(read(file), std::string(100000, 'x'));
  EXPECT_EQ(writeAtomically(file, ""), std::nullopt);
  EXPECT_EQ(read(file), "");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(AtomicFile, FailureLeavesTheOldContentsAndNoTemporaryFile) {
  const auto dir = freshDir("fail");
  const auto file = dir / "settings.json";
  ASSERT_EQ(writeAtomically(file, "old"), std::nullopt);
  // A folder in the way of the file: the rename fails, the folder stays.
  const auto blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  // The target is a non-empty folder, so the final rename fails; the error text is not empty, the
  // folder survives and the temporary file is removed.
  const auto error = writeAtomically(blocked, "new");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
  // A folder that cannot be made: its parent is a file.
  EXPECT_TRUE(writeAtomically(file / "child.json", "x").has_value());
  // Neither failed write changed the file written before.
  EXPECT_EQ(read(file), "old");
}
