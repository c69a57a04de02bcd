#include "bridge.h"

#include "background.h"
#include "batch.h"
#include "inbox.h"

#include "base/args.h"

#ifdef QUILLO_HAVE_RTC_STACK
#include "rtc/trace.h"
#else
namespace quillo::rtc {
inline bool tracing() { return false; }
inline void traceMark(std::uint32_t, std::string_view, std::string_view = {}) {}
}  // namespace quillo::rtc
#endif

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quillo::rtc {

namespace {

using shell::Args;
using shell::Bytes;
using shell::Call;
using shell::CommandError;
using shell::EventChannel;
using shell::Json;
using shell::Reply;
using shell::Responder;

constexpr std::size_t kMaxIceServers = 8;
constexpr std::size_t kMaxUrlsPerServer = 8;
constexpr std::size_t kMaxIceText = 512;
constexpr std::size_t kMaxLabel = 64;
constexpr std::size_t kMaxSdp = 32768;
constexpr std::size_t kMaxCandidate = 1024;
constexpr std::size_t kMaxMid = 64;
constexpr std::size_t kLowBufferThreshold = 262144;
constexpr std::size_t kReadBuffer = batch::kMaxFrame;
constexpr auto kWriteAllowance = std::chrono::seconds(60);
constexpr auto kShutdownWait = std::chrono::milliseconds(3000);

// ---- argument reading: anything unreadable is the shell's argument error ----

std::uint32_t readId(const Json& args) { return Args(args).u32("id"); }

IceServer readIceServer(const Json& value) {
  const Args read(value, "ICE server");
  read.onlyKeys({"urls", "username", "credential"});
  IceServer server;
  const Json& urls = read.field("urls");
  const auto notUrls = [&] { return read.wrongType("urls", "a string or an array of strings"); };
  if (urls.is_string()) {
    server.urls.push_back(urls.get<std::string>());
  } else if (urls.is_array()) {
    for (const auto& url : urls) {
      if (!url.is_string()) throw notUrls();
      server.urls.push_back(url.get<std::string>());
    }
  } else {
    throw notUrls();
  }
  if (read.has("username")) server.username = read.text("username");
  if (read.has("credential")) server.credential = read.text("credential");
  return server;
}

Configuration readConfiguration(const Json& value) {
  const Args read(value, "config");
  read.onlyKeys({"iceServers", "relayOnly"});
  Configuration config;
  if (read.has("iceServers")) {
    for (const auto& server : read.array("iceServers")) config.iceServers.push_back(readIceServer(server));
  }
  if (read.has("relayOnly")) config.policy = read.boolean("relayOnly") ? TransportPolicy::Relay : TransportPolicy::All;
  return config;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void checkIceServers(const Configuration& config) {
  if (config.iceServers.size() > kMaxIceServers) throw CommandError("too many ICE servers");
  for (const auto& server : config.iceServers) {
    bool tooLong = server.urls.size() > kMaxUrlsPerServer || server.username.size() > kMaxIceText ||
                   server.credential.size() > kMaxIceText;
    for (const auto& url : server.urls) tooLong = tooLong || url.size() > kMaxIceText;
    if (tooLong) throw CommandError("ICE server too long");
    for (const auto& url : server.urls) {
      if (!startsWith(url, "stun:") && !startsWith(url, "turn:") && !startsWith(url, "turns:")) {
        throw CommandError("not an ICE server");
      }
    }
  }
}

// rtc_send must come as a raw body. A call made with a JSON argument object
// instead carries arguments, or says so in its content type.
bool isRawBody(const Call& call) {
  if (auto it = call.headers.find("content-type"); it != call.headers.end()) {
    std::string_view type = it->second;
    if (!startsWith(type, "application/octet-stream")) return false;
  }
  return call.args.is_null() || (call.args.is_object() && call.args.empty());
}

}  // namespace

// ---- one bridge connection ----

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<PeerConnection> peer, std::shared_ptr<EventChannel> channel,
             std::shared_ptr<Background> threads)
      : pc(std::move(peer)), events(std::move(channel)), background(std::move(threads)), sender(*background) {}

  // The last reference to a connection may be let go inside one of the stack's
  // own callbacks; the stack's peer connection then must not be destroyed on
  // that thread (it joins its threads), so it is released on one of ours.
  ~Connection() {
    try {
      background->start([peer = std::move(pc)]() mutable { peer.reset(); });
    } catch (...) {
    }
  }

  std::shared_ptr<PeerConnection> pc;
  std::uint32_t id = 0;  // the page's name for it, set once it is in the table
  // The first few frames each way are traced (the hand-shake of the page's
  // secure channel), none after them.
  static constexpr int kTracedFrames = 6;
  std::atomic<int> tracedIn{0}, tracedOut{0};
  const std::shared_ptr<EventChannel> events;
  const std::shared_ptr<Background> background;
  const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::atomic<std::uint64_t> handed{0};

  std::mutex channelMutex;
  std::shared_ptr<DataChannel> channel;  // never replaced once set
  std::mutex streamMutex;
  std::shared_ptr<MessageStream> stream;  // never emptied once set

  SerialWorker sender;  // runs rtc_send's writes, one batch after another

  static void emit(const std::shared_ptr<EventChannel>& events, Json event) noexcept {
    try {
      events->send(std::move(event));
    } catch (...) {
      // The page may be gone; an event that cannot be delivered is dropped.
    }
  }
  void emit(Json event) noexcept {
    if (tracing() && event.is_object() && event.contains("type") && event["type"].is_string()) {
      const auto& type = event["type"].get_ref<const std::string&>();
      if (type != "drained") traceMark(id, "page event", type);
    }
    emit(events, std::move(event));
  }

  std::shared_ptr<DataChannel> currentChannel() {
    std::lock_guard lock(channelMutex);
    return channel;
  }
  std::shared_ptr<MessageStream> currentStream() {
    std::lock_guard lock(streamMutex);
    return stream;
  }

  static std::uint64_t drained(std::uint64_t handedTotal, const DataChannel* dc) {
    const std::uint64_t buffered = dc ? dc->bufferedAmount() : 0;
    return handedTotal > buffered ? handedTotal - buffered : 0;
  }
  std::uint64_t drainedTotal() {
    const std::uint64_t total = handed.load();
    auto dc = currentChannel();
    return drained(total, dc.get());
  }

  void registerCallbacks() {
    std::weak_ptr<Connection> weak = weak_from_this();
    pc->onLocalCandidate([weak](Candidate candidate) {
      auto self = weak.lock();
      if (!self || candidate.candidate.empty()) return;  // gone, or the end of gathering
      std::string line = candidate.candidate;
      if (!startsWith(line, "candidate:")) line = "candidate:" + line;
      Json body = {{"candidate", std::move(line)},
                   {"sdpMid", candidate.sdpMid ? Json(*candidate.sdpMid) : Json(nullptr)},
                   {"sdpMLineIndex", candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr)},
                   {"usernameFragment", nullptr}};
      self->emit({{"type", "candidate"}, {"candidate", std::move(body)}});
    });
    pc->onStateChange([weak](PeerState state) {
      if (auto self = weak.lock()) self->emit({{"type", "connectionState"}, {"state", toString(state)}});
    });
    pc->onSignalingStateChange([weak](SignalingState state) {
      if (auto self = weak.lock()) self->emit({{"type", "signalingState"}, {"state", toString(state)}});
    });
    pc->onDataChannel([weak](std::shared_ptr<DataChannel> announced) {
      auto self = weak.lock();
      if (!self) {
        try {
          if (announced) announced->close();
        } catch (...) {
        }
        return;
      }
      if (announced) self->adopt(std::move(announced), true);
    });
  }

  // Takes a channel into the slot, or closes it when the slot is already taken.
  void adopt(std::shared_ptr<DataChannel> dc, bool announced) {
    bool stored = false;
    {
      std::lock_guard lock(channelMutex);
      if (!channel) {
        channel = dc;
        stored = true;
      }
    }
    if (!stored) {
      try {
        dc->close();
      } catch (...) {
      }
      return;
    }
    // "channel" goes out before the open handling is registered, so it reaches
    // the page before this channel's "open" even when the channel is open already.
    if (announced) emit({{"type", "channel"}, {"label", dc->label()}});
    std::weak_ptr<Connection> weakSelf = weak_from_this();
    std::weak_ptr<DataChannel> weakChannel = dc;
    dc->onOpen([weakSelf, weakChannel] {
      auto self = weakSelf.lock();
      auto opened = weakChannel.lock();
      if (!self || !opened) return;
      self->handleOpen(opened);
    });
  }

  void handleOpen(const std::shared_ptr<DataChannel>& dc) {
    std::shared_ptr<MessageStream> raw;
    try {
      raw = dc->takeStream();
    } catch (...) {
      raw = nullptr;
    }
    if (!raw) {
      inbox->close();
      emit({{"type", "close"}});
      return;
    }
    std::weak_ptr<Connection> weakSelf = weak_from_this();
    std::weak_ptr<DataChannel> weakChannel = dc;
    try {
      dc->setBufferedAmountLowThreshold(kLowBufferThreshold);
      dc->onBufferedAmountLow([weakSelf, weakChannel] {
        auto self = weakSelf.lock();
        auto low = weakChannel.lock();
        if (!self || !low) return;
        const std::uint64_t total = self->handed.load();
        self->emit({{"type", "drained"}, {"total", drained(total, low.get())}});
      });
    } catch (...) {
      // Without the low-buffer report the page still learns the drained total
      // from every rtc_send answer.
    }
    {
      std::lock_guard lock(streamMutex);
      stream = raw;
    }
    emit({{"type", "open"}});
    startReader(raw);
  }

  // The reader: moves whole messages from the channel into the inbox, pausing
  // while the inbox holds its limit, until the stream ends.
  void startReader(std::shared_ptr<MessageStream> raw) {
    auto reader = [raw, box = inbox, events = events, self = weak_from_this()] {
      try {
        std::vector<std::uint8_t> buffer(kReadBuffer);
        for (;;) {
          box->waitForRoom();
          MessageStream::ReadResult result;
          try {
            result = raw->read(buffer);
          } catch (...) {
            break;  // a failed read, a message too large, or the channel closing
          }
          if (result.status == MessageStream::ReadStatus::Text) continue;
          if (result.status == MessageStream::ReadStatus::End || result.size == 0) break;
          if (tracing()) {
            if (auto c = self.lock(); c && c->tracedIn.fetch_add(1) < kTracedFrames)
              traceMark(c->id, "page frame in", std::to_string(result.size));
          }
          box->append(std::span<const std::uint8_t>(buffer.data(), std::min(result.size, buffer.size())));
        }
      } catch (...) {
        // Out of memory while buffering: the stream ends here like any failed read.
      }
      box->close();
      emit(events, {{"type", "close"}});
    };
    try {
      background->start(std::move(reader));
    } catch (...) {
      // No thread for the reader: the channel cannot deliver anything.
      inbox->close();
      emit({{"type", "close"}});
    }
  }

  // Closing procedure: the inbox first (a waiting rtc_recv answers what is
  // left, then an empty batch), then the channel, then the peer connection.
  void close() {
    inbox->close();
    if (auto dc = currentChannel()) {
      try {
        dc->close();
      } catch (...) {
      }
    }
    try {
      pc->close();
    } catch (...) {
    }
  }
};

