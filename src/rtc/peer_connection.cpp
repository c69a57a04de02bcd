#include "peer_connection.h"

#include "sctp_params.h"
#include "trace.h"

#include <openssl/rand.h>

#include <future>
#include <thread>

namespace quillo::rtc {

std::shared_ptr<PeerConnection> createPeerConnection(const Configuration& configuration) {
  auto pc = std::make_shared<PeerConnectionImpl>(configuration);
  pc->init();
  return pc;
}

PeerConnectionImpl::Parts::~Parts() {
  // No ICE or DTLS callback runs once the loop has stopped; then SCTP (its
  // output still reaches DTLS and ICE), then DTLS, then ICE.
  if (ice && loop && !loop->onLoopThread()) ice->waitReleased(std::chrono::milliseconds(500));
  if (loop) {
    loop->setTurnEnd(nullptr);
    loop->stop();
    loop->join();
  }
  sctp.reset();  // joins its worker
  dtls.reset();
  ice.reset();
  callbacks.reset();
  loop.reset();
}

namespace {
std::uint32_t nextTraceId() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}
}  // namespace

PeerConnectionImpl::PeerConnectionImpl(const Configuration& configuration)
    : PeerConnectionImpl(configuration, PreparedParts{}) {}

PeerConnectionImpl::PeerConnectionImpl(const Configuration& configuration, PreparedParts prepared)
    : config_(configuration),
      certificate_(prepared.certificate ? std::move(prepared.certificate) : std::make_shared<Certificate>()),
      parts_(std::make_unique<Parts>()),
      traceId_(nextTraceId()) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&sessionId_), sizeof sessionId_);
  sessionId_ &= 0x3fffffffffffffffULL;
  threadsMadeAhead_ = prepared.loop && prepared.callbacks;
  if (threadsMadeAhead_) {
    parts_->loop = std::move(prepared.loop);
    parts_->callbacks = std::move(prepared.callbacks);
  }
}

