// Ends rooms whose time ran out, on a short tick, and now and then hands
// memory the sockets gave back to the system.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "shared_state.h"

namespace quillo::server {

class Sweeper : public std::enable_shared_from_this<Sweeper> {
 public:
  Sweeper(boost::asio::io_context& ioc, std::shared_ptr<SharedState> shared);
  void start();
  // Safe from any thread.
  void stop();

 private:
  void arm();
  boost::asio::steady_timer timer_;
  std::shared_ptr<SharedState> shared_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point lastTrim_ = std::chrono::steady_clock::now();
};

}  // namespace quillo::server