// ---- the table and the commands ----

struct Bridge::Impl {
  explicit Impl(StackFactory f) : factory(std::move(f)) {}

  const StackFactory factory;
  const std::shared_ptr<Background> threads = Background::create();  // readers and senders
  const std::shared_ptr<Background> closers = Background::create();  // closes of evicted connections

  mutable std::mutex tableMutex;
  std::map<std::uint32_t, std::shared_ptr<Connection>> table;
  std::atomic<std::uint32_t> nextId{0};

  std::shared_ptr<Connection> find(std::uint32_t id) const {
    std::lock_guard lock(tableMutex);
    auto it = table.find(id);
    if (it == table.end()) throw CommandError("no such connection");
    return it->second;
  }

  // rtc_create: a new connection in the table. With `channel` ({label}) it
  // also creates the connection's data channel, and with `offer: true` it then
  // makes the local description, as rtc_create_channel and rtc_set_local
  // would after it: a creator's first steps in one round trip. The answer is
  // the id, or {id, description} (the description with `offer: true`) when
  // either field is given. If the channel or the description cannot be made,
  // the new connection is closed, the table stays as it was (nothing
  // evicted), and the command fails with the stack's message.
  void create(Call call, Responder responder) {
    const Args read(call.args);
    read.onlyKeys({"config", "events", "channel", "offer"});
    Configuration config = readConfiguration(read.field("config"));
    std::optional<std::string> label;
    if (read.has("channel")) {
      const Args channel(read.object("channel"), "channel");
      channel.onlyKeys({"label"});
      label = channel.text("label");
    }
    const bool offer = read.has("offer") && read.boolean("offer");
    const bool answerObject = label || read.has("offer");
    std::shared_ptr<EventChannel> events = call.channel("events");
    checkIceServers(config);
    if (label) checkLabel(*label);

    auto peer = factory(config);
    if (!peer) throw CommandError("could not create a peer connection");
    auto connection = std::make_shared<Connection>(std::move(peer), std::move(events), threads);
    const std::uint32_t id = nextId.fetch_add(1);
    connection->id = id;
    connection->registerCallbacks();

    Json answer = Json(id);
    if (answerObject) {
      answer = Json{{"id", id}};
      try {
        if (label) makeChannel(*connection, *label);
        if (offer) answer["description"] = makeLocalDescription(*connection);
      } catch (...) {
        connection->close();
        throw;
      }
    }

    std::vector<std::shared_ptr<Connection>> evicted;
    {
      std::lock_guard lock(tableMutex);
      while (table.size() >= kMaxConnections) {
        auto oldest = table.begin();
        evicted.push_back(std::move(oldest->second));
        table.erase(oldest);
      }
      table.emplace(id, connection);
    }
    for (auto& old : evicted) closers->start([old = std::move(old)] { old->close(); });
    responder.resolve(std::move(answer));
  }