void PeerConnectionImpl::init() {
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  if (!threadsMadeAhead_) {
    parts_->loop = std::make_unique<EventLoop>();
    parts_->callbacks = std::make_unique<CallbackThread>();
    traceMark(traceId_, "made threads");
  }

  IceTransport::Callbacks ice;
  ice.candidate = [weak](const sdp::CandidateLine& line) {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->mutex_);
    if (self->closed_) return;
    self->localCandidates_.push_back(line);
    traceMark(self->traceId_, "local candidate", line.type + " " + line.address);
    Candidate c{sdp::writeCandidate(line), self->local_ ? self->local_->mid : std::string("0"), std::uint16_t(0)};
    lock.unlock();
    self->fire(&PeerConnectionImpl::candidateCallback_, c);
  };
  ice.gatheringDone = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->gatheringDone_ = true;
      traceMark(self->traceId_, "gathering done");
    }
  };
  ice.state = [weak](IceTransport::State s) {
    if (auto self = weak.lock()) self->onIceState(s);
  };
  // The transports call each other through plain pointers: a strong
  // reference taken here could turn out to be the last one, and the
  // connection would then be torn down from inside a usrsctp or libnice call.
  // Parts::~Parts destroys them in an order that keeps these valid.
  Parts* parts = parts_.get();
  ice.packet = [parts](std::span<const std::uint8_t> p) { parts->dtls->receive(p); };
  parts_->ice = std::make_shared<IceTransport>(*parts_->loop, config_, std::move(ice));
  traceMark(traceId_, "made ice agent");

  DtlsTransport::Callbacks dtls;
  dtls.send = [ice = parts_->ice.get()](std::span<const std::uint8_t> p) { ice->send(p); };
  dtls.state = [weak](DtlsTransport::State s) {
    if (auto self = weak.lock()) self->onDtlsState(s);
  };
  // Records decrypted on the loop thread (libnice reads its socket dry in
  // one turn, one datagram at a time) are handed over together at the end of
  // the turn: to the SCTP worker, woken once, when it is busy; when it is
  // idle the loop thread runs the worker's turn for them itself.
  dtls.data = [parts](std::vector<std::uint8_t> record) {
    parts->sctp->input(std::move(record), !parts->loop->onLoopThread());
  };
  parts_->dtls = std::make_shared<DtlsTransport>(*parts_->loop, certificate_, std::move(dtls));
  traceMark(traceId_, "made dtls context");

  SctpTransport::Callbacks sctp;
  // The raw pointer: the SCTP transport is destroyed before the DTLS one.
  sctp.send = [dtls = parts_->dtls.get()](std::span<const std::uint8_t> p) { dtls->send(p); };
  // A worker turn's packets (all that a SACK or a send frees) reach the
  // kernel together: DTLS seals them on the worker, one at a time.
  sctp.burstStart = [ice = parts_->ice.get()] { ice->hold(); };
  sctp.burstEnd = [ice = parts_->ice.get()] { ice->release(); };
  sctp.connected = [weak] {
    if (auto self = weak.lock()) self->onSctpConnected();
  };
  sctp.closed = [weak] {
    if (auto self = weak.lock()) self->onSctpClosed();
  };
  sctp.message = [weak](std::uint16_t stream, std::uint32_t type, std::vector<std::uint8_t> data) {
    if (auto self = weak.lock()) self->onSctpMessage(stream, type, std::move(data));
  };
  sctp.incomingReset = [weak](std::uint16_t stream) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<DataChannelImpl> channel;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->channels_.find(stream);
      if (it == self->channels_.end()) return;
      channel = it->second;
      self->channels_.erase(it);
    }
    channel->remoteReset();
  };
  sctp.sent = [weak](std::uint16_t stream, std::size_t bytes) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<DataChannelImpl> channel;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->channels_.find(stream);
      if (it != self->channels_.end()) channel = it->second;
    }
    if (channel) channel->sent(bytes);
  };
  parts_->sctp = std::make_unique<SctpTransport>(std::move(sctp));
  // The parts outlive any turn: Parts::~Parts removes this first, and
  // removing it waits for a turn running it.
  parts_->loop->setTurnEnd([parts] { parts->sctp->endInputBatch(); });
  traceMark(traceId_, "created");
}

PeerConnectionImpl::~PeerConnectionImpl() {
  close();
  // Never join a stack thread from itself: the last reference may be dropped
  // inside one of our own callbacks.
  bool internal = (parts_->callbacks && parts_->callbacks->onThread()) ||
                  (parts_->loop && parts_->loop->onLoopThread()) || (parts_->sctp && parts_->sctp->inTurn());
  if (internal)
    std::thread([parts = std::move(parts_)]() mutable { parts.reset(); }).detach();
  else
    parts_.reset();
}

template <typename F>
void PeerConnectionImpl::emit(F fn) {
  if (!parts_->callbacks) return;
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  parts_->callbacks->post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock(); self && !self->silenced_) fn(*self);
  });
}

template <typename Callback, typename Value>
void PeerConnectionImpl::fire(Callback PeerConnectionImpl::*member, Value value) {
  emit([member, value = std::move(value)](PeerConnectionImpl& pc) {
    Callback callback;
    {
      std::lock_guard lock(pc.mutex_);
      callback = pc.*member;
    }
    if (callback) callback(value);
  });
}

TransportStats PeerConnectionImpl::stats() const {
  TransportStats st;
  if (!parts_) return st;
  if (parts_->ice) parts_->ice->addStats(st);
  if (parts_->dtls) {
    st.recordsSent = parts_->dtls->recordsSent();
    st.recordsReceived = parts_->dtls->recordsReceived();
  }
  if (parts_->sctp) parts_->sctp->addStats(st);
  std::lock_guard lock(mutex_);
  auto since = [this](std::chrono::steady_clock::time_point t) {
    if (t == std::chrono::steady_clock::time_point{} || remoteSetAt_ == std::chrono::steady_clock::time_point{})
      return -1.0;
    return std::chrono::duration<double, std::milli>(t - remoteSetAt_).count();
  };
  st.iceConnectedMs = since(iceUpAt_);
  st.dtlsConnectedMs = since(dtlsUpAt_);
  st.sctpUpMs = since(sctpUpAt_);
  return st;
}

