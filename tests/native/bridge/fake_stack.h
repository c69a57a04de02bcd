// An in-memory stand-in for the data-channel stack: peer connections whose
// descriptions, candidates, channels and messages are driven by the test.
#pragma once

#include "rtc/stack.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillo::rtc::fake {

using Message = std::vector<std::uint8_t>;

// Test double for the bridge's message stream. The test feeds incoming messages with deliver and
// end, and reads back what the bridge wrote. The bridge's blocking read and write calls wait on
// one condition variable under one mutex, and every test-side change that could unblock them
// notifies it.
class FakeStream : public MessageStream {
 public:
  // ---- the test's side ----
  void deliver(Message bytes, bool text = false) {
    {
      std::lock_guard lock(mutex_);
      // Messages queue in arrival order with their text flag, and read takes them from the front.
      incoming_.push_back({std::move(bytes), text});
    }
    wake_.notify_all();
  }
  // The other end closed the channel: reads end after what was delivered.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
  }
  // Returns a copy taken under the lock, so the test can inspect it while the bridge keeps
  // writing.
  std::vector<Message> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Counts every message a read took off the queue, including one that was too large and threw.
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return incoming_.size();
  }
  // Empty until the first write. It holds the deadline of the latest write call, recorded before
  // that call waits or fails.
  std::optional<std::chrono::steady_clock::time_point> lastDeadline() const {
    std::lock_guard lock(mutex_);
    return lastDeadline_;
  }
  // Writes: the index (counted from 0 over the stream's life) of a write that
  // fails, a write the channel never accepts, or a gate that holds writes back.
  void failWriteAt(std::size_t index) {
    std::lock_guard lock(mutex_);
    failAt_ = index;
  }
  // A stuck write returns false and records nothing, but still uses up its index.
  void stickWriteAt(std::size_t index) {
    std::lock_guard lock(mutex_);
    stuckAt_ = index;
  }
  void holdWrites(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    wake_.notify_all();
  }
  // True from a write's entry until the gate lets it through, so it shows the test that a writer
  // is parked on the hold.
  bool writerWaiting() const {
    std::lock_guard lock(mutex_);
    return writerWaiting_;
  }
  // Sets both flags: reads end once the queue is empty, and held or later writes wake and throw.
  void closeLocal() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ended_ = true;
    }
    wake_.notify_all();
  }

  // ---- the bridge's side ----
  ReadResult read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !incoming_.empty() || ended_; });
    if (incoming_.empty()) return {ReadStatus::End, 0};
    auto [bytes, text] = std::move(incoming_.front());
    incoming_.pop_front();
    ++reads_;
    if (bytes.size() > buffer.size()) {
      closed_ = ended_ = true;
      throw Error("message too large");
    }
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    // The status follows the message's text flag. A message exactly the buffer's size fits.
    return {text ? ReadStatus::Text : ReadStatus::Binary, bytes.size()};
  }

  // Records the deadline but never enforces it. A stuck write returns false immediately, whatever
  // the deadline.
  bool write(std::span<const std::uint8_t> message, std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    lastDeadline_ = deadline;
    writerWaiting_ = true;
    wake_.wait(lock, [&] { return !hold_ || closed_; });
    writerWaiting_ = false;
    // The index is taken before the closed, fail and stuck checks, so those checks consume indices
    // too.
    const std::size_t index = writes_++;
    // Closed is checked first, so a closed stream throws this error even at the failing or stuck
    // index.
    if (closed_) throw Error("data channel is closed");
    if (failAt_ && *failAt_ == index) throw Error("sctp send failed");
    if (stuckAt_ && *stuckAt_ == index) return false;
    written_.emplace_back(message.begin(), message.end());
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Message, bool>> incoming_;
  std::vector<Message> written_;
  bool ended_ = false;
  bool closed_ = false;
  bool hold_ = false;
  bool writerWaiting_ = false;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
  std::optional<std::size_t> failAt_;
  std::optional<std::size_t> stuckAt_;
  std::optional<std::chrono::steady_clock::time_point> lastDeadline_;
};

