#include "sctp_transport.h"
#include "crc32c.h"
#include "trace.h"

#include "sctp_params.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace quillo::rtc {

// usrsctp is process-wide: one initialisation, and a table from the
// registered AF_CONN address to its live transport so that the output
// callback never reaches a transport being destroyed.
struct SctpGlobal {
  std::shared_mutex mutex;
  std::unordered_map<std::uintptr_t, SctpTransport*> live;
  std::atomic<std::uintptr_t> nextId{1};

  static SctpGlobal& get() {
    static SctpGlobal* g = [] {
      auto* g = new SctpGlobal;
      usrsctp_init(0, &SctpTransport::output, nullptr);
      // usrsctp neither checks the checksum of the packets it is given nor
      // fills it in on those it sends; output() does the latter. A packet
      // reaches us only inside a DTLS record whose integrity OpenSSL has
      // checked, so a second check of the same bytes catches nothing.
      usrsctp_enable_crc32c_offload();
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      usrsctp_sysctl_set_sctp_pr_enable(0);
      usrsctp_sysctl_set_sctp_auto_asconf(0);
      usrsctp_sysctl_set_sctp_asconf_enable(0);
      usrsctp_sysctl_set_sctp_reconfig_enable(1);
      usrsctp_sysctl_set_sctp_nrsack_enable(0);
      usrsctp_sysctl_set_sctp_sendspace(sctp::kSocketBuffer);
      usrsctp_sysctl_set_sctp_recvspace(sctp::kSocketBuffer);
      usrsctp_sysctl_set_sctp_max_chunks_on_queue(sctp::kMaxChunksOnQueue);
      usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
      // One SACK per four packets rather than two: from a fast sender
      // (Chromium) every second packet's SACK came back as a datagram of its
      // own, overflowed its small receive socket while it was busy sending,
      // and the lost SACKs turned into its timeouts and duplicate sends. The
      // 20 ms timer still acknowledges a trickle at once.
      usrsctp_sysctl_set_sctp_sack_freq_default(4);
      // Above the 200 ms delayed-ack timer of browsers' SCTP. 120 ms was
      // tried: at a load average of 13 Chromium's receiver stalled past it
      // so often that timeouts towards it rose to 220-250 per 100 MiB, each
      // resending all in flight with the window back at one packet.
      usrsctp_sysctl_set_sctp_rto_min_default(250);
      usrsctp_sysctl_set_sctp_rto_initial_default(1000);
      usrsctp_sysctl_set_sctp_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
      usrsctp_sysctl_set_sctp_blackhole(2);
      return g;
    }();
    return *g;
  }
};

int SctpTransport::output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto& g = SctpGlobal::get();
  std::shared_lock lock(g.mutex);
  auto it = g.live.find(reinterpret_cast<std::uintptr_t>(addr));
  if (it == g.live.end()) return -1;
  std::span<std::uint8_t> writable(static_cast<std::uint8_t*>(buffer), length);
  sealSctpChecksum(writable);
  std::span<const std::uint8_t> packet(writable);
  it->second->sentCounters_.count(packet);
  it->second->callbacks_.send(packet);
  it->second->watchForTimeout(packet);
  return 0;
}

namespace {

std::uint32_t dataTimeouts() {
  struct sctpstat g {};
  usrsctp_get_stat(&g);
  return g.sctps_timodata;
}

// The TSN of the packet's first DATA or I-DATA chunk, if it has one.
std::optional<std::uint32_t> firstTsn(std::span<const std::uint8_t> packet) {
  constexpr std::size_t kCommonHeader = 12;
  for (std::size_t pos = kCommonHeader; pos + 8 <= packet.size();) {
    std::uint8_t type = packet[pos];
    if (type == 0 || type == 64)
      return (std::uint32_t(packet[pos + 4]) << 24) | (std::uint32_t(packet[pos + 5]) << 16) |
             (std::uint32_t(packet[pos + 6]) << 8) | packet[pos + 7];
    std::size_t length = (std::size_t(packet[pos + 2]) << 8) | packet[pos + 3];
    if (length < 4) break;
    pos += (length + 3) & ~std::size_t(3);
  }
  return std::nullopt;
}

}  // namespace

