// The six native settings, their file and the strict decoder shared by the
// file and the "set_settings" argument.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::settings {

struct Settings {
  bool closeToTray = true;
  bool blockScreenshots = true;
  bool privacyBlur = false;
  bool launchAtStartup = false;
  bool welcomed = false;
  bool trayNoticeShown = false;

  bool operator==(const Settings&) const = default;
};

// Field names in declaration order: the order of the file's keys and of the
// elements in the list form.
inline constexpr std::array<std::string_view, 6> kFieldNames = {
    "closeToTray", "blockScreenshots", "privacyBlur", "launchAtStartup", "welcomed", "trayNoticeShown"};

// Field access by declaration index (0..5).
bool& field(Settings& s, std::size_t index);
bool field(const Settings& s, std::size_t index);

// Reads a record from JSON text: an object of the six booleans (any subset,
// no unknown or repeated key) or an array of at most six booleans, with white
// space around it and nothing after it. nullopt when the text breaks any rule.
std::optional<Settings> decodeText(std::string_view text);

// Reads a record from an already parsed JSON value under the same rules. A
// parsed object cannot show repeated keys any more; decodeText catches those.
std::optional<Settings> decodeValue(const nlohmann::json& value);

// The record as a JSON object with the keys in declaration order.
nlohmann::ordered_json toJson(const Settings& s);

// The file's text: the object with line breaks and two-space indentation,
// no trailing line break.
std::string encodeText(const Settings& s);

// "settings.json" in $XDG_CONFIG_HOME/<appId> (else ~/.config/<appId>), or the
// relative "settings.json" when no configuration folder can be determined.
std::filesystem::path defaultPath(std::string_view appId);

// The file's record, or the defaults when it is missing, unreadable or
// invalid. Never writes.
Settings load(const std::filesystem::path& path);

// Writes the record to "<name>.json.tmp" beside the file and renames it over
// the file, creating the folder (with its parents) first. Returns the system's
// error text on failure, nullopt on success.
std::optional<std::string> save(const std::filesystem::path& path, const Settings& s);

}  // namespace quillo::settings
