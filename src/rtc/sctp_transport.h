// SCTP transport over DTLS: usrsctp in AF_CONN mode. Every socket call of
// an association runs on the transport's own worker thread; usrsctp's upcall
// only wakes it. Messages are sent with explicit end-of-record, so a
// non-blocking send that takes only part of a message is continued later,
// never merged with the next message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "sctp_params.h"
#include "stack.h"
#include "timeout_nudge.h"

struct socket;

namespace quillo::rtc {

class SctpTransport {
 public:
  // usrsctp's process-wide set-up (its threads and settings), done by the
  // first transport if not before.
  static void prepareLibrary();
  struct Callbacks {
    // One SCTP packet for the DTLS transport; may be called from usrsctp's threads.
    std::function<void(std::span<const std::uint8_t>)> send;
    std::function<void()> connected;
    std::function<void()> closed;  // the association ended (ABORT, SHUTDOWN or lost)
    std::function<void(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t>)> message;
    std::function<void(std::uint16_t stream)> incomingReset;            // the peer closed its side of a stream
    std::function<void(std::uint16_t stream, std::size_t bytes)> sent;  // bytes that left the send queue
    // Around each turn of the worker (its queued tasks, then reading and
    // sending): the packets the turn makes may be held from burstStart and
    // go out together at burstEnd.
    std::function<void()> burstStart, burstEnd;
    // Each received record as the worker takes it (to hand it to usrsctp
    // while the association lives), in that order; optional, for tests of
    // the hand-over.
    std::function<void(std::span<const std::uint8_t>)> inbound;
  };

  explicit SctpTransport(Callbacks callbacks);
  ~SctpTransport();  // aborts and joins the worker
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Connects (after DTLS is up). Received messages larger than
  // maxMessageSize are dropped and reported as the end of their stream.
  void start(std::uint16_t localPort, std::uint16_t remotePort, std::size_t maxMessageSize);
  // A decrypted record from DTLS. Records are handed to usrsctp in the order
  // they came. With wake false the worker is not woken for this one: the
  // caller gathers a batch and calls wakeForInput() or endInputBatch() at its
  // end (the worker also takes what is waiting whenever it wakes for
  // anything else, and is woken anyway once kInputBatch records wait).
  void input(std::vector<std::uint8_t> packet, bool wake = true);
  void wakeForInput();
  // Ends a batch as wakeForInput() does, except that when the worker is idle
  // (in no turn, nothing queued for it) the turn it would run for the
  // waiting records runs here, on the caller's thread, while the worker
  // stays asleep: one thread hand-over less each way. Its callbacks then run
  // on this thread. Not from a callback of this transport.
  void endInputBatch();
  // Small enough that on a long turn (a whole sent burst waiting in the
  // socket) the worker starts while the loop still reads: with 64 the
  // receiver acknowledged later and ours → ours ran slower.
  static constexpr std::size_t kInputBatch = 16;
  void send(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data);
  // Resets the outgoing stream once everything queued on it has been sent.
  void resetStream(std::uint16_t stream);
  // Stops taking received messages from usrsctp (its receive window then
  // closes and the sender is held back) until resumed.
  void pauseReading(bool paused);
  // Sends ABORT and stops; waits until the ABORT has been handed to DTLS.
  void close();
  bool onWorkerThread() const { return worker_.get_id() == std::this_thread::get_id(); }
  // Whether the caller is running a turn of the worker: on the worker, or
  // in endInputBatch().
  bool inTurn() const { return onWorkerThread() || borrower_.load() == std::this_thread::get_id(); }

  // Packet counters (ours as they leave, the peer's as they arrive), the
  // association's windows and usrsctp's retransmission counters.
  void addStats(TransportStats& stats);