void SctpTransport::watchForTimeout(std::span<const std::uint8_t> packet) {
  auto tsn = firstTsn(packet);
  if (!tsn) return;
  bool nudge;
  {
    std::lock_guard lock(nudgeMutex_);
    nudge = nudge_.onData(*tsn, TimeoutNudge::Clock::now(), dataTimeouts);
  }
  // Not from here: usrsctp calls this with the association locked.
  if (nudge) post([this] { demandHeartbeat(); });
}

void SctpTransport::demandHeartbeat() {
  if (!sock_ || ended_) return;
  struct sctp_paddrparams spp;
  std::memset(&spp, 0, sizeof spp);
  auto* remote = reinterpret_cast<struct sockaddr_conn*>(&spp.spp_address);
  remote->sconn_family = AF_CONN;
  remote->sconn_port = htons(remotePort_);
  remote->sconn_addr = reinterpret_cast<void*>(id_);
  spp.spp_flags = SPP_HB_DEMAND;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &spp, sizeof spp) == 0)
    heartbeatsDemanded_.fetch_add(1, std::memory_order_relaxed);
}

void SctpTransport::upcall(struct socket*, void* arg, int) {
  auto* self = static_cast<SctpTransport*>(arg);
  // From inside a turn run by endInputBatch (usrsctp_conninput's own
  // wake-ups): that turn reads the socket next, and hands on what comes
  // after that.
  if (self->borrower_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    self->borrowerPoll_ = true;
    return;
  }
  bool wake;
  {
    std::lock_guard lock(self->mutex_);
    self->poll_ = true;
    wake = !self->borrowed_;
  }
  if (wake) self->wake_.notify_one();
}

void SctpTransport::prepareLibrary() { SctpGlobal::get(); }

SctpTransport::SctpTransport(Callbacks callbacks)
    : callbacks_(std::move(callbacks)), nudge_((SctpGlobal::get(), dataTimeouts())) {
  auto& g = SctpGlobal::get();
  id_ = g.nextId++;
  {
    std::unique_lock lock(g.mutex);
    g.live[id_] = this;
  }
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  worker_ = std::thread([this] { run(); });
}

SctpTransport::~SctpTransport() {
  close();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  auto& g = SctpGlobal::get();
  std::unique_lock lock(g.mutex);
  g.live.erase(id_);
}

void SctpTransport::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    tasks_.push_back(std::move(task));
    wake = !borrowed_;
  }
  if (wake) wake_.notify_one();
}

void SctpTransport::run() {
  // Swapped with the shared queues under the lock (no allocation there) and
  // emptied after the turn, keeping their storage for the next.
  std::deque<std::function<void()>> tasks;
  std::vector<std::vector<std::uint8_t>> inbound;
  std::unique_lock lock(mutex_);
  for (;;) {
    workerTurn_ = false;
    // Never while another thread runs a turn; with resets waiting, every
    // 20 ms whether woken or not.
    for (;;) {
      if (!borrowed_ && workerReady()) break;
      if (borrowed_ || !retryResets_)
        wake_.wait(lock);
      else if (wake_.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout && !borrowed_)
        break;
    }
    if (stop_ && tasks_.empty() && inbound_.empty()) return;
    workerTurn_ = true;
    tasks.swap(tasks_);
    // Every record waiting goes in this turn, woken for or not.
    inbound.swap(inbound_);
    inboundWake_ = false;
    inboundHeld_.store(false, std::memory_order_relaxed);
    bool poll = poll_;
    poll_ = false;
    lock.unlock();
    turnsOnWorker_.fetch_add(1, std::memory_order_relaxed);
    turn(tasks, inbound, poll);
    tasks.clear();
    inbound.clear();
    lock.lock();
    retryResets_ = !pendingResets_.empty();
  }
}

