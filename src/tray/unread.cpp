#include "tray/unread.h"

#include "base/args.h"

#include <limits>

namespace quillo::tray {

UnreadState::UnreadState(RgbaImage plain, UnreadHost* host)
    : plain_(std::move(plain)), badged_(badged(plain_)), host_(host) {}

std::uint32_t UnreadState::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void UnreadState::setUnread(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  const std::uint32_t previous = count_;
  count_ = count;
  if (!host_ || !host_->windowExists()) return;
  if (host_->trayExists()) {
    host_->showTrayImage(count != 0);
    host_->setTrayTooltip(tooltipFor(count));
  }
  if (previous < count) {
    auto focused = host_->windowHasFocus();
    if (!(focused && *focused)) host_->requestAttention();
  }
}

std::uint32_t readCount(const shell::Json& args) {
  const shell::Args read(args);
  read.onlyKeys({"count"});
  return read.u32("count");
}

void registerCommands(shell::Dispatcher& dispatcher, UnreadState& state) {
  dispatcher.addSync("set_unread", [&state](const shell::Call& call) -> shell::Reply {
    state.setUnread(readCount(call.args));
    return shell::Json(nullptr);
  });
}

}  // namespace quillo::tray