  static void checkLabel(const std::string& label) {
    if (label.size() > kMaxLabel) throw CommandError("label too long");
  }

  static void makeChannel(Connection& connection, const std::string& label) {
    if (connection.currentChannel()) throw CommandError("already has a channel");
    auto dc = connection.pc->createDataChannel(label);
    if (!dc) throw CommandError("could not create a data channel");
    connection.adopt(std::move(dc), false);
  }

  static Json makeLocalDescription(Connection& connection) {
    connection.pc->setLocalDescription();
    auto description = connection.pc->localDescription();
    if (!description) throw CommandError("no local description");
    return Json{{"type", description->type}, {"sdp", description->sdp}};
  }

  void createChannel(Call call, Responder responder) {
    const Args read(call.args);
    const std::uint32_t id = read.u32("id");
    const std::string label = read.text("label");
    auto connection = find(id);
    checkLabel(label);
    makeChannel(*connection, label);
    responder.resolve(Json(nullptr));
  }

  void setLocal(Call call, Responder responder) {
    auto connection = find(readId(call.args));
    responder.resolve(makeLocalDescription(*connection));
  }

  void setRemote(Call call, Responder responder) {
    const Args read(call.args);
    const std::uint32_t id = read.u32("id");
    const Args description(read.object("description"), "description");
    Description remote;
    remote.type = description.text("type");
    remote.sdp = description.text("sdp");
    auto connection = find(id);
    if (remote.sdp.size() > kMaxSdp) throw CommandError("description too long");
    if (remote.type != "offer" && remote.type != "answer") throw CommandError("unexpected description type");
    connection->pc->setRemoteDescription(remote);
    responder.resolve(Json(nullptr));
  }