void SctpTransport::turn(const std::deque<std::function<void()>>& tasks,
                         const std::vector<std::vector<std::uint8_t>>& inbound, bool poll) {
  if (callbacks_.burstStart) callbacks_.burstStart();
  for (auto& t : tasks) t();
  for (auto& p : inbound) {
    if (callbacks_.inbound) callbacks_.inbound(p);
    receivedCounters_.count(p);
    if (sock_ && !ended_) usrsctp_conninput(reinterpret_cast<void*>(id_), p.data(), p.size(), 0);
  }
  // What usrsctp reported while taking the records is read now.
  borrowerPoll_ = false;
  if (sock_ && (poll || !tasks.empty() || !inbound.empty() || !pendingResets_.empty())) pollSocket();
  if (callbacks_.burstEnd) callbacks_.burstEnd();
}

void SctpTransport::endInputBatch() {
  if (!inboundHeld_.exchange(false, std::memory_order_relaxed)) return;
  bool poll = false;
  {
    std::lock_guard lock(mutex_);
    if (inbound_.empty()) return;
    // The worker is in a turn, or woken (or about to be) for something:
    // it takes the records too.
    if (workerTurn_ || borrowed_ || workerReady() || inTurn()) {
      bool wake = !inboundWake_ && !borrowed_;
      inboundWake_ = true;
      if (wake) wake_.notify_one();
      return;
    }
    borrowed_ = true;
    borrowedInbound_.swap(inbound_);
    poll = poll_;
    poll_ = false;
  }
  borrower_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  turnsHere_.fetch_add(1, std::memory_order_relaxed);
  recordsHere_.fetch_add(borrowedInbound_.size(), std::memory_order_relaxed);
  static const std::deque<std::function<void()>> noTasks;
  turn(noTasks, borrowedInbound_, poll);
  bool handOn = borrowerPoll_;
  borrower_.store(std::thread::id{}, std::memory_order_relaxed);
  borrowedInbound_.clear();
  bool wake;
  {
    std::lock_guard lock(mutex_);
    borrowed_ = false;
    if (handOn) poll_ = true;
    bool resets = !pendingResets_.empty();
    // The worker waits untimed unless it knew of resets when it went to sleep.
    wake = workerReady() || (resets && !retryResets_);
    retryResets_ = resets;
  }
  if (wake) wake_.notify_one();
}

void SctpTransport::start(std::uint16_t localPort, std::uint16_t remotePort, std::size_t maxMessageSize) {
  post([this, localPort, remotePort, maxMessageSize] {
    localPort_ = localPort;
    remotePort_ = remotePort;
    maxMessageSize_ = maxMessageSize;
    doStart();
  });
}

void SctpTransport::doStart() {
  if (sock_ || ended_) return;
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) {
    ended_ = true;
    if (callbacks_.closed) callbacks_.closed();
    return;
  }
  usrsctp_set_upcall(sock_, &SctpTransport::upcall, this);
  usrsctp_set_non_blocking(sock_, 1);

  struct linger lingerOpt {};
  lingerOpt.l_onoff = 1;
  lingerOpt.l_linger = 0;  // close() sends ABORT
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof lingerOpt);

  int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);

  struct sctp_assoc_value av {};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);

  // Each event must be switched on with its own sctp_event (the old
  // sctp_event_subscribe has no stream-reset field).
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    struct sctp_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }

  struct sctp_initmsg init {};
  init.sinit_num_ostreams = sctp::kStreams;
  init.sinit_max_instreams = sctp::kStreams;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);

  struct sctp_paddrparams spp;
  std::memset(&spp, 0, sizeof spp);
  spp.spp_flags = SPP_PMTUD_DISABLE;
  spp.spp_pathmtu = sctp::kPathMtu;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &spp, sizeof spp);

  int bufSize = sctp::kSocketBuffer;
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  window_.sendBuffer = kMaxSendBuffer;
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);

  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort_);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
    ended_ = true;
    if (callbacks_.closed) callbacks_.closed();
    return;
  }
  struct sockaddr_conn remote {};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remotePort_);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  int r = usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
  if (r < 0 && errno != EINPROGRESS) {
    ended_ = true;
    if (callbacks_.closed) callbacks_.closed();
  }
}

