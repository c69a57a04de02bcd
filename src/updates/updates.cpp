#include "updates/updates.h"

namespace quillo::updates {

std::optional<Update> PendingUpdate::get() const {
  std::lock_guard lock(mutex_);
  return update_;
}

void PendingUpdate::set(std::optional<Update> update) {
  std::lock_guard lock(mutex_);
  update_ = std::move(update);
}

shell::Json getUpdate(const PendingUpdate& pending) {
  auto update = pending.get();
  if (!update) return nullptr;
  shell::Json out = {{"version", update->version}};
  out["notes"] = update->notes ? shell::Json(*update->notes) : shell::Json(nullptr);
  return out;
}

void registerCommands(shell::Dispatcher& dispatcher, PendingUpdate& pending) {
  dispatcher.addSync("get_update", [&pending](const shell::Call&) -> shell::Reply { return getUpdate(pending); });
  dispatcher.addAsync("install_update", [&pending](shell::Call, shell::Responder responder) {
    if (!pending.get()) {
      responder.reject("There's no update to install");
      return;
    }
    responder.reject("installing updates is not available in this build");
  });
}

}  // namespace quillo::updates
