// Test helpers: a temporary folder, a minisign key pair made with the
// minisign tool at test time, signing, and a small tar.gz package.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillo::updates::testing {

namespace fs = std::filesystem;

inline bool runTool(std::vector<std::string> args, const fs::path& cwd = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(
      cwd.empty() ? nullptr : cwd.c_str(), argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, nullptr, &status, &error);
  g_clear_error(&error);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillo-updates-XXXXXX").string();
    path = g_mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A key pair without a password, made by the minisign tool.
struct KeyPair {
  fs::path publicFile, secretFile;
  std::string encoded;  // the public key file in Base64, as built into the program

  explicit KeyPair(const fs::path& dir, const std::string& name = "key") {
    publicFile = dir / (name + ".pub");
    secretFile = dir / (name + ".sec");
    if (!runTool({"minisign", "-G", "-W", "-p", publicFile.string(), "-s", secretFile.string()}))
      ADD_FAILURE() << "minisign could not make a key pair (is minisign installed?)";
    const std::string text = readFile(publicFile);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    encoded = b64;
    g_free(b64);
  }

  // Signs `file` into `file`.minisig with the trusted comment given.
  std::string sign(const fs::path& file, const std::string& trusted) const {
    const fs::path sig = file.string() + ".minisig";
    if (!runTool({"minisign", "-S", "-s", secretFile.string(), "-m", file.string(), "-t", trusted, "-x", sig.string()}))
      ADD_FAILURE() << "minisign could not sign " << file;
    return readFile(sig);
  }
};

// quillo-<version>.tar.gz holding quillo-<version>/bin/quillo (a script
// printing the version) and a share folder.
inline fs::path makePackage(const fs::path& dir, const std::string& version, bool withProgram = true) {
  const fs::path tree = dir / ("tree-" + version);
  const fs::path top = tree / ("quillo-" + version);
  writeFile(top / "share" / "applications" / "chat.quillo.Quillo.desktop", "[Desktop Entry]\n");
  if (withProgram) {
    writeFile(top / "bin" / "quillo", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(top / "bin" / "quillo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  const fs::path archive = dir / ("quillo-" + version + "-linux.tar.gz");
  if (!runTool({"tar", "-czf", archive.string(), "-C", tree.string(), "quillo-" + version}))
    ADD_FAILURE() << "tar failed";
  return archive;
}

// A per-user installation of `version` under `root`, as the installer lays it out.
inline fs::path makeInstallation(const fs::path& root, const std::string& version) {
  writeFile(root / "installation", "per-user\n");
  const fs::path program = root / "versions" / version / "bin" / "quillo";
  writeFile(program, "#!/bin/sh\necho " + version + "\n");
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
  return program;
}

}  // namespace quillo::updates::testing