void SctpTransport::input(std::vector<std::uint8_t> packet, bool wake) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    inbound_.push_back(std::move(packet));
    if (inbound_.size() >= kInputBatch) wake = true;
    if (!wake) {
      inboundHeld_.store(true, std::memory_order_relaxed);
      return;
    }
    inboundWake_ = true;
    if (borrowed_) return;  // the borrowed turn wakes the worker at its end
  }
  wake_.notify_one();
}

void SctpTransport::wakeForInput() {
  if (!inboundHeld_.exchange(false, std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    if (inbound_.empty()) return;
    inboundWake_ = true;
    if (borrowed_) return;
  }
  wake_.notify_one();
}

void SctpTransport::send(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data) {
  post([this, stream, ppid, d = std::move(data)]() mutable { queue_.push_back(Outgoing{stream, ppid, std::move(d)}); });
}

void SctpTransport::resetStream(std::uint16_t stream) {
  post([this, stream] {
    Outgoing marker{stream, 0, {}};
    marker.reset = true;
    queue_.push_back(std::move(marker));
  });
}

void SctpTransport::pauseReading(bool paused) {
  if (readPaused_.exchange(paused) == paused) return;
  if (!paused) {
    {
      std::lock_guard lock(mutex_);
      poll_ = true;
      if (borrowed_) return;
    }
    wake_.notify_one();
  }
}

void SctpTransport::close() {
  std::promise<void> done;
  auto future = done.get_future();
  bool posted = false, wake = false;
  const bool inTurn = this->inTurn();
  {
    std::lock_guard lock(mutex_);
    if (!stop_ && !inTurn) {
      tasks_.push_back([this, &done] {
        doClose();
        done.set_value();
      });
      posted = true;
      wake = !borrowed_;
    }
  }
  if (posted) {
    if (wake) wake_.notify_one();
    future.wait();
  } else if (inTurn) {
    doClose();
  }
}

void SctpTransport::doClose() {
  if (sock_) {
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    usrsctp_close(sock_);  // with SO_LINGER 0: ABORT
    sock_ = nullptr;
  }
  ended_ = true;
  queue_.clear();
  pendingResets_.clear();
}

bool SctpTransport::tryReset(std::uint16_t stream) {
  std::uint8_t buf[sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t)];
  std::memset(buf, 0, sizeof buf);
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf);
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof buf) == 0) return true;
  // A reset already under way: try again shortly; anything else: give up.
  return !(errno == EAGAIN || errno == EBUSY || errno == EALREADY || errno == EINPROGRESS);
}

void SctpTransport::flush() {
  std::map<std::uint16_t, std::size_t> sent;
  for (auto it = pendingResets_.begin(); it != pendingResets_.end();) {
    if (tryReset(*it))
      it = pendingResets_.erase(it);
    else
      ++it;
  }
  while (connected_ && !queue_.empty()) {
    Outgoing& m = queue_.front();
    if (m.reset) {
      if (!tryReset(m.stream)) pendingResets_.insert(m.stream);
      queue_.pop_front();
      continue;
    }
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = m.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    std::size_t left = m.data.size() - m.offset;
    ssize_t n = usrsctp_sendv(sock_, m.data.data() + m.offset, left, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) break;
      // The association is gone; the closed notification follows.
      break;
    }
    if (n == 0) break;
    m.offset += static_cast<std::size_t>(n);
    sent[m.stream] += static_cast<std::size_t>(n);
    if (m.offset < m.data.size()) break;  // the rest goes when there is room again
    queue_.pop_front();
  }
  if (callbacks_.sent)
    for (auto& [stream, bytes] : sent) callbacks_.sent(stream, bytes);
  if (connected_) limitInFlight();
}

