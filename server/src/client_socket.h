// The socket of one client connection. Each runs on a strand of its own, and
// is named by that strand's concrete type: an executor whose type is erased
// (Asio's any_io_executor) allocates a copy of the strand for every socket,
// timer and pending operation made from it.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace quillo::server {

using ClientStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ClientSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ClientStrand>;
using ClientTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      ClientStrand>;

}  // namespace quillo::server
