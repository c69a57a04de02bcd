// The SCTP association's fixed parameters, shared by the session description
// and the transport.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::rtc::sctp {

// The port both ends use: WebRTC's default, and what an "a=sctp-port" line
// that is absent means.
inline constexpr std::uint16_t kPort = 5000;
// The largest message taken, announced as "a=max-message-size".
inline constexpr std::size_t kMaxMessageSize = 256 * 1024;
// Streams offered each way when the association starts.
inline constexpr std::uint16_t kStreams = 1024;
// The socket's send and receive buffers, and usrsctp's defaults for them.
inline constexpr int kSocketBuffer = 2 * 1024 * 1024;
// Packets queued per association before usrsctp refuses more.
inline constexpr std::uint32_t kMaxChunksOnQueue = 10 * 1024;
// Path MTU with discovery off: fits any path with DTLS, UDP, IP and TURN headers.
inline constexpr std::uint32_t kPathMtu = 1200;
// One read from the socket: a whole message of the largest size.
inline constexpr std::size_t kReadBuffer = kMaxMessageSize;

}  // namespace quillo::rtc::sctp
