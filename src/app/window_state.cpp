/*
 * Stores the window's size, position and maximized state as JSON and reads it back. Reading checks
 * each field on its own and keeps the default for any that is missing, not an integer or out of
 * range. Writing goes through files::writeAtomically. Also decides whether the program starts
 * hidden and where its configuration folder is.
 */
#include "app/window_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/xdg_dirs.h"

namespace quillo::shell {

using Json = nlohmann::json;

bool startsHidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--autostart") return true;
  }
  return false;
}

WindowState parseWindowState(std::string_view text) {
  WindowState state;
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return state;
  const auto intField = [&](const char* key) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    // Values beyond ±100000 count as missing.
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  // Zero or negative sizes are ignored, and small ones are raised: a width of 300 becomes 520.
  if (auto w = intField("width"); w && *w > 0) state.width = std::max(*w, kMinWidth);
  if (auto h = intField("height"); h && *h > 0) state.height = std::max(*h, kMinHeight);
  auto x = intField("x");
  auto y = intField("y");
  // A position is kept only as a pair; a lone x or y is dropped.
  if (x && y) {
    state.x = x;
    state.y = y;
  }
  if (auto it = j.find("maximized"); it != j.end() && it->is_boolean()) state.maximized = it->get<bool>();
  return state;
}

std::string serializeWindowState(const WindowState& state) {
  Json j = {{"width", state.width}, {"height", state.height}, {"maximized", state.maximized}};
  if (state.x && state.y) {
    j["x"] = *state.x;
    j["y"] = *state.y;
  }
  return j.dump(2) + "\n";
}

WindowState loadWindowState(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that is missing or cannot be opened gives the defaults.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parseWindowState(text.str());
}

bool saveWindowState(const std::filesystem::path& file, const WindowState& state) {
  // The result of writeAtomically is negated: a false or zero result from it means success here.
  return !files::writeAtomically(file, serializeWindowState(state));
}

std::filesystem::path configDirectory(std::string_view appId) {
  // When configHome yields no folder, the system temporary folder is used in its place.
  return xdg::configHome().value_or(std::filesystem::temp_directory_path()) / std::string(appId);
}

}  // namespace quillo::shell
