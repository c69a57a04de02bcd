// ICE transport: one libnice agent with one stream and one component, trickle
// candidates in SDP form, STUN and TURN (UDP, TCP, TLS) servers, the "relay"
// policy and consent freshness. Packets sent before a pair is selected are
// held and sent as soon as one is, so a DTLS flight answered early is not lost.
// A thread may hold its packets for a burst (hold() … release()): on a plain
// UDP pair they then go to the selected socket a burst at a time
// (datagram_batch.h); on a relayed or TCP pair, one by one through libnice.
#pragma once

#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "datagram_batch.h"
#include "event_loop.h"
#include "sdp.h"
#include "stack.h"

namespace quillo::rtc {

class IceTransport {
 public:
  enum class State { New, Checking, Connected, Failed };

  struct Callbacks {
    std::function<void(const sdp::CandidateLine&)> candidate;  // a local candidate
    std::function<void()> gatheringDone;
    std::function<void(State)> state;
    std::function<void(std::span<const std::uint8_t>)> packet;  // on the loop thread
  };

  IceTransport(EventLoop& loop, const Configuration& config, Callbacks callbacks);
  ~IceTransport();

  void setControlling(bool controlling);
  void gather();
  std::string localUfrag() const { return ufrag_; }
  std::string localPwd() const { return pwd_; }

  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // Returns false when the candidate cannot be used (unknown address form, tcp).
  bool addRemoteCandidate(const sdp::CandidateLine& candidate);
  void remoteGatheringDone();

  // Sends one datagram; held while no pair is selected yet.
  void send(std::span<const std::uint8_t> packet);
  // What this thread sends from now on is held and goes out at release(), in
  // order, and before anything another thread sends meanwhile. One thread
  // holds at a time (the SCTP worker, for each turn); release() is a no-op on
  // another thread.
  void hold();
  void release();
  // Stops sending and starts releasing TURN allocations; waitReleased()
  // waits (bounded) for that before the loop stops.
  void stop();
  void waitReleased(std::chrono::milliseconds timeout);

  // Datagrams and their bytes, both ways, once a pair is selected.
  void addStats(TransportStats& stats) const;

 private:
  static void onCandidate(NiceAgent*, NiceCandidate*, gpointer);
  static void onGatheringDone(NiceAgent*, guint, gpointer);
  static void onComponentState(NiceAgent*, guint, guint, guint, gpointer);
  static void onSelectedPair(NiceAgent*, guint, guint, gchar*, gchar*, gpointer);
  static void onReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer);
  void flushHeld();
  void enlargeSocketBuffers();
  // The socket and address of the selected pair when it is a plain UDP pair
  // of ours (a host or server-reflexive candidate), for sending bursts past
  // libnice; none otherwise (relayed, TCP, nothing selected).
  void chooseDirectPath();
  // Under batchMutex_.
  void flushBatch();
  bool sendThroughAgent(std::span<const std::uint8_t> packet);
  // How often a held packet goes through libnice instead, so that libnice's
  // refusal (consent to send withdrawn) ends the direct path.
  static constexpr std::chrono::milliseconds kAgentCheck{100};
  static constexpr int kSocketBuffer = 4 * 1024 * 1024;
  // The interval between two connectivity checks, in milliseconds.
  static constexpr guint kCheckPacingMs = 5;

  EventLoop& loop_;
  Callbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::string ufrag_, pwd_;
  bool iceTcp_ = false;
  std::atomic<bool> stopped_{false};
  std::mutex heldMutex_;
  bool selected_ = false;
  std::vector<std::vector<std::uint8_t>> held_;
  std::mutex stateMutex_;
  State state_ = State::New;  // under stateMutex_
  std::atomic<std::uint64_t> sent_{0}, sentBytes_{0}, received_{0}, receivedBytes_{0};
  std::atomic<std::uint64_t> sendCalls_{0};
  GSource* recursing_ = nullptr;  // the last source onReceive was called from; on the loop thread
  std::mutex pathMutex_;          // taken before batchMutex_
  std::mutex batchMutex_;         // taken before libnice's own lock, never after
  std::thread::id holder_;
  DatagramBatch batch_;
  std::unique_ptr<UdpSocketSink> direct_;
  std::chrono::steady_clock::time_point nextAgentCheck_{};
  struct Release {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Release> release_ = std::make_shared<Release>();
};

}  // namespace quillo::rtc