void SctpTransport::limitInFlight() {
  // usrsctp's congestion window grows until packets are lost. On a path
  // with a tiny round trip (loopback, a LAN) the receiver's UDP socket is the
  // only queue, and Chromium's holds 128 KiB (a few dozen packets): a window above that
  // overflows it whenever its reader stalls, and each loss costs a fast
  // retransmit or a timeout of at least 250 ms. So the send buffer (all data handed to
  // usrsctp and not yet acknowledged) is held to twice the path's
  // bandwidth-delay product: the highest delivery rate of the last 10 s times
  // the lowest smoothed round trip of the last 10 s, never below 40 KiB.
  using namespace std::chrono;
  auto now = steady_clock::now();
  if (now - window_.lastSample < milliseconds(kSampleMs)) return;
  struct sctp_status status;
  std::memset(&status, 0, sizeof status);
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return;
  double seconds = duration<double>(now - window_.lastSample).count();
  bool first = window_.lastSample == steady_clock::time_point{};
  window_.lastSample = now;
  // Delivered: what the peer's SACKs acknowledged (its cumulative TSN moved
  // on by so many chunks of our average DATA payload). What usrsctp accepted
  // from us is no measure: it takes a whole send buffer at once.
  std::uint32_t cumulative = receivedCounters_.cumulativeTsn.load(std::memory_order_relaxed);
  std::uint32_t chunks = first ? 0 : cumulative - window_.lastCumulativeTsn;
  window_.lastCumulativeTsn = cumulative;
  if (first) return;
  std::uint64_t sentChunks = sentCounters_.dataChunks.load(std::memory_order_relaxed);
  double payload = sentChunks ? double(sentCounters_.dataPayloadBytes.load(std::memory_order_relaxed)) / sentChunks : 0;
  if (chunks > 1u << 24) chunks = 0;  // a SACK from before our first sample
  double delivered = chunks * payload;
  auto expire = [&](auto& q) {
    while (!q.empty() && now - q.front().first > seconds10()) q.pop_front();
  };
  window_.rates.emplace_back(now, delivered / seconds);
  // No round trip measured yet reads as 0: not a sample (it would hold the
  // cap at its floor for 10 s on a long path).
  if (status.sstat_primary.spinfo_srtt > 0) window_.rtts.emplace_back(now, status.sstat_primary.spinfo_srtt);
  expire(window_.rates);
  expire(window_.rtts);
  double rate = 0, rtt = 1e9;
  for (auto& [t, r] : window_.rates) rate = std::max(rate, r);
  for (auto& [t, r] : window_.rtts) rtt = std::min<double>(rtt, r);
  auto cap = static_cast<std::size_t>(2 * rate * rtt / 1000);
  cap = std::clamp<std::size_t>(cap, kMinSendBuffer, kMaxSendBuffer);
  if (cap == window_.sendBuffer) return;
  // Small changes are not worth a call.
  if (window_.sendBuffer && cap > window_.sendBuffer * 9 / 10 && cap < window_.sendBuffer * 11 / 10) return;
  window_.sendBuffer = cap;
  int size = static_cast<int>(cap);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void SctpTransport::pollSocket() {
  static thread_local std::vector<std::uint8_t> buf(sctp::kReadBuffer);
  while (sock_ && !ended_ && !readPaused_) {
    struct sctp_rcvinfo info {};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    struct sockaddr_conn from {};
    socklen_t fromLen = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<struct sockaddr*>(&from), &fromLen, &info,
                              &infoLen, &infoType, &flags);
    if (n < 0) break;
    if (n == 0) {  // the association has ended
      if (!ended_) {
        ended_ = true;
        if (callbacks_.closed) callbacks_.closed();
      }
      return;
    }
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), buf.begin(), buf.begin() + n);
      if (flags & MSG_EOR) {
        auto note = std::move(notification_);
        notification_.clear();
        handleNotification(note);
      }
      continue;
    }
    if (partial_.empty() && !partialTooLarge_) {
      partialStream_ = info.rcv_sid;
      partialPpid_ = ntohl(info.rcv_ppid);
    }
    if (!partialTooLarge_) {
      if (partial_.size() + static_cast<std::size_t>(n) > maxMessageSize_) {
        partialTooLarge_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.insert(partial_.end(), buf.begin(), buf.begin() + n);
      }
    }
    if (flags & MSG_EOR) {
      if (partialTooLarge_) {
        // More than we said we take: that channel cannot continue.
        partialTooLarge_ = false;
        if (callbacks_.incomingReset) callbacks_.incomingReset(partialStream_);
      } else if (callbacks_.message) {
        auto message = std::move(partial_);
        partial_ = {};
        callbacks_.message(partialStream_, partialPpid_, std::move(message));
      }
      partial_.clear();
    }
  }
  if (!ended_) flush();
}

