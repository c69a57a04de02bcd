// The page's peer-connection bridge: a table of up to four WebRTC peer
// connections, each with at most one data channel, driven by the "rtc_"
// commands and reporting back through each connection's event channel.
#pragma once

#include "base/commands.h"
#include "rtc/stack.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillo::rtc {

using StackFactory = std::function<std::shared_ptr<PeerConnection>(const Configuration&)>;

// The real stack's connections, made by a PreparedStack (their certificates
// made ahead), or (in a build without the stack) a factory that fails every
// rtc_create with a stack error. Loopback candidates
// are used when the environment variable QUILLO_RTC_LOOPBACK is "1" (two ends
// on one machine: tests and benchmarks).
StackFactory defaultStackFactory();

// The bridge's shared state. Commands registered on a dispatcher hold a
// reference to it; destroying the last reference closes every connection
// still in the table and waits (briefly) for the bridge's own threads.
class Bridge {
 public:
  static constexpr std::size_t kMaxConnections = 4;

  explicit Bridge(StackFactory factory);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers rtc_create, rtc_create_channel, rtc_set_local, rtc_set_remote,
  // rtc_add_candidate, rtc_close, rtc_send and rtc_recv.
  static void registerCommands(const std::shared_ptr<Bridge>& bridge, shell::Dispatcher& dispatcher);

  // The ids in the table, smallest first.
  std::vector<std::uint32_t> ids() const;

  // The inbox of a connection in the table: bytes waiting for rtc_recv, and
  // whether its reader is paused because they reached the limit. Nothing for
  // an id that is not in the table.
  struct InboxState {
    std::size_t buffered = 0;
    bool readerPaused = false;
    bool closed = false;
  };
  std::optional<InboxState> inboxState(std::uint32_t id) const;

  // Waits until every background close started by eviction has finished.
  void waitForBackgroundCloses() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

void registerBridgeCommands(shell::Dispatcher& dispatcher);
// For tests and benchmarks: the bridge on another stack; returns the bridge's state.
std::shared_ptr<Bridge> registerBridgeCommands(shell::Dispatcher& dispatcher, StackFactory factory);

}  // namespace quillo::rtc
