// libFuzzer target for the reading of a socket's frames: after a fixed
// opening handshake, the input is what the other end sends. Whatever it is,
// reading never crashes, never yields a message over the frame limit, and the
// read buffer is handed back to its kept size after every frame.
//
// The first input byte chooses how frames are read: whole, or first into room
// for a small frame and then on to the end of a longer one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "frame_buffer.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::size_t kMaxFrame = 64 * 1024;  // the service's default
constexpr int kMaxFrames = 64;

constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: websocket\r\n"
    "Connection: upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz-frames: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool smallFirst = data[0] & 1;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  boost::asio::io_context ioc;
  beast::test::stream peer(ioc);
  beast::test::stream socket(ioc);
  socket.connect(peer);
  socket.append(std::string(kHandshake) + std::string(sent));
  socket.close_remote();  // the end of the input is the end of the connection

  websocket::stream<beast::test::stream&> ws(socket);
  ws.read_message_max(kMaxFrame);
  ws.auto_fragment(false);
  beast::error_code ec;
  ws.accept(ec);
  check(!ec, "the fixed handshake was refused");

  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxFrames; ++i) {
    if (smallFirst) {
      ws.read_some(buffer, quillo::server::kKeptReadBuffer, ec);
      if (!ec && !ws.is_message_done()) ws.read(buffer, ec);
    } else {
      ws.read(buffer, ec);
    }
    if (ec) break;
    check(buffer.size() <= kMaxFrame, "read a message over the frame limit");
    quillo::server::releaseFrame(buffer);
    check(buffer.size() == 0, "a handled frame stayed in the buffer");
    check(buffer.capacity() <= quillo::server::kKeptReadBuffer, "the buffer kept more than its kept size");
  }
  return 0;
}
