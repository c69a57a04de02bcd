#include "links/scheme.h"

#include "base/atomic_file.h"
#include "base/xdg_dirs.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillo::links {

std::optional<std::filesystem::path> userApplicationsFolder() {
  if (auto data = xdg::dataHome()) return *data / "applications";
  return std::nullopt;
}

namespace {

std::string quoteExec(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+'))
      plain = false;
  if (plain) return arg;
  std::string q = "\"";
  for (char c : arg) {
    if (c == '\\') {
      q += "\\\\\\\\";
      continue;
    }
    if (c == '%') {
      q += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    q += c;
  }
  return q + "\"";
}

// Runs a tool found on PATH with its output discarded; waits for it on a
// detached thread so no zombie is left. Nothing happens if it is missing.
void runQuietly(std::vector<std::string> argv) {
  std::thread([argv = std::move(argv)] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    posix_spawn_file_actions_destroy(&actions);
  }).detach();
}

}  // namespace

std::string handlerEntryText(const std::string& name, const std::filesystem::path& executable) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + name + "\n";
  text += "Comment=Peer-to-peer end-to-end encrypted chat\n";
  text += "Exec=" + quoteExec(executable.string()) + " %u\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "MimeType=x-scheme-handler/quillo;\n";
  return text;
}

bool registerScheme(const std::filesystem::path& folder, const std::string& appId, const std::string& name,
                    const std::filesystem::path& executable, bool runTools) {
  // A name of its own: the launcher that a package or the per-user installer
  // puts under "<app id>.desktop" must stay visible in the menu, and a hidden
  // entry of the same name in the user's folder would shadow it.
  const std::string entryName = schemeEntryName(appId);
  const auto path = folder / entryName;
  const std::string text = handlerEntryText(name, executable);
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream current;
      current << in.rdbuf();
      if (current.str() == text) return true;  // already ours, nothing to tell the desktop
    }
  }
  if (files::writeAtomically(path, text)) return false;
  if (runTools) {
    runQuietly({"update-desktop-database", folder.string()});
    runQuietly({"xdg-mime", "default", entryName, "x-scheme-handler/quillo"});
  }
  return true;
}

}  // namespace quillo::links
