// When to ask the peer for an answer at once after a retransmission
// timeout. The timeout puts usrsctp's congestion window back at one packet,
// so one DATA packet goes and nothing more until it is acknowledged; a
// browser's SCTP acknowledges every second packet at once but holds the SACK
// for a lone one up to 200 ms. A HEARTBEAT sent behind that packet is
// answered at once, and the SACK travels with the answer.
//
// Fed every outgoing DATA packet; asks for the timeout count (process-wide: a
// copy of usrsctp's statistics) only for a packet that can follow a timeout:
// one resending a chunk, or the first after a quiet spell.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillo::rtc {

class TimeoutNudge {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer than the gaps of a steady flow, shorter than the 250 ms minimum
  // retransmission timeout.
  static constexpr std::chrono::milliseconds kQuiet{50};

  explicit TimeoutNudge(std::uint32_t timeoutsSoFar) : timeoutsSeen_(timeoutsSoFar) {}

  // A packet whose first DATA chunk has `tsn` goes at `now`; `timeouts()`
  // reads the count of retransmission timeouts. True: send a HEARTBEAT now.
  template <typename ReadTimeouts>
  bool onData(std::uint32_t tsn, Clock::time_point now, ReadTimeouts&& timeouts) {
    bool resent = anySent_ && static_cast<std::int32_t>(tsn - highest_) <= 0;
    if (!resent) {
      highest_ = tsn;
      anySent_ = true;
    }
    bool quiet = lastData_ == Clock::time_point{} || now - lastData_ >= kQuiet;
    lastData_ = now;
    if (!resent && !quiet) return false;
    std::uint32_t count = timeouts();
    if (count == timeoutsSeen_) return false;
    timeoutsSeen_ = count;
    return true;
  }

 private:
  std::uint32_t timeoutsSeen_;
  std::uint32_t highest_ = 0;
  bool anySent_ = false;
  Clock::time_point lastData_{};
};

}  // namespace quillo::rtc
