// Plain HTTP on one connection: the web site, the downloads, /healthz and
// /metrics, and the upgrade to a WebSocket at "/ws".
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "client_socket.h"
#include "rate_limiter.h"
#include "shared_state.h"

namespace quillo::server {

using tcp = boost::asio::ip::tcp;

// Serves an accepted connection from `peer` that holds `slot` for its client
// address.
void startHttpSession(ClientSocket&& socket, boost::asio::ip::address peer, std::shared_ptr<SharedState> shared,
                      ConnectionCounter::Slot slot);

}  // namespace quillo::server