  void addCandidate(Call call, Responder responder) {
    const Args read(call.args);
    const std::uint32_t id = read.u32("id");
    const Args object(read.object("candidate"), "candidate");
    Candidate candidate;
    candidate.candidate = object.text("candidate");
    if (object.has("sdpMid") && !object.field("sdpMid").is_null()) candidate.sdpMid = object.text("sdpMid");
    if (object.has("sdpMLineIndex") && !object.field("sdpMLineIndex").is_null()) {
      const std::uint32_t index = object.u32("sdpMLineIndex");
      if (index > 65535) throw object.wrongType("sdpMLineIndex", "a number from 0 to 65535 or null");
      candidate.sdpMLineIndex = static_cast<std::uint16_t>(index);
    }
    auto connection = find(id);
    if (candidate.candidate.size() > kMaxCandidate || (candidate.sdpMid && candidate.sdpMid->size() > kMaxMid)) {
      throw CommandError("candidate too long");
    }
    if (startsWith(candidate.candidate, "candidate:")) candidate.candidate.erase(0, 10);
    connection->pc->addRemoteCandidate(candidate);
    responder.resolve(Json(nullptr));
  }

  void close(Call call, Responder responder) {
    const std::uint32_t id = readId(call.args);
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(tableMutex);
      if (auto it = table.find(id); it != table.end()) {
        connection = std::move(it->second);
        table.erase(it);
      }
    }
    if (connection) connection->close();
    responder.resolve(Json(nullptr));
  }

  void send(Call call, Responder responder) {
    std::optional<std::uint32_t> id;
    if (auto it = call.headers.find("x-rtc-peer"); it != call.headers.end()) id = batch::parsePeerHeader(it->second);
    if (!id) throw CommandError("no connection named");
    if (!isRawBody(call)) throw CommandError("expected bytes");
    auto connection = find(*id);
    if (call.body.size() > batch::kMaxSendBatch) throw CommandError("batch too large");

    auto body = std::make_shared<const Bytes>(std::move(call.body));
    auto split = batch::split(*body);
    if (split.error != batch::SplitError::None) throw CommandError(batch::message(split.error));

    auto raw = connection->currentStream();
    if (!raw) throw CommandError("not open");
    if (split.frames.empty()) {
      responder.resolve(Json(connection->drainedTotal()));
      return;
    }
    // Writing may wait up to a minute per frame for the channel to take it:
    // that wait happens on the connection's sender thread, not on the pool.
    if (tracing() && connection->tracedOut.fetch_add(1) < Connection::kTracedFrames)
      traceMark(connection->id, "page call rtc_send", std::to_string(body->size()));
    connection->sender.post([connection, raw, body, frames = std::move(split.frames), responder] {
      for (const auto& frame : frames) {
        bool accepted = false;
        try {
          accepted = raw->write(frame, std::chrono::steady_clock::now() + kWriteAllowance);
        } catch (const std::exception& e) {
          responder.reject(e.what());
          return;
        } catch (...) {
          responder.reject("write failed");
          return;
        }
        if (!accepted) {
          responder.reject("the connection is stuck");
          return;
        }
        connection->handed.fetch_add(frame.size());
      }
      responder.resolve(Json(connection->drainedTotal()));
    });
  }

  void recv(Call call, Responder responder) {
    auto connection = find(readId(call.args));
    const bool traced = tracing() && connection->tracedIn.load() < Connection::kTracedFrames;
    if (traced) traceMark(connection->id, "page call rtc_recv");
    connection->inbox->receive([responder, traced, id = connection->id](Inbox::Batch batch) {
      if (traced) traceMark(id, "page answer rtc_recv", std::to_string(batch.size()));
      responder.resolve(Reply(std::move(batch)));
    });
  }

  void closeAll() {
    std::map<std::uint32_t, std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(tableMutex);
      all.swap(table);
    }
    for (auto& [id, connection] : all) connection->close();
  }
};

