// Accepts connections, each on a strand of its own, and holds one of its
// client address's connection slots for each (refusing the connection when
// that address has none left).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_socket.h"
#include "shared_state.h"

namespace quillo::server {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Connections are spread over `loops` in turn; the acceptor runs on `ioc`.
  Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<SharedState> shared,
           std::vector<boost::asio::io_context*> loops);
  void start();

 private:
  void accept();
  std::optional<ConnectionCounter::Slot> slotFor(const boost::asio::ip::address& peer);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  std::shared_ptr<SharedState> shared_;
  std::vector<boost::asio::io_context*> loops_;
  std::size_t nextLoop_ = 0;             // touched by the acceptor's handler only
  boost::asio::ip::tcp::endpoint peer_;  // of the connection being accepted
};

}  // namespace quillo::server
