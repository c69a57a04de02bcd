#include "settings/state.h"

#include "base/args.h"

namespace quillo::settings {

SettingsState::SettingsState(std::filesystem::path path, Settings initial, Saver saver)
    : path_(std::move(path)), current_(initial), saver_(std::move(saver)) {}

std::unique_ptr<SettingsState> SettingsState::loadFrom(std::filesystem::path path) {
  Settings initial = load(path);
  return std::make_unique<SettingsState>(std::move(path), initial);
}

Settings SettingsState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Settings SettingsState::change(const Settings& requested) {
  std::lock_guard lock(mutex_);
  Settings next = requested;
  next.trayNoticeShown = current_.trayNoticeShown;
  if (auto error = saver_(path_, next)) throw shell::CommandError(*error);
  current_ = next;
  return next;
}

bool SettingsState::markTrayNoticeShown() {
  std::lock_guard lock(mutex_);
  if (current_.trayNoticeShown) return false;
  Settings next = current_;
  next.trayNoticeShown = true;
  if (saver_(path_, next)) return false;
  current_ = next;
  return true;
}

shell::Json getSettings(const SettingsState& state) { return shell::Json(toJson(state.current())); }

shell::Json setSettings(SettingsState& state, const shell::Json& args, const Apply& apply) {
  const shell::Args read(args);
  read.onlyKeys({"settings"});
  auto requested = decodeValue(read.field("settings"));
  if (!requested) throw read.wrongType("settings", "a settings record");
  Settings stored = state.change(*requested);
  if (apply) apply(stored.blockScreenshots, stored.launchAtStartup);
  return shell::Json(toJson(stored));
}

void registerCommands(shell::Dispatcher& dispatcher, SettingsState& state, Apply apply) {
  dispatcher.addSync("get_settings", [&state](const shell::Call&) -> shell::Reply { return getSettings(state); });
  dispatcher.addSync("set_settings", [&state, apply = std::move(apply)](const shell::Call& call) -> shell::Reply {
    return setSettings(state, call.args, apply);
  });
}

}  // namespace quillo::settings
