// Self-update: the pending update, the background checker, the page's two
// update commands and the restart into an installed update.
//
// The checker fetches the feed (feed.h) from the service origin 10 seconds
// after start-up and every 6 hours after that; a newer version becomes the
// pending update and the page hears of it through `quilloUpdateAvailable`.
// "install_update" downloads the package and its minisign signature, checks
// both against the built-in key, installs the package (install.h) and
// restarts the program in place. Only a per-user installation updates itself;
// elsewhere nothing is checked or offered.
#pragma once

#include "base/commands.h"
#include "updates/feed.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillo::updates {

class PendingUpdate {
 public:
  std::optional<Update> get() const;
  void set(std::optional<Update> update);

 private:
  mutable std::mutex mutex_;
  std::optional<Update> update_;
};

// "get_update": null, or {version, notes}.
shell::Json getUpdate(const PendingUpdate& pending);
// The record given to the page: {version, notes}.
shell::Json updateInfo(const Update& update);

struct Config {
  std::string feedUrl;        // <service origin>/downloads/update.json
  std::string serviceOrigin;  // where plain HTTP is allowed when it is plain HTTP itself
  std::string publicKey;      // the built-in key: the minisign key file in Base64
  std::string version;        // the running version
  std::string system = std::string(runningSystem());
  std::optional<std::filesystem::path> installRoot;  // a per-user installation, or none
  std::chrono::milliseconds firstCheck = std::chrono::seconds(10);
  std::chrono::milliseconds interval = std::chrono::hours(6);
};

// The configuration this program was built with, for the running executable.
Config builtInConfig();

class Updater {
 public:
  explicit Updater(Config config);
  ~Updater();  // stops
  // Stops the checker and cancels downloads in progress; idempotent.
  void stop();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Empty when this copy can update itself; otherwise why not.
  const std::string& unavailable() const { return unavailable_; }

  PendingUpdate& pending() { return pending_; }

  // "get_update" and "install_update". `restart` is called (on the install's
  // thread) after a successful install; the call is then never answered.
  void registerCommands(shell::Dispatcher& dispatcher, std::function<void()> restart);

  // Starts the checker thread; `announce` gets the page's record of each
  // update found. Nothing starts when this copy cannot update itself.
  void start(std::function<void(const shell::Json&)> announce);

  // One check: the update found (also made pending and announced), or nullopt.
  std::optional<Update> checkOnce();
  // Downloads, verifies and installs `update`. Throws UpdateError.
  void install(const Update& update);

  // After a successful install: replaces this process with the installed
  // program, given `args` (without "--autostart": the window was in use).
  [[noreturn]] void execInstalled(const std::vector<std::string>& args) const;

 private:
  void run();

  Config config_;
  std::string unavailable_;
  PendingUpdate pending_;
  std::function<void(const shell::Json&)> announce_;
  std::mutex installing_;
  std::mutex responders_;
  std::vector<shell::Responder> restarting_;  // kept unanswered across the restart
  GCancellable* cancel_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillo::updates