Bridge::Bridge(StackFactory factory) : impl_(std::make_shared<Impl>(std::move(factory))) {}

Bridge::~Bridge() {
  impl_->closeAll();
  impl_->closers->waitIdle(kShutdownWait);
  impl_->threads->waitIdle(kShutdownWait);
}

std::vector<std::uint32_t> Bridge::ids() const {
  std::lock_guard lock(impl_->tableMutex);
  std::vector<std::uint32_t> out;
  for (const auto& entry : impl_->table) out.push_back(entry.first);
  return out;
}

std::optional<Bridge::InboxState> Bridge::inboxState(std::uint32_t id) const {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(impl_->tableMutex);
    auto it = impl_->table.find(id);
    if (it == impl_->table.end()) return std::nullopt;
    connection = it->second;
  }
  return InboxState{connection->inbox->buffered(), connection->inbox->readerPaused(), connection->inbox->closed()};
}

void Bridge::waitForBackgroundCloses() const { impl_->closers->waitIdle(kShutdownWait); }

void Bridge::registerCommands(const std::shared_ptr<Bridge>& bridge, shell::Dispatcher& dispatcher) {
  using Method = void (Impl::*)(Call, Responder);
  const std::pair<const char*, Method> commands[] = {
      {"rtc_create", &Impl::create},
      {"rtc_create_channel", &Impl::createChannel},
      {"rtc_set_local", &Impl::setLocal},
      {"rtc_set_remote", &Impl::setRemote},
      {"rtc_add_candidate", &Impl::addCandidate},
      {"rtc_close", &Impl::close},
      {"rtc_send", &Impl::send},
      {"rtc_recv", &Impl::recv},
  };
  for (const auto& [name, method] : commands) {
    dispatcher.addAsync(name, [bridge, method, name](Call call, Responder responder) {
      if (tracing() && std::string_view(name) != "rtc_send" && std::string_view(name) != "rtc_recv") {
        std::uint32_t id = 0;
        if (call.args.is_object() && call.args.contains("id") && call.args["id"].is_number_unsigned())
          id = call.args["id"].get<std::uint32_t>();
        traceMark(id, "page call", name);
      }
      ((*bridge->impl_).*method)(std::move(call), std::move(responder));
    });
  }
}

void registerBridgeCommands(shell::Dispatcher& dispatcher) {
  registerBridgeCommands(dispatcher, defaultStackFactory());
}

std::shared_ptr<Bridge> registerBridgeCommands(shell::Dispatcher& dispatcher, StackFactory factory) {
  auto bridge = std::make_shared<Bridge>(std::move(factory));
  Bridge::registerCommands(bridge, dispatcher);
  return bridge;
}

}  // namespace quillo::rtc
