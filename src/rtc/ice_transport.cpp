#include "ice_transport.h"

#include <netdb.h>
#include <nice/interfaces.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace quillo::rtc {
namespace {

struct ServerUrl {
  std::string scheme;  // stun, turn, turns
  std::string host;
  std::uint16_t port = 0;
  std::string transport;  // udp, tcp (turn only)
};

std::optional<ServerUrl> parseUrl(const std::string& url) {
  ServerUrl u;
  std::string rest;
  if (url.rfind("stun:", 0) == 0) {
    u.scheme = "stun";
    rest = url.substr(5);
  } else if (url.rfind("turns:", 0) == 0) {
    u.scheme = "turns";
    rest = url.substr(6);
  } else if (url.rfind("turn:", 0) == 0) {
    u.scheme = "turn";
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query == "transport=tcp")
      u.transport = "tcp";
    else if (query == "transport=udp")
      u.transport = "udp";
  }
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    u.host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  } else {
    u.host = rest;
  }
  if (u.host.empty()) return std::nullopt;
  unsigned port = u.scheme == "turns" ? 5349 : 3478;
  if (!portText.empty()) {
    try {
      port = static_cast<unsigned>(std::stoul(portText));
    } catch (...) {
      return std::nullopt;
    }
    if (port == 0 || port > 65535) return std::nullopt;
  }
  u.port = static_cast<std::uint16_t>(port);
  if (u.transport.empty()) u.transport = u.scheme == "turns" ? "tcp" : "udp";
  return u;
}

std::optional<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* ai = result; ai && !out; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out = buf;
  }
  freeaddrinfo(result);
  return out;
}

// Taken around our own code's reads and writes of libnice's candidates (not
// around libnice calls, which may call back into us). libnice allocates them
// with GLib's slice allocator, whose reuse of freed memory ThreadSanitizer does
// not see: a candidate we filled in and freed on one thread can come back as
// one libnice hands us on another, for this connection or any other, and the
// lock orders the two for it.
std::mutex& candidateMemory() {
  static std::mutex m;
  return m;
}

const char* typeName(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "host";
}

}  // namespace

IceTransport::IceTransport(EventLoop& loop, const Configuration& config, Callbacks callbacks)
    : loop_(loop), callbacks_(std::move(callbacks)) {
  // Which TURN servers ask for a TCP connection decides whether ICE-TCP is on.
  std::vector<std::pair<ServerUrl, const IceServer*>> relays;
  std::optional<std::pair<std::string, std::uint16_t>> stun;
  for (const auto& server : config.iceServers) {
    for (const auto& url : server.urls) {
      auto u = parseUrl(url);
      if (!u) throw Error("not an ICE server URL: " + url);
      if (u->scheme == "stun") {
        if (!stun) {
          if (auto ip = resolve(u->host)) stun = std::make_pair(*ip, u->port);
        }
      } else {
        relays.emplace_back(*u, &server);
        if (u->transport == "tcp") iceTcp_ = true;
      }
    }
  }

  auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  agent_ = nice_agent_new_full(loop_.context(), NICE_COMPATIBILITY_RFC5245, options);
  if (!agent_) throw Error("cannot create the ICE agent");
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", iceTcp_ ? TRUE : FALSE, "ice-udp", TRUE, "keepalive-conncheck", TRUE,
               nullptr);
  // Connect sooner. A check that reaches the other end before it has our
  // description is lost, and libnice's first retry comes 200 ms later; its
  // 20 ms between checks puts the last of a dozen pairs 240 ms out. Retry
  // first after 50 ms (doubling; two more retries keep the ~25 s total before
  // a pair fails) and pace checks 5 ms apart: libnice sends its checks only
  // from its pacing timer, the first one too (started when the remote
  // candidates arrive), so every connection waited one interval before its
  // first check went out.
  g_object_set(agent_, "stun-initial-timeout", 50u, "stun-max-retransmissions", 9u, "stun-pacing-timer", kCheckPacingMs,
               nullptr);
  if (config.policy == TransportPolicy::Relay) g_object_set(agent_, "force-relay", TRUE, nullptr);
  if (stun) g_object_set(agent_, "stun-server", stun->first.c_str(), "stun-server-port", guint(stun->second), nullptr);

  if (config.allowLoopback) {
    // libnice leaves loopback interfaces out unless they are named here; once
    // any address is named, only named addresses are used, so name them all.
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) {
      NiceAddress addr;
      const char* ip = static_cast<const char*>(i->data);
      if (g_str_has_prefix(ip, "fe80:")) continue;  // link-local
      if (nice_address_set_from_string(&addr, ip)) nice_agent_add_local_address(agent_, &addr);
    }
    g_list_free_full(ips, g_free);
  }

  stream_ = nice_agent_add_stream(agent_, 1);
  if (!stream_) throw Error("cannot create the ICE stream");
  nice_agent_set_stream_name(agent_, stream_, "application");

  for (const auto& [u, server] : relays) {
    auto ip = resolve(u.host);
    if (!ip) continue;  // an unreachable TURN server only loses its candidates
    NiceRelayType type = u.scheme == "turns"    ? NICE_RELAY_TYPE_TURN_TLS
                         : u.transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP
                                                : NICE_RELAY_TYPE_TURN_UDP;
    nice_agent_set_relay_info(agent_, stream_, 1, ip->c_str(), u.port, server->username.c_str(),
                              server->credential.c_str(), type);
  }

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  ufrag_ = ufrag ? ufrag : "";
  pwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);

  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(onCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onComponentState), this);
  g_signal_connect(agent_, "new-selected-pair", G_CALLBACK(onSelectedPair), this);
  nice_agent_attach_recv(agent_, stream_, 1, loop_.context(), onReceive, this);
  // Every callback reads this first: the store publishes the members set
  // above to the loop thread, where libnice calls us (the hand-over inside
  // GLib is not seen by ThreadSanitizer).
  stopped_.store(false, std::memory_order_release);
}