void PeerConnectionImpl::pauseReading(bool paused) { parts_->sctp->pauseReading(paused); }

void PeerConnectionImpl::runCallback(std::function<void()> fn) { parts_->callbacks->post(std::move(fn)); }

void PeerConnectionImpl::onLocalCandidate(std::function<void(Candidate)> callback) {
  std::lock_guard lock(mutex_);
  candidateCallback_ = std::move(callback);
}
void PeerConnectionImpl::onStateChange(std::function<void(PeerState)> callback) {
  std::lock_guard lock(mutex_);
  stateCallback_ = std::move(callback);
}
void PeerConnectionImpl::onSignalingStateChange(std::function<void(SignalingState)> callback) {
  std::lock_guard lock(mutex_);
  signalingCallback_ = std::move(callback);
}
void PeerConnectionImpl::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(mutex_);
  channelCallback_ = std::move(callback);
}

SignalingState PeerConnectionImpl::signalingState() const {
  std::lock_guard lock(mutex_);
  return signaling_;
}

PeerState PeerConnectionImpl::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void PeerConnectionImpl::setSignaling(SignalingState s, std::unique_lock<std::mutex>&) {
  if (signaling_ == s) return;
  signaling_ = s;
  fire(&PeerConnectionImpl::signalingCallback_, s);
}

void PeerConnectionImpl::updateState(std::unique_lock<std::mutex>&) {
  PeerState next;
  using I = IceTransport::State;
  using D = DtlsTransport::State;
  if (closed_ || remoteClosed_)
    next = PeerState::Closed;
  else if (iceState_ == I::Failed || dtlsState_ == D::Failed)
    next = PeerState::Failed;
  else if (dtlsState_ == D::Connected && iceState_ == I::Connected)
    next = PeerState::Connected;
  else if (iceState_ != I::New || dtlsState_ != D::New)
    next = PeerState::Connecting;
  else
    next = PeerState::New;
  if (next == state_) return;
  state_ = next;
  fire(&PeerConnectionImpl::stateCallback_, next);
}

void PeerConnectionImpl::setLocalDescription() {
  std::unique_lock lock(mutex_);
  if (closed_) throw Error("the peer connection is closed");
  sdp::Session s;
  s.iceUfrag = parts_->ice->localUfrag();
  s.icePwd = parts_->ice->localPwd();
  s.fingerprintAlgorithm = "sha-256";
  s.fingerprint = certificate_->sha256();
  s.sctpPort = sctp::kPort;
  s.maxMessageSize = sctp::kMaxMessageSize;
  if (signaling_ == SignalingState::Stable) {
    s.setup = local_ ? local_->setup : sdp::Setup::ActPass;
    if (remote_ && local_) s.mid = local_->mid;
    if (!remote_) parts_->ice->setControlling(true);
    local_ = s;
    setSignaling(SignalingState::HaveLocalOffer, lock);
  } else if (signaling_ == SignalingState::HaveRemoteOffer) {
    if (!dtlsClient_) {
      // Answer as DTLS client unless the offerer insists on that role.
      dtlsClient_ = remote_->setup != sdp::Setup::Active;
    }
    s.setup = *dtlsClient_ ? sdp::Setup::Active : sdp::Setup::Passive;
    s.mid = remote_->mid;
    local_ = s;
    setSignaling(SignalingState::Stable, lock);
    maybeStartDtls(lock);
  } else {
    throw Error("cannot create a description in state " + std::string(toString(signaling_)));
  }
  traceMark(traceId_, "local description", local_->setup == sdp::Setup::ActPass ? "offer" : "answer");
  if (!gathering_) {
    gathering_ = true;
    lock.unlock();
    parts_->ice->gather();
  }
}

