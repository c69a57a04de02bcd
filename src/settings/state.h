// The shared settings record and the "get_settings" / "set_settings" commands.
#pragma once

#include "base/commands.h"
#include "settings/settings.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quillo::settings {

// The settings file's path and the current record, behind one mutex. The lock
// is held across every save, so saves never interleave and the file always
// holds a record that was once current.
class SettingsState {
 public:
  // How a record is written; the file save by default (tests swap it).
  using Saver = std::function<std::optional<std::string>(const std::filesystem::path&, const Settings&)>;

  SettingsState(std::filesystem::path path, Settings initial, Saver saver = save);

  // Loads the file (defaults when missing or invalid).
  static std::unique_ptr<SettingsState> loadFrom(std::filesystem::path path);

  Settings current() const;
  const std::filesystem::path& path() const { return path_; }

  // Stores `requested` (its trayNoticeShown ignored: the stored value stays)
  // once it is saved. Returns the stored record, or the save's error text as a
  // CommandError with nothing changed.
  Settings change(const Settings& requested);

  // Marks the one-time tray notice as shown, saving first. True when the flag
  // was false and the save succeeded (the caller then shows the notice); false
  // when it was already shown or the save failed (the flag stays false then,
  // so the next close tries again).
  bool markTrayNoticeShown();

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  Settings current_;
  Saver saver_;
};

// Applies the system-facing settings: (blockScreenshots, launchAtStartup).
using Apply = std::function<void(bool blockScreenshots, bool launchAtStartup)>;

// Registers "get_settings" and "set_settings". `apply` runs after every
// successful change (outside the lock).
void registerCommands(shell::Dispatcher& dispatcher, SettingsState& state, Apply apply);

// The command bodies, for the dispatcher and for tests.
shell::Json getSettings(const SettingsState& state);
shell::Json setSettings(SettingsState& state, const shell::Json& args, const Apply& apply);

}  // namespace quillo::settings