IceTransport::~IceTransport() {
  stop();
  if (agent_) {
    // Signal handlers and the receive callback must be gone before the agent
    // is released on the loop thread (where its sources live).
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_attach_recv(agent_, stream_, 1, loop_.context(), nullptr, nullptr);
    g_object_unref(agent_);
  }
}

void IceTransport::setControlling(bool controlling) {
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

void IceTransport::gather() {
  if (!nice_agent_gather_candidates(agent_, stream_)) throw Error("cannot gather ICE candidates");
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

bool IceTransport::addRemoteCandidate(const sdp::CandidateLine& line) {
  if (line.component != 1) return false;
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  if (line.type == "srflx")
    type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  else if (line.type == "prflx")
    type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  else if (line.type == "relay")
    type = NICE_CANDIDATE_TYPE_RELAYED;
  NiceCandidateTransport transport = NICE_CANDIDATE_TRANSPORT_UDP;
  if (line.transport == "tcp") {
    if (!iceTcp_) return false;
    if (line.tcpType == "active")
      transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else if (line.tcpType == "so")
      transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
    else
      transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
  }
  NiceCandidate* c = nice_candidate_new(type);
  {
    std::lock_guard touching(candidateMemory());
    c->transport = transport;
    c->stream_id = stream_;
    c->component_id = 1;
    c->priority = line.priority;
  }
  g_strlcpy(c->foundation, line.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  bool ok = nice_address_set_from_string(&c->addr, line.address.c_str());
  if (ok) {
    nice_address_set_port(&c->addr, line.port);
    if (!line.relatedAddress.empty() && nice_address_set_from_string(&c->base_addr, line.relatedAddress.c_str()))
      nice_address_set_port(&c->base_addr, line.relatedPort);
    GSList* list = g_slist_append(nullptr, c);
    ok = nice_agent_set_remote_candidates(agent_, stream_, 1, list) > 0;
    g_slist_free(list);
  }
  nice_candidate_free(c);
  return ok;
}

void IceTransport::remoteGatheringDone() { nice_agent_peer_candidate_gathering_done(agent_, stream_); }

void IceTransport::send(std::span<const std::uint8_t> packet) {
  if (stopped_) return;
  {
    std::lock_guard lock(heldMutex_);
    if (!selected_) {
      if (held_.size() < 256) held_.emplace_back(packet.begin(), packet.end());
      return;
    }
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
  sentBytes_.fetch_add(packet.size(), std::memory_order_relaxed);
  std::lock_guard lock(batchMutex_);
  if (direct_ && holder_ == std::this_thread::get_id()) {
    auto now = std::chrono::steady_clock::now();
    if (batch_.empty() && now >= nextAgentCheck_) {
      // Now and then a packet goes through libnice, which refuses once the
      // other end has withdrawn its consent to receive: so do we then.
      nextAgentCheck_ = now + kAgentCheck;
      if (!sendThroughAgent(packet)) direct_.reset();
      return;
    }
    batch_.add(packet);
    if (batch_.full()) flushBatch();
    return;
  }
  // Anything held goes first.
  flushBatch();
  sendThroughAgent(packet);
}

bool IceTransport::sendThroughAgent(std::span<const std::uint8_t> packet) {
  sendCalls_.fetch_add(1, std::memory_order_relaxed);
  GOutputVector part{packet.data(), packet.size()};
  NiceOutputMessage message{&part, 1};
  GError* error = nullptr;
  int sent = nice_agent_send_messages_nonblocking(agent_, stream_, 1, &message, 1, nullptr, &error);
  // A full socket drops the datagram, as UDP does; anything else is a refusal.
  bool refused = sent < 0 && !(error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
  if (error) g_error_free(error);
  return !refused;
}

void IceTransport::hold() {
  std::lock_guard lock(batchMutex_);
  if (holder_ == std::thread::id{}) holder_ = std::this_thread::get_id();
}

void IceTransport::release() {
  std::lock_guard lock(batchMutex_);
  if (holder_ != std::this_thread::get_id()) return;
  holder_ = std::thread::id{};
  flushBatch();
}

void IceTransport::flushBatch() {
  // Datagrams are held only while there is a direct path, and it is let go
  // only with nothing held.
  if (batch_.empty() || !direct_) return;
  std::uint64_t before = direct_->calls();
  auto flushed = batch_.flush(*direct_);
  sendCalls_.fetch_add(direct_->calls() - before, std::memory_order_relaxed);
  if (flushed == DatagramBatch::Flushed::Failed) direct_.reset();
}

void IceTransport::chooseDirectPath() {
  // One choice at a time, each from the agent's state as it is then, so the
  // last report's choice is the one that stays.
  std::lock_guard choosing(pathMutex_);
  std::unique_ptr<UdpSocketSink> path;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  NiceComponentState state = nice_agent_get_component_state(agent_, stream_, 1);
  bool up = state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY;
  bool plain = false;
  if (up && !stopped_ && nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) && local && remote) {
    std::lock_guard touching(candidateMemory());
    plain = local->transport == NICE_CANDIDATE_TRANSPORT_UDP && remote->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
            (local->type == NICE_CANDIDATE_TYPE_HOST || local->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
  }
  if (plain) {
    sockaddr_storage to{};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // libnice gives no socket for a relayed or TCP pair either.
    if (GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1)) {
      path = UdpSocketSink::open(g_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&to), length,
                                 [this](std::span<const std::uint8_t> p) { sendThroughAgent(p); });
      g_object_unref(socket);
    }
  }
  std::lock_guard lock(batchMutex_);
  flushBatch();
  direct_ = std::move(path);
  if (direct_) batch_.setSegmentation(direct_->segmentation());
  nextAgentCheck_ = {};
}

void IceTransport::addStats(TransportStats& stats) const {
  stats.datagramsSent = sent_.load(std::memory_order_relaxed);
  stats.datagramBytesSent = sentBytes_.load(std::memory_order_relaxed);
  stats.datagramsReceived = received_.load(std::memory_order_relaxed);
  stats.datagramBytesReceived = receivedBytes_.load(std::memory_order_relaxed);
  stats.datagramSendCalls = sendCalls_.load(std::memory_order_relaxed);
}

void IceTransport::enlargeSocketBuffers() {
  // The default UDP receive buffer (about 200 KiB) holds fewer packets than a
  // congestion window reaches once data flows fast: the kernel then drops
  // datagrams and the sender falls back to retransmitting. Ask for more
  // (the system caps it at net.core.rmem_max / wmem_max).
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (!socket) return;
  int fd = g_socket_get_fd(socket);
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  g_object_unref(socket);
}

void IceTransport::flushHeld() {
  std::vector<std::vector<std::uint8_t>> held;
  {
    std::lock_guard lock(heldMutex_);
    selected_ = true;
    held.swap(held_);
  }
  for (auto& p : held)
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(p.size()), reinterpret_cast<const gchar*>(p.data()));
}

void IceTransport::stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(heldMutex_);
    held_.clear();
  }
  {
    // What a burst left held goes before the agent closes.
    std::lock_guard lock(batchMutex_);
    flushBatch();
    direct_.reset();
  }
  // On the loop thread, whose context the completion is reported in.
  auto release = release_;
  NiceAgent* agent = agent_;
  g_object_ref(agent);
  loop_.post([agent, release] {
    auto* data = new std::shared_ptr<Release>(release);
    nice_agent_close_async(
        agent,
        [](GObject*, GAsyncResult*, gpointer p) {
          auto* r = static_cast<std::shared_ptr<Release>*>(p);
          {
            std::lock_guard lock((*r)->mutex);
            (*r)->done = true;
          }
          (*r)->cv.notify_all();
          delete r;
        },
        data);
    g_object_unref(agent);
  });
}