std::optional<Description> PeerConnectionImpl::localDescription() const {
  std::lock_guard lock(mutex_);
  if (!local_) return std::nullopt;
  sdp::Session s = *local_;
  s.candidates = localCandidates_;
  s.endOfCandidates = gatheringDone_;
  bool offer = remote_ ? signaling_ == SignalingState::HaveLocalOffer : true;
  if (signaling_ == SignalingState::Stable && remote_) offer = local_->setup == sdp::Setup::ActPass;
  return Description{offer ? "offer" : "answer", sdp::write(s, sessionId_)};
}

void PeerConnectionImpl::setRemoteDescription(const Description& description) {
  bool offer = description.type == "offer";
  if (!offer && description.type != "answer") throw Error("unsupported description type: " + description.type);
  sdp::Session s;
  try {
    s = sdp::parse(description.sdp);
  } catch (const std::invalid_argument& e) {
    throw Error(std::string("invalid session description: ") + e.what());
  }
  // Credentials reach the agent before any candidate, also a trickled one
  // racing with us. Taken before mutex_; callbacks never take it.
  std::lock_guard iceLock(remoteIceMutex_);
  std::unique_lock lock(mutex_);
  if (closed_) throw Error("the peer connection is closed");
  if (offer && signaling_ != SignalingState::Stable)
    throw Error("cannot set a remote offer in state " + std::string(toString(signaling_)));
  if (!offer && signaling_ != SignalingState::HaveLocalOffer)
    throw Error("cannot set a remote answer in state " + std::string(toString(signaling_)));
  if (!offer && s.setup == sdp::Setup::ActPass)
    throw Error("invalid session description: an answer must choose a DTLS role");

  if (remote_) {
    // Renegotiation keeps the transports: same credentials, same certificate.
    if (s.iceUfrag != remote_->iceUfrag || s.icePwd != remote_->icePwd) throw Error("ICE restart is not supported");
    if (s.fingerprint != remote_->fingerprint || s.fingerprintAlgorithm != remote_->fingerprintAlgorithm)
      throw Error("the remote DTLS fingerprint changed");
    auto candidates = s.candidates;
    remote_->candidates.insert(remote_->candidates.end(), candidates.begin(), candidates.end());
    setSignaling(offer ? SignalingState::HaveRemoteOffer : SignalingState::Stable, lock);
    lock.unlock();
    for (const auto& c : candidates) parts_->ice->addRemoteCandidate(c);
    return;
  }

  remote_ = s;
  remoteSetAt_ = std::chrono::steady_clock::now();
  traceMark(traceId_, "remote description", description.type);
  if (offer) {
    parts_->ice->setControlling(false);
    setSignaling(SignalingState::HaveRemoteOffer, lock);
  } else {
    dtlsClient_ = s.setup == sdp::Setup::Passive;
    setSignaling(SignalingState::Stable, lock);
    maybeStartDtls(lock);
  }
  // (Not under the connection lock: libnice may emit its signals here.)
  lock.unlock();
  parts_->ice->setRemoteCredentials(s.iceUfrag, s.icePwd);
  for (const auto& c : s.candidates) parts_->ice->addRemoteCandidate(c);
  if (s.endOfCandidates) parts_->ice->remoteGatheringDone();
}

void PeerConnectionImpl::maybeStartDtls(std::unique_lock<std::mutex>&) {
  if (dtlsStarted_ || !dtlsClient_ || !remote_ || closed_) return;
  dtlsStarted_ = true;
  bool client = *dtlsClient_;
  auto alg = remote_->fingerprintAlgorithm;
  auto fp = remote_->fingerprint;
  // Started on the loop thread: no connection lock is held there.
  Parts* parts = parts_.get();
  traceMark(traceId_, "dtls role", client ? "client" : "server");
  parts_->loop->post([parts, client, alg, fp] { parts->dtls->start(client, alg, fp); });
}

