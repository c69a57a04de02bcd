// The socket of one client connection. Each connection belongs to one event
// loop, run by one thread of its own, so its handlers never run at once and
// need no strand; it is named by that loop's concrete executor type, since an
// executor whose type is erased (Asio's any_io_executor) allocates a copy for
// every socket, timer and pending operation made from it.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillo::server {

using ClientExecutor = boost::asio::io_context::executor_type;
using ClientSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ClientExecutor>;
using ClientTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      ClientExecutor>;

}  // namespace quillo::server