void SctpTransport::PacketCounters::count(std::span<const std::uint8_t> packet) {
  constexpr std::size_t kCommonHeader = 12;
  // Packets this close to the 1200-byte limit count as full.
  constexpr std::size_t kFull = 1200 - 64;
  if (packet.size() < kCommonHeader) return;
  packets.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(packet.size(), std::memory_order_relaxed);
  if (packet.size() >= kFull) fullPackets.fetch_add(1, std::memory_order_relaxed);
  std::size_t pos = kCommonHeader;
  std::uint64_t data = 0;
  while (pos + 4 <= packet.size()) {
    std::uint8_t type = packet[pos];
    std::size_t length = (std::size_t(packet[pos + 2]) << 8) | packet[pos + 3];
    if (length < 4 || pos + length > packet.size()) break;
    if (type == 0 || type == 64) {  // DATA, I-DATA
      ++data;
      dataPayloadBytes.fetch_add(length - (type == 0 ? 16 : 20), std::memory_order_relaxed);
    }
    if (type == 3 && length >= 16) {  // SACK: gap blocks and duplicate TSNs
      sacks.fetch_add(1, std::memory_order_relaxed);
      std::uint32_t cumulative = (std::uint32_t(packet[pos + 4]) << 24) | (std::uint32_t(packet[pos + 5]) << 16) |
                                 (std::uint32_t(packet[pos + 6]) << 8) | packet[pos + 7];
      cumulativeTsn.store(cumulative, std::memory_order_relaxed);
      std::uint16_t gaps = std::uint16_t((packet[pos + 12] << 8) | packet[pos + 13]);
      std::uint16_t dups = std::uint16_t((packet[pos + 14] << 8) | packet[pos + 15]);
      if (gaps) gapSacks.fetch_add(1, std::memory_order_relaxed);
      duplicateTsns.fetch_add(dups, std::memory_order_relaxed);
    }
    pos += (length + 3) & ~std::size_t(3);
  }
  if (data) {
    dataChunks.fetch_add(data, std::memory_order_relaxed);
    dataPackets.fetch_add(1, std::memory_order_relaxed);
  }
}

