// The read buffer of one socket between frames.
#pragma once

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

namespace quillo::server {

// Room a socket's read buffer keeps between frames; more, grown for one large
// frame, is given back once that frame has been handled, so that thousands of
// idle sockets do not each hold the largest frame they ever saw.
constexpr std::size_t kKeptReadBuffer = 4096;

inline void releaseFrame(boost::beast::flat_buffer& buffer) {
  buffer.consume(buffer.size());
  if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
}

}  // namespace quillo::server
