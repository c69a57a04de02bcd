// What the page's peer-connection bridge needs from a WebRTC data-channel stack.
//
// The stack (ICE -> DTLS -> SCTP -> data channel, composed by the peer
// connection) implements these interfaces; the bridge uses nothing else, so it
// can be tested against a fake. Every operation that can fail throws
// rtc::Error with the stack's own message. Callbacks may be called from the
// stack's threads; no stack lock is held while they run, and a callback may
// call back into the stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::rtc {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IceServer {
  std::vector<std::string> urls;  // "stun:", "turn:" or "turns:" URLs
  std::string username;
  std::string credential;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  TransportPolicy policy = TransportPolicy::All;
  // Also gather and accept loopback addresses (tests and benchmarks on one machine).
  bool allowLoopback = false;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer, Closed };

// The names the page sees ("new", "have-local-offer", ...).
constexpr const char* toString(PeerState state) {
  switch (state) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "closed";
}

constexpr const char* toString(SignalingState state) {
  switch (state) {
    case SignalingState::Stable:
      return "stable";
    case SignalingState::HaveLocalOffer:
      return "have-local-offer";
    case SignalingState::HaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::HaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::HaveRemotePranswer:
      return "have-remote-pranswer";
    case SignalingState::Closed:
      return "closed";
  }
  return "closed";
}

struct Description {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct Candidate {
  std::string candidate;  // the candidate line, without the "candidate:" prefix
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
};

// An open data channel in raw message mode: whole binary messages, pulled by
// the reader and pushed by the writer. read() and write() block the calling
// thread; the stack runs on its own threads.
class MessageStream {
 public:
  enum class ReadStatus { Binary, Text, End };
  struct ReadResult {
    ReadStatus status;
    std::size_t size = 0;  // bytes written into the buffer (Binary and Text)
  };

  virtual ~MessageStream() = default;

  // Waits for the next whole message and copies it into buffer. End: the
  // channel has closed and every message before the close has been read.
  // Throws Error when the message is larger than the buffer (the channel is
  // then closed) or the read fails.
  virtual ReadResult read(std::span<std::uint8_t> buffer) = 0;

  // Sends one binary message (0 to 65536 bytes). Waits while the channel's send
  // buffer is full; returns false if the message was not accepted before the
  // deadline (nothing of it was sent). Throws Error when the channel is closed
  // or the write fails.
  virtual bool write(std::span<const std::uint8_t> message, std::chrono::steady_clock::time_point deadline) = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;

  // Called once when the channel opens; at once (on the calling thread) if it is open already.
  virtual void onOpen(std::function<void()> callback) = 0;

  // Takes the open channel into raw message mode. Throws Error if the channel
  // is not open or is already in raw mode.
  virtual std::shared_ptr<MessageStream> takeStream() = 0;

  // Bytes accepted by write() and not yet handed to the network.
  virtual std::size_t bufferedAmount() const = 0;

  // Called whenever the buffered amount falls to or below the threshold.
  virtual void setBufferedAmountLowThreshold(std::size_t bytes) = 0;
  virtual void onBufferedAmountLow(std::function<void()> callback) = 0;

