// One WebSocket at "/ws": reads the page's messages one at a time, hands
// "create", "join" and "signal" to the rooms, and writes what the rooms send
// it in order, with a cap on what may wait unsent and deadlines for a socket
// that does not read or never says what it is for.
#pragma once

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "client_socket.h"
#include "rate_limiter.h"
#include "shared_state.h"

namespace quillo::server {

using tcp = boost::asio::ip::tcp;

// Takes over an upgraded connection. `overCapacity`: the service holds as
// many sockets as it may, and this one is told "busy".
void startWebSocketSession(ClientSocket&& socket, std::shared_ptr<SharedState> shared, boost::asio::ip::address client,
                           bool overCapacity, ConnectionCounter::Slot slot,
                           boost::beast::http::request<boost::beast::http::empty_body> request);

}  // namespace quillo::server
