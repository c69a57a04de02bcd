#include "listener.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "http_session.h"

namespace quillo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(asio::io_context& ioc, tcp::acceptor& acceptor, std::shared_ptr<SharedState> shared,
                   std::vector<asio::io_context*> loops)
    : ioc_(ioc), acceptor_(acceptor), shared_(std::move(shared)), loops_(std::move(loops)) {
  if (loops_.empty()) loops_.push_back(&ioc_);
}

void Listener::start() { accept(); }

void Listener::accept() {
  asio::io_context& loop = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  // The peer's address comes with the accepted connection: no call to ask
  // the socket for it.
  acceptor_.async_accept(
      loop.get_executor(), peer_, [self = shared_from_this()](boost::system::error_code ec, ClientSocket s) {
        if (self->shared_->stopping || !self->acceptor_.is_open()) return;
        if (!ec) {
          const auto peer = self->peer_.address();
          if (auto slot = self->slotFor(peer)) {
#ifndef __linux__
            s.set_option(tcp::no_delay(true), ec);  // Linux hands it down from the listening socket
#endif
            startHttpSession(std::move(s), peer, self->shared_, std::move(*slot));
          } else {
            ++self->shared_->counters.refusedPerAddress;
            s.close(ec);  // that network holds as many connections as it may
          }
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of file descriptors: pause briefly instead of spinning.
          auto timer = std::make_shared<asio::steady_timer>(self->ioc_, std::chrono::milliseconds(100));
          timer->async_wait([self, timer](boost::system::error_code) { self->accept(); });
          return;
        }
        self->accept();
      });
}

// A connection slot for the socket's address. Connections from a trusted
// proxy are counted later, for the client the proxy names.
std::optional<ConnectionCounter::Slot> Listener::slotFor(const asio::ip::address& peer) {
  const auto& proxies = shared_->options.trustedProxies;
  if (std::find(proxies.begin(), proxies.end(), peer) != proxies.end()) return ConnectionCounter::Slot{};
  return shared_->connections.acquire(networkKey(peer));
}

}  // namespace quillo::server
