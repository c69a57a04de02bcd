// What the window keeps between runs (its size, position and maximized state)
// and how it starts (hidden for "--autostart").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::shell {

// True when any argument equals "--autostart" exactly.
bool startsHidden(const std::vector<std::string>& args);

// Size, position and maximized state of the main window between runs.
struct WindowState {
  int width = 820;
  int height = 700;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;

  bool operator==(const WindowState&) const = default;
};
inline constexpr int kMinWidth = 520;
inline constexpr int kMinHeight = 520;
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Reads a state record; anything missing or malformed falls back to the
// defaults field by field, sizes below the minimum are raised to it.
WindowState parseWindowState(std::string_view text);
std::string serializeWindowState(const WindowState& state);
WindowState loadWindowState(const std::filesystem::path& file);
// Writes through a temporary file and a rename; false on failure.
bool saveWindowState(const std::filesystem::path& file, const WindowState& state);

// The program's configuration folder: $XDG_CONFIG_HOME (or ~/.config) joined
// with the application identifier.
std::filesystem::path configDirectory(std::string_view appId);

}  // namespace quillo::shell