  // Counts the chunks of SCTP packets in one direction.
  struct PacketCounters {
    std::atomic<std::uint64_t> packets{0}, bytes{0}, dataChunks{0}, dataPackets{0}, fullPackets{0};
    std::atomic<std::uint64_t> sacks{0}, gapSacks{0}, duplicateTsns{0};
    std::atomic<std::uint64_t> dataPayloadBytes{0};
    std::atomic<std::uint32_t> cumulativeTsn{0};  // of the latest SACK
    void count(std::span<const std::uint8_t> packet);
  };

 private:
  struct Outgoing {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    bool reset = false;  // a marker: reset this stream here
  };

  void run();
  // One turn: the tasks, then the records, then reading and sending.
  void turn(const std::deque<std::function<void()>>& tasks, const std::vector<std::vector<std::uint8_t>>& inbound,
            bool poll);
  bool workerReady() const { return stop_ || poll_ || inboundWake_ || !tasks_.empty(); }
  void post(std::function<void()> task);
  void doStart();
  void doClose();
  void pollSocket();
  void flush();
  bool tryReset(std::uint16_t stream);
  void limitInFlight();
  // After a retransmission timeout, a HEARTBEAT behind the first DATA packet
  // (see timeout_nudge.h): watched on usrsctp's threads, asked for on the worker.
  void watchForTimeout(std::span<const std::uint8_t> packet);
  void demandHeartbeat();
  // The floor stays below what Chromium's receive socket holds (128 KiB of
  // kernel memory, about 57 of our datagrams) with room for a stall.
  static constexpr std::size_t kMinSendBuffer = 40 * 1024, kMaxSendBuffer = 2 * 1024 * 1024;
  static constexpr int kSampleMs = 50;
  static constexpr std::chrono::seconds seconds10() { return std::chrono::seconds(10); }
  void handleNotification(const std::vector<std::uint8_t>& n);
  static void upcall(struct socket*, void* arg, int flags);
  static int output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
  friend struct SctpGlobal;

  Callbacks callbacks_;
  PacketCounters sentCounters_, receivedCounters_;
  std::uint16_t localPort_ = sctp::kPort, remotePort_ = sctp::kPort;
  std::size_t maxMessageSize_ = 65536;
  std::uintptr_t id_;
  struct socket* sock_ = nullptr;
  bool connected_ = false;
  bool ended_ = false;

  // Worker state.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::vector<std::uint8_t>> inbound_;  // records for usrsctp, after the tasks
  bool inboundWake_ = false;                        // the worker is to take inbound_
  std::atomic<bool> inboundHeld_{false};            // records wait without a wake-up
  bool poll_ = false;
  std::atomic<bool> readPaused_{false};
  bool stop_ = false;
  bool workerTurn_ = false;  // the worker is in a turn
  // Another thread runs a turn (endInputBatch): the worker waits, and
  // nothing wakes it until that turn ends and finds work for it.
  bool borrowed_ = false;
  bool retryResets_ = false;  // resets wait for another try: the worker wakes every 20 ms
  std::atomic<std::thread::id> borrower_{};
  std::vector<std::vector<std::uint8_t>> borrowedInbound_;  // the borrowed turn's records
  bool borrowerPoll_ = false;                               // an upcall came during the borrowed turn
  std::thread worker_;

  std::mutex nudgeMutex_;  // output comes from usrsctp's threads
  TimeoutNudge nudge_;
  std::atomic<std::uint64_t> heartbeatsDemanded_{0};
  std::atomic<std::uint64_t> turnsOnWorker_{0}, turnsHere_{0}, recordsHere_{0};

  // Owned by the worker thread.
  std::deque<Outgoing> queue_;
  std::set<std::uint16_t> pendingResets_;
  std::vector<std::uint8_t> partial_, notification_;
  std::uint16_t partialStream_ = 0;
  std::uint32_t partialPpid_ = 0;
  bool partialTooLarge_ = false;
  struct Window {
    std::chrono::steady_clock::time_point lastSample{};
    std::uint32_t lastCumulativeTsn = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> rates, rtts;
    std::size_t sendBuffer = 0;
  } window_;
};

}  // namespace quillo::rtc
