// The update the last check found (none in this build: nothing checks yet),
// and the page's two update commands.
#pragma once

#include "base/commands.h"

#include <mutex>
#include <optional>
#include <string>

namespace quillo::updates {

struct Update {
  std::string version;
  std::optional<std::string> notes;
};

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

// "get_update" (sync) and "install_update" (async; with nothing pending it
// fails with "There's no update to install", and installing is not built in).
void registerCommands(shell::Dispatcher& dispatcher, PendingUpdate& pending);

}  // namespace quillo::updates
