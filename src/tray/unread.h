// The unread count: "set_unread", the tray's image and tooltip that follow
// it, and the attention request when it grows while the window is unfocused.
#pragma once

#include "base/commands.h"
#include "tray/badge.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillo::tray {

// What "set_unread" needs from the window and the tray (main thread).
class UnreadHost {
 public:
  virtual ~UnreadHost() = default;
  virtual bool windowExists() = 0;
  virtual bool trayExists() = 0;
  // Shows the badged image when true, the plain one when false.
  virtual void showTrayImage(bool badged) = 0;
  virtual void setTrayTooltip(const std::string& text) = 0;
  // nullopt when the window cannot say.
  virtual std::optional<bool> windowHasFocus() = 0;
  // Informational attention request (a flashing task-bar entry).
  virtual void requestAttention() = 0;
};

class UnreadState {
 public:
  UnreadState(RgbaImage plain, UnreadHost* host);

  const RgbaImage& plainIcon() const { return plain_; }
  const RgbaImage& badgedIcon() const { return badged_; }
  std::uint32_t count() const;

  // Stores the count and brings the tray and window in line; the lock is held
  // throughout so concurrent reports apply in one order.
  void setUnread(std::uint32_t count);

 private:
  mutable std::mutex mutex_;
  RgbaImage plain_;
  RgbaImage badged_;
  UnreadHost* host_;
  std::uint32_t count_ = 0;
};

// Reads {"count": n} strictly: n must be a JSON integer in 0..4294967295 (no
// fraction, no negative); other keys are refused. Throws ArgumentError.
std::uint32_t readCount(const shell::Json& args);

void registerCommands(shell::Dispatcher& dispatcher, UnreadState& state);

}  // namespace quillo::tray