void PeerConnectionImpl::addRemoteCandidate(const Candidate& candidate) {
  std::lock_guard iceLock(remoteIceMutex_);
  std::unique_lock lock(mutex_);
  if (closed_) throw Error("the peer connection is closed");
  if (!remote_) throw Error("no remote description");
  std::string_view text = candidate.candidate;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.empty()) {  // the end of the other side's candidates
    lock.unlock();
    traceMark(traceId_, "remote candidates done");
    parts_->ice->remoteGatheringDone();
    return;
  }
  if (candidate.sdpMid && *candidate.sdpMid != remote_->mid) throw Error("unknown sdpMid: " + *candidate.sdpMid);
  if (!candidate.sdpMid && candidate.sdpMLineIndex && *candidate.sdpMLineIndex != 0)
    throw Error("unknown sdpMLineIndex: " + std::to_string(*candidate.sdpMLineIndex));
  auto line = sdp::parseCandidate(text);
  if (!line) throw Error("invalid candidate");
  lock.unlock();
  traceMark(traceId_, "remote candidate", line->type + " " + line->address);
  // A candidate we cannot use (an mDNS name, ICE-TCP off) is ignored, as browsers do.
  parts_->ice->addRemoteCandidate(*line);
}

std::uint16_t PeerConnectionImpl::nextStreamId() {
  // DTLS client: even stream ids; server: odd.
  std::uint16_t id = static_cast<std::uint16_t>(streamCounter_ * 2 + (*dtlsClient_ ? 0 : 1));
  ++streamCounter_;
  return id;
}

std::shared_ptr<DataChannel> PeerConnectionImpl::createDataChannel(const std::string& label) {
  if (label.size() > 65535) throw Error("label too long");
  auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), label);
  std::unique_lock lock(mutex_);
  if (closed_) throw Error("the peer connection is closed");
  if (sctpConnected_) {
    auto id = nextStreamId();
    channel->assignStream(id);
    channels_[id] = channel;
    lock.unlock();
    openChannel(channel);
  } else {
    pending_.push_back(channel);
  }
  return channel;
}

void PeerConnectionImpl::openChannel(const std::shared_ptr<DataChannelImpl>& channel) {
  auto stream = channel->stream();
  if (!stream) return;
  parts_->sctp->send(*stream, ppid::Dcep, dcep::open(channel->label(), ""));
  traceMark(traceId_, "channel open sent");
  // Ordered delivery lets us send at once; the ack is not waited for.
  std::weak_ptr<DataChannelImpl> weak = channel;
  runCallback([weak] {
    if (auto c = weak.lock()) c->opened();
  });
}

void PeerConnectionImpl::sendOnStream(std::uint16_t stream, std::uint32_t type, std::vector<std::uint8_t> data) {
  parts_->sctp->send(stream, type, std::move(data));
}

void PeerConnectionImpl::resetStream(std::uint16_t stream) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  parts_->sctp->resetStream(stream);
}

PeerConnectionImpl::TakenChannels PeerConnectionImpl::takeChannels() {
  TakenChannels taken;
  for (auto& [id, c] : channels_) taken.list.push_back(std::move(c));
  channels_.clear();
  for (auto& c : pending_) taken.list.push_back(std::move(c));
  pending_.clear();
  return taken;
}

void PeerConnectionImpl::TakenChannels::end() const {
  for (const auto& c : list) c->ended();
}