void IceTransport::waitReleased(std::chrono::milliseconds timeout) {
  std::unique_lock lock(release_->mutex);
  release_->cv.wait_for(lock, timeout, [this] { return release_->done; });
}

void IceTransport::onCandidate(NiceAgent*, NiceCandidate* c, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  if (self->stopped_ || !self->callbacks_.candidate) return;
  sdp::CandidateLine line;
  std::unique_lock touching(candidateMemory());
  line.foundation = c->foundation;
  line.component = c->component_id;
  line.priority = c->priority;
  char addr[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, addr);
  line.address = addr;
  line.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  line.type = typeName(c->type);
  switch (c->transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      line.transport = "udp";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      line.transport = "tcp";
      line.tcpType = "active";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      line.transport = "tcp";
      line.tcpType = "passive";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      line.transport = "tcp";
      line.tcpType = "so";
      break;
  }
  if (c->type != NICE_CANDIDATE_TYPE_HOST) {
    char base[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->base_addr, base);
    line.relatedAddress = base;
    line.relatedPort = static_cast<std::uint16_t>(nice_address_get_port(&c->base_addr));
  }
  touching.unlock();
  self->callbacks_.candidate(line);
}

void IceTransport::onGatheringDone(NiceAgent*, guint, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  if (!self->stopped_ && self->callbacks_.gatheringDone) self->callbacks_.gatheringDone();
}

