// The peer connection: composes the ICE, DTLS and SCTP transports and the data
// channels with the signalling and connection states of a browser's.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "callback_thread.h"
#include "data_channel.h"
#include "dtls_transport.h"
#include "event_loop.h"
#include "ice_transport.h"
#include "sctp_transport.h"
#include "sdp.h"
#include "stack.h"

namespace quillo::rtc {

// What a PreparedStack makes ahead for one connection: its certificate and its
// two threads (the network loop and the one that runs callbacks), idle until a
// connection takes them. Each serves one connection only.
struct PreparedParts {
  std::shared_ptr<Certificate> certificate;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<CallbackThread> callbacks;
};

class PeerConnectionImpl final : public PeerConnection,
                                 public ChannelHost,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  explicit PeerConnectionImpl(const Configuration& configuration);
  // With whatever of `prepared` is there (used by this connection only); the
  // rest is made: the certificate here, the threads in init().
  PeerConnectionImpl(const Configuration& configuration, PreparedParts prepared);
  ~PeerConnectionImpl() override;
  void init();  // after construction, once shared

  void onLocalCandidate(std::function<void(Candidate)> callback) override;
  void onStateChange(std::function<void(PeerState)> callback) override;
  void onSignalingStateChange(std::function<void(SignalingState)> callback) override;
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override;
  SignalingState signalingState() const override;
  void setLocalDescription() override;
  std::optional<Description> localDescription() const override;
  void setRemoteDescription(const Description& description) override;
  void addRemoteCandidate(const Candidate& candidate) override;
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override;
  void close() override;
  TransportStats stats() const override;

  PeerState state() const;
  // The sha-256 fingerprint of this connection's certificate.
  std::vector<std::uint8_t> localFingerprint() const { return certificate_->sha256(); }
  // Whether this connection runs on threads made ahead for it.
  bool threadsMadeAhead() const { return threadsMadeAhead_; }

  // ChannelHost
  void sendOnStream(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data) override;
  void resetStream(std::uint16_t stream) override;
  void runCallback(std::function<void()> fn) override;
  void pauseReading(bool paused) override;

 private:
  struct Parts {
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<CallbackThread> callbacks;
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::unique_ptr<SctpTransport> sctp;
    ~Parts();
  };

  void onIceState(IceTransport::State s);
  void onDtlsState(DtlsTransport::State s);
  void onSctpConnected();
  void onSctpClosed();
  void onSctpMessage(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data);
  // Every channel, open or waiting to open, taken out of the table (under
  // the lock); end() them after releasing it, so waiting reads and writes
  // return at once.
  struct TakenChannels {
    std::vector<std::shared_ptr<DataChannelImpl>> list;
    void end() const;
  };
  TakenChannels takeChannels();
  void updateState(std::unique_lock<std::mutex>& lock);
  void setSignaling(SignalingState s, std::unique_lock<std::mutex>& lock);
  void maybeStartDtls(std::unique_lock<std::mutex>& lock);
  void openChannel(const std::shared_ptr<DataChannelImpl>& channel);
  std::uint16_t nextStreamId();
  template <typename F>
  void emit(F fn);
  // Calls the registered callback `member` with `value` on the callback
  // thread: copied under the lock, called without it.
  template <typename Callback, typename Value>
  void fire(Callback PeerConnectionImpl::*member, Value value);

  Configuration config_;
  std::shared_ptr<Certificate> certificate_;
  std::unique_ptr<Parts> parts_;
  std::uint64_t sessionId_;
  const std::uint32_t traceId_;  // names this connection in trace lines
  bool threadsMadeAhead_ = false;

  mutable std::mutex mutex_;
  // Orders handing remote ICE credentials and candidates to the agent; taken
  // before mutex_, never by a callback.
  std::mutex remoteIceMutex_;
  std::function<void(Candidate)> candidateCallback_;
  std::function<void(PeerState)> stateCallback_;
  std::function<void(SignalingState)> signalingCallback_;
  std::function<void(std::shared_ptr<DataChannel>)> channelCallback_;

  bool closed_ = false;
  std::atomic<bool> silenced_{false};  // set after close: no more of our own callbacks
  SignalingState signaling_ = SignalingState::Stable;
  PeerState state_ = PeerState::New;
  IceTransport::State iceState_ = IceTransport::State::New;
  DtlsTransport::State dtlsState_ = DtlsTransport::State::New;
  bool remoteClosed_ = false;
  bool gathering_ = false;
  bool gatheringDone_ = false;
  std::vector<sdp::CandidateLine> localCandidates_;
  std::optional<sdp::Session> local_, remote_;
  std::optional<bool> dtlsClient_;
  bool dtlsStarted_ = false;
  bool sctpConnected_ = false;
  std::uint16_t streamCounter_ = 0;
  std::vector<std::shared_ptr<DataChannelImpl>> pending_;
  // When the first remote description was set, and each layer came up.
  std::chrono::steady_clock::time_point remoteSetAt_{}, iceUpAt_{}, dtlsUpAt_{}, sctpUpAt_{};
  std::map<std::uint16_t, std::shared_ptr<DataChannelImpl>> channels_;
};

}  // namespace quillo::rtc