void SctpTransport::addStats(TransportStats& st) {
  auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  st.packetsSent = r(sentCounters_.packets);
  st.packetBytesSent = r(sentCounters_.bytes);
  st.dataChunksSent = r(sentCounters_.dataChunks);
  st.dataPacketsSent = r(sentCounters_.dataPackets);
  st.fullPacketsSent = r(sentCounters_.fullPackets);
  st.sacksSent = r(sentCounters_.sacks);
  st.gapSacksSent = r(sentCounters_.gapSacks);
  st.packetsReceived = r(receivedCounters_.packets);
  st.packetBytesReceived = r(receivedCounters_.bytes);
  st.dataChunksReceived = r(receivedCounters_.dataChunks);
  st.dataPacketsReceived = r(receivedCounters_.dataPackets);
  st.fullPacketsReceived = r(receivedCounters_.fullPackets);
  st.sacksReceived = r(receivedCounters_.sacks);
  st.gapSacksReceived = r(receivedCounters_.gapSacks);
  st.duplicateTsnsReported = r(receivedCounters_.duplicateTsns);

  struct sctpstat g {};
  usrsctp_get_stat(&g);
  st.retransmittedChunks = g.sctps_sendretransdata;
  st.fastRetransmits = g.sctps_sendfastretrans;
  st.timerRetransmits = g.sctps_timodata;
  st.duplicateDataReceived = g.sctps_recvdupdata;
  st.windowProbes = g.sctps_windowprobed;
  st.burstLimited = g.sctps_maxburstqueued;
  st.heartbeatsDemanded = heartbeatsDemanded_.load(std::memory_order_relaxed);
  st.sctpTurnsOnWorker = turnsOnWorker_.load(std::memory_order_relaxed);
  st.sctpTurnsOnLoop = turnsHere_.load(std::memory_order_relaxed);
  st.recordsOnLoop = recordsHere_.load(std::memory_order_relaxed);

  // The association's windows, read on the worker (the socket is its own).
  struct Reply {
    std::promise<void> done;
    struct sctp_status status;
    bool ok = false;
  };
  auto reply = std::make_shared<Reply>();
  auto future = reply->done.get_future();
  post([this, reply] {
    if (sock_) {
      std::memset(&reply->status, 0, sizeof reply->status);
      socklen_t len = sizeof reply->status;
      reply->ok = usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &reply->status, &len) == 0;
    }
    reply->done.set_value();
  });
  // A stopped worker never answers.
  if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready || !reply->ok) return;
  st.peerRwnd = reply->status.sstat_rwnd;
  st.inFlightChunks = reply->status.sstat_unackdata;
  st.queuedChunks = reply->status.sstat_penddata;
  st.cwnd = reply->status.sstat_primary.spinfo_cwnd;
  st.srttMs = reply->status.sstat_primary.spinfo_srtt;
}

void SctpTransport::handleNotification(const std::vector<std::uint8_t>& data) {
  if (data.size() < 8) return;  // type, flags, length
  const auto* n = reinterpret_cast<const union sctp_notification*>(data.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(struct sctp_assoc_change)) return;
      auto state = n->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        if (!connected_) {
          connected_ = true;
          if (tracing()) {
            // Timeouts while associating (process-wide counts): a lost INIT
            // or COOKIE ECHO costs a second or more.
            struct sctpstat g {};
            usrsctp_get_stat(&g);
            traceMark(0, "sctp association up",
                      "INIT timeouts " + std::to_string(g.sctps_timoinit) + ", COOKIE ECHO timeouts " +
                          std::to_string(g.sctps_timocookie));
          }
          if (callbacks_.connected) callbacks_.connected();
        }
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        if (!ended_) {
          ended_ = true;
          queue_.clear();
          if (callbacks_.closed) callbacks_.closed();
        }
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n->sn_strreset_event;
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      if (data.size() < sizeof(struct sctp_stream_reset_event) ||
          ev.strreset_length < sizeof(struct sctp_stream_reset_event))
        break;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      std::size_t count =
          (std::min<std::size_t>(ev.strreset_length, data.size()) - sizeof(struct sctp_stream_reset_event)) /
          sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i)
        if (callbacks_.incomingReset) callbacks_.incomingReset(ev.strreset_stream_list[i]);
      break;
    }
    default:
      break;
  }
}

}  // namespace quillo::rtc