// Test double for a data channel that owns one FakeStream from construction. The test opens it,
// sets its buffered amount and fires its low-water callback. The bridge registers callbacks and
// takes the stream, getting the same stream object every time.
class FakeChannel : public DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}

  // ---- the test's side ----
  void open() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      callback = onOpen_;
    }
    if (callback) callback();
  }
  // These setters write atomics and take no lock.
  void refuseRawMode() { refuseRaw_ = true; }
  void setBuffered(std::size_t bytes) { buffered_ = bytes; }
  // Runs the registered low-water callback on the test's thread, or does nothing if none is
  // registered.
  void fireLow() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onLow_;
    }
    if (callback) callback();
  }
  std::size_t threshold() const { return threshold_; }
  bool closed() const { return closed_; }
  const std::shared_ptr<FakeStream>& stream() const { return stream_; }

  // ---- the bridge's side ----
  std::string label() const override { return label_; }
  // Both the flag read here and open() hold the mutex, so the new callback runs exactly once: here
  // at once if the channel is already open, or later from open().
  void onOpen(std::function<void()> callback) override {
    bool now;
    {
      std::lock_guard lock(mutex_);
      onOpen_ = callback;
      now = open_;
    }
    if (now) callback();
  }
  // Raw-mode refusal is checked before openness, so a refusing channel throws that error even
  // while closed. Each call returns the same shared stream.
  std::shared_ptr<MessageStream> takeStream() override {
    if (refuseRaw_) throw Error("cannot take the channel into raw mode");
    if (!open_) throw Error("channel not open");
    return stream_;
  }
  std::size_t bufferedAmount() const override { return buffered_; }
  // Only stores the threshold. Nothing fires the low callback except fireLow.
  void setBufferedAmountLowThreshold(std::size_t bytes) override { threshold_ = bytes; }
  void onBufferedAmountLow(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    onLow_ = std::move(callback);
  }
  // Closing the stream wakes any read or write the bridge has blocked on it.
  void close() override {
    closed_ = true;
    stream_->closeLocal();
  }

 private:
  const std::string label_;
  const std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
  std::mutex mutex_;
  std::function<void()> onOpen_;
  std::function<void()> onLow_;
  std::atomic<bool> open_{false};
  std::atomic<bool> refuseRaw_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::size_t> threshold_{0};
};

// A step a fake peer refuses, for tests of a command that fails midway.
enum class Refuse { Nothing, Channel, NoChannel, Offer, NoDescription };

// Test double for a peer connection. Signaling moves Stable to HaveLocalOffer through
// setLocalDescription, or Stable to HaveRemoteOffer through an offer passed to
// setRemoteDescription, and a later local or remote description returns it to Stable. Every
// callback is copied under the mutex and invoked outside it, on whatever thread made the change.
class FakePeer : public PeerConnection {
 public:
  // NoDescription is carried by forgetLocalDescription, which the test can still flip later. The
  // other refusals stay fixed in refuse_.
  explicit FakePeer(Configuration config, Refuse refuse = Refuse::Nothing)
      : config(std::move(config)), forgetLocalDescription(refuse == Refuse::NoDescription), refuse_(refuse) {}
  const Configuration config;