void IceTransport::onComponentState(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  if (self->stopped_) return;
  std::optional<State> to;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      to = State::Checking;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      to = State::Connected;
      self->enlargeSocketBuffers();
      self->flushHeld();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      to = State::Failed;
      break;
    default:
      break;
  }
  self->chooseDirectPath();
  // libnice reports from whichever thread last called into the agent (the
  // loop thread, or one setting a description or adding a candidate), so two
  // reports can arrive at once. Each change is decided under the lock and
  // told on the loop thread, in the order decided.
  std::lock_guard lock(self->stateMutex_);
  if (!to || *to == self->state_) return;
  self->state_ = *to;
  if (self->callbacks_.state) self->loop_.post([report = self->callbacks_.state, next = *to] { report(next); });
}

void IceTransport::onSelectedPair(NiceAgent*, guint, guint, gchar*, gchar*, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  if (self->stopped_) return;
  self->enlargeSocketBuffers();
  self->chooseDirectPath();
}

void IceTransport::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  if (self->stopped_ || !self->callbacks_.packet) return;
  self->received_.fetch_add(1, std::memory_order_relaxed);
  self->receivedBytes_.fetch_add(len, std::memory_order_relaxed);
  // GLib takes a source's descriptors out of its poll set while it is being
  // dispatched and puts them back after, and each of those changes wakes the
  // loop (a write to its wake-up descriptor, then one more turn to read it):
  // four system calls for every time libnice reads its socket dry. The
  // loop's thread never runs the loop from inside a callback, so the
  // socket's source may stay in the poll set.
  if (GSource* source = g_main_current_source(); source && source != self->recursing_) {
    g_source_set_can_recurse(source, TRUE);
    self->recursing_ = source;
  }
  self->callbacks_.packet(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), len));
}

}  // namespace quillo::rtc
