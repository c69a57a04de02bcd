#include "settings/autostart.h"

#include "base/atomic_file.h"
#include "base/xdg_dirs.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace quillo::settings {

Autostart::Autostart(std::filesystem::path entryPath, std::string name, std::filesystem::path executable)
    : entryPath_(std::move(entryPath)), name_(std::move(name)), executable_(std::move(executable)) {}

std::optional<std::filesystem::path> Autostart::defaultEntryPath(const std::string& name) {
  auto config = xdg::configHome();
  if (!config) return std::nullopt;
  return *config / "autostart" / (name + ".desktop");
}

std::string quoteExecArgument(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+'))
      plain = false;
  }
  if (plain) return arg;
  // Inside double quotes, ", `, $ and \ are escaped with a backslash; the
  // desktop-entry string escape then doubles every backslash.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string Autostart::entryText() const {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + name_ + "\n";
  text += "Exec=" + quoteExecArgument(executable_.string()) + " --autostart\n";
  text += "Terminal=false\n";
  text += "NoDisplay=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::optional<bool> Autostart::isRegistered() const {
  std::error_code ec;
  auto status = std::filesystem::status(entryPath_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return std::nullopt;
  if (status.type() != std::filesystem::file_type::regular) return std::nullopt;
  std::ifstream in(entryPath_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An entry that starts another program (an old install's path) or that the
  // user switched off does not count.
  const std::string body = text.str();
  const std::string exec = "Exec=" + quoteExecArgument(executable_.string()) + " --autostart\n";
  if (body.find(exec) == std::string::npos) return false;
  if (body.find("\nHidden=true") != std::string::npos) return false;
  return true;
}

bool Autostart::registerEntry() const { return !files::writeAtomically(entryPath_, entryText()); }

bool Autostart::unregisterEntry() const {
  std::error_code ec;
  std::filesystem::remove(entryPath_, ec);
  return !ec;
}

void applyLaunchAtStartup(const Autostart* autostart, bool wanted) {
  if (!autostart) return;
  auto registered = autostart->isRegistered();
  if (!registered) {
    if (wanted) (void)autostart->registerEntry();
    return;
  }
  if (*registered == wanted) return;
  if (wanted)
    (void)autostart->registerEntry();
  else
    (void)autostart->unregisterEntry();
}

}  // namespace quillo::settings
