// The desktop facilities around the shell: invite links, settings, start at
// login, the tray and unread count, notifications and the update commands.
// Start-up (startup.cpp) calls these steps in its fixed order; the object
// lives until the process ends, longer than the shell it serves.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillo::shell {
class Shell;
}

namespace quillo::app {

class DesktopFacilities {
 public:
  DesktopFacilities();
  ~DesktopFacilities();
  DesktopFacilities(const DesktopFacilities&) = delete;
  DesktopFacilities& operator=(const DesktopFacilities&) = delete;

  // Desktop notifications and start at login.
  void enable(shell::Shell& shell);
  // The commands that need no state built at set-up ("copy_text",
  // "get_update", "install_update").
  void registerCommands();
  // The "quillo" scheme, the invite in the start arguments, later links.
  void setUpLinks(const std::vector<std::string>& args);
  // Settings, their commands and the close handling's hooks.
  void loadSettings();
  // After the window exists: the page's notifications and the window's
  // attention flag.
  void windowCreated();
  // The tray, the unread count and "set_unread".
  void buildTray();
  // The settings that act on the system.
  void applySettings();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The running program's file, for desktop entries.
std::filesystem::path executablePath();

}  // namespace quillo::app
