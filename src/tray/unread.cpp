#include "tray/unread.h"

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
  if (!args.is_object()) throw shell::ArgumentError("expected an object");
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it.key() != "count") throw shell::ArgumentError("unknown field `" + it.key() + "`");
  auto found = args.find("count");
  if (found == args.end()) throw shell::ArgumentError("missing field `count`");
  const auto& v = *found;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  throw shell::ArgumentError("`count` must be an unsigned 32-bit integer");
}

void registerCommands(shell::Dispatcher& dispatcher, UnreadState& state) {
  dispatcher.addSync("set_unread", [&state](const shell::Call& call) -> shell::Reply {
    state.setUnread(readCount(call.args));
    return shell::Json(nullptr);
  });
}

}  // namespace quillo::tray