  // Closes the channel (stream reset); a waiting read() then ends. Idempotent.
  virtual void close() = 0;
};

// What a connection's transports have counted since it was made: the
// evidence for tuning (see src/rtc/README.md). Figures the stack cannot tell
// stay 0.
struct TransportStats {
  // ICE: UDP datagrams and their bytes.
  std::uint64_t datagramsSent = 0, datagramsReceived = 0;
  std::uint64_t datagramBytesSent = 0, datagramBytesReceived = 0;
  // The kernel calls that sent the datagrams counted above (one per datagram
  // through libnice; one per burst, or part of one, sent past it).
  std::uint64_t datagramSendCalls = 0;
  // DTLS: application-data records (each carries one SCTP packet).
  std::uint64_t recordsSent = 0, recordsReceived = 0;
  // SCTP packets as they leave us and as they arrive, read chunk by chunk.
  std::uint64_t packetsSent = 0, packetsReceived = 0;
  std::uint64_t packetBytesSent = 0, packetBytesReceived = 0;
  std::uint64_t dataChunksSent = 0, dataChunksReceived = 0;
  std::uint64_t dataPacketsSent = 0, dataPacketsReceived = 0;  // packets holding any DATA
  std::uint64_t fullPacketsSent = 0, fullPacketsReceived = 0;  // within 64 bytes of the packet size limit
  std::uint64_t sacksSent = 0, sacksReceived = 0;
  std::uint64_t gapSacksSent = 0, gapSacksReceived = 0;  // SACKs reporting gaps (loss or reordering)
  std::uint64_t duplicateTsnsReported = 0;               // in SACKs received
  // usrsctp's own counters (process-wide: exact when one association runs).
  std::uint64_t retransmittedChunks = 0, fastRetransmits = 0, timerRetransmits = 0;
  std::uint64_t duplicateDataReceived = 0, windowProbes = 0, burstLimited = 0;
  // HEARTBEATs asked for after a retransmission timeout.
  std::uint64_t heartbeatsDemanded = 0;
  // Turns of the SCTP worker's work: run on the worker, and run on the
  // network loop's thread at the end of its turn while the worker was idle
  // (with the received records handed to usrsctp there).
  std::uint64_t sctpTurnsOnWorker = 0, sctpTurnsOnLoop = 0, recordsOnLoop = 0;
  // The association now: congestion window, the peer's advertised receive
  // window, smoothed round-trip time, chunks in flight and queued.
  std::uint32_t cwnd = 0, peerRwnd = 0, srttMs = 0, inFlightChunks = 0, queuedChunks = 0;
  // Connecting: milliseconds from the first remote description being set to
  // ICE's first usable pair, the DTLS handshake's end and the SCTP
  // association being up (negative: not reached).
  double iceConnectedMs = -1, dtlsConnectedMs = -1, sctpUpMs = -1;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual void onLocalCandidate(std::function<void(Candidate)> callback) = 0;
  virtual void onStateChange(std::function<void(PeerState)> callback) = 0;
  virtual void onSignalingStateChange(std::function<void(SignalingState)> callback) = 0;
  // A data channel announced by the other end (in-band, DCEP).
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;

  virtual SignalingState signalingState() const = 0;

  // Creates an offer, or an answer when a remote offer is set, and sets it as
  // the local description; gathering starts here.
  virtual void setLocalDescription() = 0;
  // The local description with the candidates gathered so far, if any.
  virtual std::optional<Description> localDescription() const = 0;
  // Parses and sets a remote offer or answer.
  virtual void setRemoteDescription(const Description& description) = 0;
  virtual void addRemoteCandidate(const Candidate& candidate) = 0;

  // A new ordered, reliable data channel announced in band, no sub-protocol.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label) = 0;

  // The transports' counters and the association's current windows.
  virtual TransportStats stats() const { return {}; }

  // Closes every channel and the connection; state becomes Closed. Idempotent.
  // The "closed" state changes are still reported; once close() has returned
  // (called from outside a callback), no callback of this connection or of
  // its channels runs any more.
  virtual void close() = 0;
};

// Makes a peer connection of the real stack.
std::shared_ptr<PeerConnection> createPeerConnection(const Configuration& configuration);

// Makes peer connections of the real stack with their slow parts done ahead,
// on a thread of its own, so a connection asked for costs only its own set-up:
// the libraries' one-time set-up (OpenSSL, usrsctp) before the first one, and
// each connection's DTLS certificate (an ECDSA key, signed) and its network
// and callback threads before the connection that takes them. A certificate
// and its threads serve one connection only.
class PreparedStack {
 public:
  // Starts preparing after `delay` (not to compete with the program's own
  // start), or at once when a connection is asked for sooner.
  explicit PreparedStack(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~PreparedStack();  // waits for the preparing thread
  PreparedStack(const PreparedStack&) = delete;
  PreparedStack& operator=(const PreparedStack&) = delete;

  // Never waits for the preparation: without a certificate and threads
  // ready, the connection makes its own.
  std::shared_ptr<PeerConnection> create(const Configuration& configuration);

  // The sha-256 fingerprint of the certificate the next connection takes,
  // once one is ready; waits up to `timeout`.
  std::optional<std::vector<std::uint8_t>> nextFingerprint(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillo::rtc
