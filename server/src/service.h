// The rendezvous service: one listening socket, HTTP for the web site and the
// downloads, and WebSockets at "/ws" for pairing rooms and relaying signals.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "options.h"

namespace quillo::server {

class SharedState;

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds and listens; returns the address actually bound (port 0 picks one).
  boost::asio::ip::tcp::endpoint listen();
  // Serves on the configured number of threads until stop() or a SIGTERM or
  // SIGINT, then returns once every socket is closed (or a short grace ends).
  void run();
  // Stops accepting, closes every socket; safe from any thread.
  void stop();

  // Counts only: nothing about any one chat.
  struct Counts {
    std::uint64_t roomsCreated, roomsPaired, signalsRelayed, socketsAccepted;
  };
  Counts counts() const;

 private:
  // The first loop also runs the listener, the sweeper and the shared
  // store's link; each of the others has a thread of its own.
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::shared_ptr<SharedState> shared_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  unsigned threads_;
};

}  // namespace quillo::server
