// Ends rooms whose time ran out, on a short tick.
#pragma once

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
};

}  // namespace quillo::server
