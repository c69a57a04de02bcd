// Start at login: an XDG autostart desktop entry that starts the program
// hidden, with the single argument "--autostart".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillo::settings {

class Autostart {
 public:
  // entryPath: the desktop entry's file; executable: the program to start.
  Autostart(std::filesystem::path entryPath, std::string name, std::filesystem::path executable);

  // "<config>/autostart/<name>.desktop" for this user (the entry goes under
  // the product name), or nullopt when no configuration folder can be
  // determined.
  static std::optional<std::filesystem::path> defaultEntryPath(const std::string& name);

  // Whether the entry exists and starts this program; nullopt when the
  // question cannot be answered (no folder known, unreadable entry).
  std::optional<bool> isRegistered() const;
  // Write or remove the entry; false on failure.
  bool registerEntry() const;
  bool unregisterEntry() const;

  // The entry's text.
  std::string entryText() const;

  const std::filesystem::path& entryPath() const { return entryPath_; }

 private:
  std::filesystem::path entryPath_;
  std::string name_;
  std::filesystem::path executable_;
};

// Brings the registration in line with the setting: query; when the query
// fails, register if wanted; when it answers differently, register or
// unregister. Failures are ignored. A missing facility (nullptr) does nothing.
void applyLaunchAtStartup(const Autostart* autostart, bool wanted);

// Quotes a path for the Exec key of a desktop entry.
std::string quoteExecArgument(const std::string& arg);

}  // namespace quillo::settings