void PeerConnectionImpl::onIceState(IceTransport::State s) {
  traceMark(traceId_, "ice",
            s == IceTransport::State::Checking    ? "checking"
            : s == IceTransport::State::Connected ? "connected"
            : s == IceTransport::State::Failed    ? "failed"
                                                  : "new");
  std::unique_lock lock(mutex_);
  iceState_ = s;
  if (s == IceTransport::State::Connected && iceUpAt_ == std::chrono::steady_clock::time_point{})
    iceUpAt_ = std::chrono::steady_clock::now();
  updateState(lock);
  if (s != IceTransport::State::Failed || closed_) return;
  // No path is left (checks failed or consent was lost): nothing more will
  // arrive, so waiting reads end now rather than after SCTP gives up.
  const auto taken = takeChannels();
  lock.unlock();
  taken.end();
}

void PeerConnectionImpl::onDtlsState(DtlsTransport::State s) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  dtlsState_ = s;
  if (s == DtlsTransport::State::Connected) {
    dtlsUpAt_ = std::chrono::steady_clock::now();
    traceMark(traceId_, "dtls connected");
    const std::uint16_t port = remote_ ? remote_->sctpPort : sctp::kPort;
    parts_->sctp->start(sctp::kPort, port, sctp::kMaxMessageSize);
  } else if (s == DtlsTransport::State::Closed) {
    remoteClosed_ = true;  // close_notify from the other end
  }
  updateState(lock);
  if (s == DtlsTransport::State::Closed || s == DtlsTransport::State::Failed) {
    const auto taken = takeChannels();
    lock.unlock();
    taken.end();
  }
}

void PeerConnectionImpl::onSctpConnected() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  sctpConnected_ = true;
  sctpUpAt_ = std::chrono::steady_clock::now();
  traceMark(traceId_, "sctp connected");
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& c : pending) {
    auto id = nextStreamId();
    c->assignStream(id);
    channels_[id] = c;
  }
  lock.unlock();
  for (auto& c : pending) openChannel(c);
}

void PeerConnectionImpl::onSctpClosed() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  // An ABORT or SHUTDOWN from the other end: its connection is gone.
  remoteClosed_ = true;
  const auto taken = takeChannels();
  updateState(lock);
  lock.unlock();
  taken.end();
}

void PeerConnectionImpl::onSctpMessage(std::uint16_t stream, std::uint32_t type, std::vector<std::uint8_t> data) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (type == ppid::Dcep) {
    if (data.empty()) return;
    if (data[0] == dcep::Open) {
      auto label = dcep::parseOpen(data);
      if (!label || channels_.count(stream)) return;
      traceMark(traceId_, "channel open received");
      auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), *label);
      channel->assignStream(stream);
      channels_[stream] = channel;
      lock.unlock();
      parts_->sctp->send(stream, ppid::Dcep, {dcep::Ack});
      emit([channel](PeerConnectionImpl& pc) {
        std::function<void(std::shared_ptr<DataChannel>)> cb;
        {
          std::lock_guard lock(pc.mutex_);
          cb = pc.channelCallback_;
        }
        if (cb) cb(channel);
        channel->opened();
      });
    }
    return;  // an ack needs nothing: the channel is open already
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto channel = it->second;
  lock.unlock();
  channel->received(type, std::move(data));
}

void PeerConnectionImpl::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  const auto taken = takeChannels();
  setSignaling(SignalingState::Closed, lock);
  updateState(lock);
  lock.unlock();
  taken.end();
  // ABORT first (the other end's channels end at once), then close_notify.
  // (A connection whose set-up failed half way has only some of its parts.)
  if (parts_->sctp) parts_->sctp->close();
  if (parts_->dtls) parts_->dtls->close();
  if (parts_->ice) parts_->ice->stop();

  // The "closed" states queued above are still reported; after them (and
  // after a callback running right now) nothing more is. Waited for unless we
  // are that callback.
  if (!parts_->callbacks) return;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  parts_->callbacks->post([weak, done] {
    if (auto self = weak.lock()) self->silenced_ = true;
    done->set_value();
  });
  if (!parts_->callbacks->onThread()) {
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) silenced_ = true;
  }
}

}  // namespace quillo::rtc
