// The deadlines of the sockets of one event loop, looked at by one timer of
// that loop a few times a second instead of a timer per socket: an idle
// socket then holds no timer and no pending wait of its own. A deadline is
// met at most one tick late, never early.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client_socket.h"

namespace quillo::server {

class SocketDeadlines : public boost::asio::io_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(250);

  // A socket with deadlines. Called on the loop's thread; answers whether it
  // still has a deadline to watch.
  class Watched {
   public:
    virtual ~Watched() = default;
    virtual bool onTick(Clock::time_point now) = 0;
  };

  static boost::asio::io_context::id id;

  explicit SocketDeadlines(boost::asio::io_context& ioc);

  // Looks at `socket` on every tick until it answers that it has no deadline
  // left, or is gone. Called on the loop's thread.
  void watch(std::weak_ptr<Watched> socket);

 private:
  void shutdown() override;
  void arm();
  void tick();

  std::optional<ClientTimer> timer_;
  std::vector<std::weak_ptr<Watched>> watched_;
  bool armed_ = false;
};

}  // namespace quillo::server
