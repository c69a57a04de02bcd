// Two peer connections of the stack in one process, signalled directly:
// descriptions handed over by the test, candidates trickled as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"

namespace quillo::rtc::testing {

// Waits (bounded) until pred holds.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Polls pred every 2 ms against a steady-clock deadline. If pred already holds, it returns at
  // once without sleeping.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds the state of one peer, filled in by its callbacks on the stack's threads. The callbacks
// write the containers under mutex.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mutex;
  std::vector<Candidate> candidates;  // gathered here, not yet handed over
  std::vector<PeerState> states;
  std::vector<SignalingState> signaling;
  std::vector<std::shared_ptr<DataChannel>> announced;
  bool remoteSet = false;

  // A side that has reported no state yet counts as New.
  PeerState last() {
    std::lock_guard lock(mutex);
    return states.empty() ? PeerState::New : states.back();
  }
  bool sawState(PeerState s) {
    std::lock_guard lock(mutex);
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
};

class Pair {
 public:
  using Factory = std::function<std::shared_ptr<PeerConnection>(const Configuration&)>;

  // Wires each side's local candidates to the other side's deliver, and records that side's
  // states, signaling states and announced channels in its Side.
  explicit Pair(Configuration config = loopback(), const Factory& make = createPeerConnection) {
    for (auto* side : {&a, &b}) {
      side->pc = make(config);
      auto* other = side == &a ? &b : &a;
      side->pc->onLocalCandidate([this, other](Candidate c) { deliver(*other, std::move(c)); });
      side->pc->onStateChange([side](PeerState s) {
        std::lock_guard lock(side->mutex);
        side->states.push_back(s);
      });
      side->pc->onSignalingStateChange([side](SignalingState s) {
        std::lock_guard lock(side->mutex);
        side->signaling.push_back(s);
      });
      side->pc->onDataChannel([side](std::shared_ptr<DataChannel> dc) {
        std::lock_guard lock(side->mutex);
        side->announced.push_back(std::move(dc));
      });
    }
  }

  // Closing first: no callback (they point into this object) runs after.
  ~Pair() {
    if (a.pc) a.pc->close();
    if (b.pc) b.pc->close();
  }

  static Configuration loopback() {
    Configuration c;
    c.allowLoopback = true;
    return c;
  }

  // a offers, b answers. Candidates trickle once the receiving side has its remote description.
  void negotiate() {
    // offerTransform, if set, rewrites the offer's SDP before b receives it. answerTransform does
    // the same for the answer before a receives it.
    a.pc->setLocalDescription();
    auto offer = *a.pc->localDescription();
    if (offerTransform) offer.sdp = offerTransform(offer.sdp);
    b.pc->setRemoteDescription(offer);
    // Marked only after setRemoteDescription, so candidates from a arriving until then were held
    // rather than added ahead of b's remote description.
    markRemote(b);
    b.pc->setLocalDescription();
    auto answer = *b.pc->localDescription();
    if (answerTransform) answer.sdp = answerTransform(answer.sdp);
    a.pc->setRemoteDescription(answer);
    markRemote(a);
  }

  Side a, b;
  std::function<std::string(std::string)> offerTransform;
  std::function<std::string(std::string)> answerTransform;

 private:
  // Holds a candidate while the receiving side has no remote description. Otherwise it adds the
  // candidate with the mutex released, and drops any Error from addRemoteCandidate.
  void deliver(Side& to, Candidate c) {
    std::unique_lock lock(to.mutex);
    if (!to.remoteSet) {
      to.candidates.push_back(std::move(c));
      return;
    }
    lock.unlock();
    try {
      to.pc->addRemoteCandidate(c);
    } catch (const Error&) {
    }
  }
  // Sets remoteSet and takes the held candidates in one locked step, so each later candidate goes
  // directly through deliver. The held ones are then added outside the lock, in arrival order.
  void markRemote(Side& side) {
    std::vector<Candidate> held;
    {
      std::lock_guard lock(side.mutex);
      side.remoteSet = true;
      held.swap(side.candidates);
    }
    for (auto& c : held) side.pc->addRemoteCandidate(c);
  }
};

}  // namespace quillo::rtc::testing
