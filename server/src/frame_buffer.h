// The read buffer of one socket between frames.
#pragma once

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

namespace quillo::server {

// Room a socket's read buffer keeps between frames, and all that an idle
// socket's pending read asks for; more, grown for one longer frame, is given
// back once that frame has been handled, so that thousands of idle sockets do
// not each hold the largest frame they ever saw.
constexpr std::size_t kKeptReadBuffer = 128;

// A buffer grown this far, once given back, is worth handing back to the
// system soon rather than at the next periodic trim.
constexpr std::size_t kLargeReadBuffer = 16 * 1024;

inline void releaseFrame(boost::beast::flat_buffer& buffer) {
  buffer.consume(buffer.size());
  if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
}

}  // namespace quillo::server