  // ---- the test's side ----
  std::atomic<bool> forgetLocalDescription{false};
  // Records a channel as if the remote side opened it, then hands it to the onDataChannel
  // callback. With no callback registered, the channel is still listed by channels().
  std::shared_ptr<FakeChannel> announce(const std::string& label) {
    auto channel = std::make_shared<FakeChannel>(label);
    {
      std::lock_guard lock(mutex_);
      channels_.push_back(channel);
    }
    decltype(onChannel_) callback;
    {
      std::lock_guard lock(mutex_);
      callback = onChannel_;
    }
    if (callback) callback(channel);
    return channel;
  }
  std::vector<std::shared_ptr<FakeChannel>> channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
  }
  std::vector<Candidate> remoteCandidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
  }
  bool closed() const { return closed_; }
  void gather(Candidate candidate) {
    decltype(onCandidate_) callback;
    {
      std::lock_guard lock(mutex_);
      callback = onCandidate_;
    }
    if (callback) callback(std::move(candidate));
  }
  void changeState(PeerState state) {
    decltype(onState_) callback;
    {
      std::lock_guard lock(mutex_);
      callback = onState_;
    }
    if (callback) callback(state);
  }

  // ---- the bridge's side ----
  void onLocalCandidate(std::function<void(Candidate)> callback) override {
    std::lock_guard lock(mutex_);
    onCandidate_ = std::move(callback);
  }
  void onStateChange(std::function<void(PeerState)> callback) override {
    std::lock_guard lock(mutex_);
    onState_ = std::move(callback);
  }
  void onSignalingStateChange(std::function<void(SignalingState)> callback) override {
    std::lock_guard lock(mutex_);
    onSignaling_ = std::move(callback);
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override {
    std::lock_guard lock(mutex_);
    onChannel_ = std::move(callback);
  }
  SignalingState signalingState() const override { return signaling_; }

  // Makes an answer when a remote offer is pending, otherwise an offer. It then gathers candidates
  // synchronously, so the bridge's candidate callback runs before this call returns.
  void setLocalDescription() override {
    if (closed_) throw Error("peer connection is closed");
    if (refuse_ == Refuse::Offer) throw Error("cannot make a description");
    Description local;
    if (signaling_ == SignalingState::HaveRemoteOffer) {
      local = {"answer", "v=0\r\na=fake-answer\r\n"};
      setSignaling(SignalingState::Stable);
    } else {
      local = {"offer", "v=0\r\na=fake-offer\r\n"};
      setSignaling(SignalingState::HaveLocalOffer);
    }
    {
      std::lock_guard lock(mutex_);
      local_ = local;
    }
    // Gathering starts after local_ is stored, so a candidate callback that reads localDescription
    // sees the new description.
    gather({"1 1 udp 2130706431 127.0.0.1 5000 typ host", std::string("0"), std::uint16_t(0)});
    gather({"", std::nullopt, std::nullopt});  // the end of gathering
  }
  std::optional<Description> localDescription() const override {
    // When set, the description is hidden even though it was made.
    if (forgetLocalDescription) return std::nullopt;
    std::lock_guard lock(mutex_);
    return local_;
  }
  void setRemoteDescription(const Description& description) override {
    if (closed_) throw Error("peer connection is closed");
    // Only a prefix check: rfind with position 0 tests whether the SDP starts with "v=0". For
    // example, "x=1" throws.
    if (description.sdp.rfind("v=0", 0) != 0) throw Error("cannot parse the session description");
    {
      std::lock_guard lock(mutex_);
      haveRemote_ = true;
    }
    // Any type other than "offer" settles signaling to Stable.
    setSignaling(description.type == "offer" ? SignalingState::HaveRemoteOffer : SignalingState::Stable);
  }
  // Candidates are rejected until some remote description has been set. Accepted ones are kept in
  // arrival order.
  void addRemoteCandidate(const Candidate& candidate) override {
    std::lock_guard lock(mutex_);
    if (!haveRemote_) throw Error("no remote description");
    candidates_.push_back(candidate);
  }
  // The closed check comes first. Then Channel throws, and NoChannel returns null without
  // throwing.
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
    if (closed_) throw Error("peer connection is closed");
    if (refuse_ == Refuse::Channel) throw Error("cannot make a channel");
    if (refuse_ == Refuse::NoChannel) return nullptr;
    auto channel = std::make_shared<FakeChannel>(label);
    std::lock_guard lock(mutex_);
    channels_.push_back(channel);
    return channel;
  }
  void close() override {
    // The exchange makes close run once. A second call returns at once without firing callbacks
    // again.
    if (closed_.exchange(true)) return;
    // channels() returns a copy, so each channel is closed outside mutex_. This also closes each
    // channel's stream.
    for (auto& channel : channels()) channel->close();
    setSignaling(SignalingState::Closed);
    changeState(PeerState::Closed);
  }

 private:
  // The atomic is stored before the callback runs, so a callback that reads signalingState() sees
  // the new state.
  void setSignaling(SignalingState state) {
    signaling_ = state;
    decltype(onSignaling_) callback;
    {
      std::lock_guard lock(mutex_);
      callback = onSignaling_;
    }
    if (callback) callback(state);
  }

  const Refuse refuse_;
  mutable std::mutex mutex_;
  std::function<void(Candidate)> onCandidate_;
  std::function<void(PeerState)> onState_;
  std::function<void(SignalingState)> onSignaling_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  std::atomic<SignalingState> signaling_{SignalingState::Stable};
  std::atomic<bool> closed_{false};
  // Guarded by mutex_, unlike the atomics above.
  bool haveRemote_ = false;
  std::optional<Description> local_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::vector<Candidate> candidates_;
};

// Makes fake peers and keeps them for the test to drive.
struct FakeStack {
  std::mutex mutex;
  std::vector<std::shared_ptr<FakePeer>> peers;
  // When set, the factory throws before making or recording a peer.
  std::atomic<bool> fail{false};
  std::atomic<Refuse> refuse{Refuse::Nothing};  // for every peer made from now on

  // The returned function captures this, so the FakeStack must outlive every use of it. Peers are
  // appended in creation order, so peer(0) is the first one made.
  std::function<std::shared_ptr<PeerConnection>(const Configuration&)> factory() {
    return [this](const Configuration& config) -> std::shared_ptr<PeerConnection> {
      if (fail) throw Error("stack refused the configuration");
      auto peer = std::make_shared<FakePeer>(config, refuse.load());
      std::lock_guard lock(mutex);
      peers.push_back(peer);
      return peer;
    };
  }
  // at() throws std::out_of_range if fewer peers were made.
  std::shared_ptr<FakePeer> peer(std::size_t index) {
    std::lock_guard lock(mutex);
    return peers.at(index);
  }
};

}  // namespace quillo::rtc::fake
