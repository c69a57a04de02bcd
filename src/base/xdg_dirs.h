// The user's XDG base folders, as the freedesktop base-directory rules give them:
// the variable when it holds an absolute path, otherwise the folder under HOME.
// Nothing when neither is usable; each caller decides its own fallback.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace quillo::xdg {

inline std::optional<std::filesystem::path> baseDir(const char* variable, const char* underHome) {
  if (const char* value = std::getenv(variable); value && *value && std::filesystem::path(value).is_absolute())
    return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / underHome;
  return std::nullopt;
}

// $XDG_CONFIG_HOME, else ~/.config
inline std::optional<std::filesystem::path> configHome() { return baseDir("XDG_CONFIG_HOME", ".config"); }

// $XDG_DATA_HOME, else ~/.local/share
inline std::optional<std::filesystem::path> dataHome() { return baseDir("XDG_DATA_HOME", ".local/share"); }

}  // namespace quillo::xdg
