#include "service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "credentials.h"
#include "frame_buffer.h"
#include "rate_limiter.h"
#include "room_registry.h"
#include "site_files.h"

namespace quillo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr const char* kServerName = "quillo-server";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A Host header value that is safe to repeat in a header: a host name or
// address literal and an optional port.
bool plausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// How deeply arrays and objects nest in a JSON text (strings skipped). Frames
// nest three levels; far deeper ones are refused before parsing, since
// writing them out again would recurse once per level.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr std::size_t kMaxNesting = 16;

bool acceptsBrotli(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semi = item.find(';');
    std::string_view token = item.substr(0, semi);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string params(item.substr(semi + 1));
    params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
    return !(params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000");
  }
  return false;
}

}  // namespace

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void shutdown() = 0;
};

struct Shared {
  explicit Shared(Options o)
      : options(std::move(o)),
        rooms(RoomRegistry::Limits{options.maxRooms, options.roomWait, options.pairedLimit}),
        createLimiter(options.rateLimit, options.rateWindow),
        connections(options.maxPerAddress),
        files(options.webRoot ? std::optional<std::filesystem::path>(*options.webRoot) : std::nullopt,
              options.downloads ? std::optional<std::filesystem::path>(*options.downloads) : std::nullopt) {}

  Options options;
  RoomRegistry rooms;
  WindowLimiter createLimiter;
  ConnectionCounter connections;
  SiteFiles files;

  std::atomic<std::size_t> sockets{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> roomsCreated{0}, roomsPaired{0}, signalsRelayed{0}, socketsAccepted{0};

  std::mutex liveMutex;
  std::unordered_map<const void*, std::weak_ptr<Closable>> live;

  void track(const void* key, std::weak_ptr<Closable> c) {
    std::lock_guard lock(liveMutex);
    live.emplace(key, std::move(c));
  }
  void untrack(const void* key) {
    std::lock_guard lock(liveMutex);
    live.erase(key);
  }
  std::vector<std::shared_ptr<Closable>> liveSessions() {
    std::vector<std::shared_ptr<Closable>> out;
    std::lock_guard lock(liveMutex);
    for (auto& [_, w] : live) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  bool originAllowed(std::string_view originHeader, std::string_view host) const {
    if (originHeader.empty()) return true;  // not a browser page: nothing to protect against
    const std::string origin = lower(originHeader);
    if (!options.publicOrigin.empty()) {
      if (origin == lower(options.publicOrigin)) return true;
    } else if (plausibleHost(host)) {
      const std::string h = lower(host);
      if (origin == "http://" + h || origin == "https://" + h) return true;
    }
    return std::any_of(options.allowedOrigins.begin(), options.allowedOrigins.end(),
                       [&](const std::string& a) { return lower(a) == origin; });
  }

  std::string socketOriginsFor(std::string_view host) const {
    if (!options.publicOrigin.empty()) {
      std::string o = options.publicOrigin;
      return "ws" + o.substr(4);  // http… → ws…, https… → wss…
    }
    if (!plausibleHost(host)) return {};
    const std::string h(host);
    return "ws://" + h + " wss://" + h;
  }
};

// One WebSocket at "/ws".
class WsSession : public Endpoint, public Closable, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Shared> shared, asio::ip::address client, bool overCapacity,
            ConnectionCounter::Slot slot)
      : ws_(std::move(socket)),
        watchdog_(ws_.get_executor()),
        shared_(std::move(shared)),
        client_(std::move(client)),
        slot_(std::move(slot)),
        overCapacity_(overCapacity),
        bucket_(shared_->options.messagesPerSecond, shared_->options.messageBurst, SteadyClock::now()) {}

  ~WsSession() override {
    leaveRoom();
    shared_->untrack(this);
    if (!overCapacity_) --shared_->sockets;
  }

  void start(http::request<http::empty_body> request) {
    shared_->track(this, std::static_pointer_cast<Closable>(shared_from_this()));
    ++shared_->socketsAccepted;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = shared_->options.idleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(shared_->options.maxFrame);
    ws_.auto_fragment(false);
    beast::get_lowest_layer(ws_).expires_never();
    // A socket has a short while to say what it is for; pings do not count.
    helloBy_ = SteadyClock::now() + shared_->options.helloTimeout;
    rearm();
    ws_.async_accept(request, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  // Queues a text frame; safe from any thread.
  void deliver(std::shared_ptr<const std::string> text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_ || self->closed_) return;
      // An end that does not read is closed before its queue grows without
      // bound: what it has not taken is dropped with it.
      if (self->queuedBytes_ + text->size() > self->shared_->options.maxQueuedBytes) {
        self->dropQueue();
        self->closeNow(websocket::close_code::policy_error);
        return;
      }
      self->queuedBytes_ += text->size();
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->writeNext();
    });
  }

  // Sends what is queued, then closes with a normal close; safe from any thread.
  void finish() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->finishWithin();
      if (!self->writing_) self->closeNow(websocket::close_code::normal);
    });
  }

  // Queues one frame and then the close.
  void deliverAndFinish(std::shared_ptr<const std::string> text) {
    deliver(std::move(text));
    finish();
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->dropQueue();
      self->finishWithin();
      if (!self->writing_) self->closeNow(websocket::close_code::going_away);
    });
  }

 private:
  static std::shared_ptr<const std::string> text(const Json& j) { return std::make_shared<const std::string>(j.dump()); }

  static std::shared_ptr<const std::string> error(const char* code) {
    return text(Json{{"type", "error"}, {"code", code}});
  }

  void onAccept(beast::error_code ec) {
    if (ec) {
      abort();
      return;
    }
    accepted_ = true;
    if (overCapacity_ || shared_->stopping) {
      deliverAndFinish(error("busy"));
    }
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) {
      ended();
      return;
    }
    if (!ws_.got_text()) {
      releaseFrame(buffer_);
      closeNow(websocket::close_code::unknown_data);  // this service speaks text only
      return;
    }
    if (!bucket_.take(SteadyClock::now())) {
      releaseFrame(buffer_);
      closeNow(websocket::close_code::policy_error);
      return;
    }
    const std::string_view frame(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (!closing_ && !overCapacity_) handle(frame);
    releaseFrame(buffer_);
    read();
  }

  void handle(std::string_view frame) {
    if (nestingDepth(frame) > kMaxNesting) return;
    Json msg = Json::parse(frame, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return;
    const auto type = msg.find("type");
    if (type == msg.end() || !type->is_string()) return;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "signal") {
      onSignal(msg);
    } else if (t == "create") {
      onCreate(msg);
    } else if (t == "join") {
      onJoin(msg);
    }
  }

  static std::optional<bool> relayOf(const Json& msg) {
    const auto relay = msg.find("relay");
    if (relay == msg.end() || !relay->is_boolean()) return std::nullopt;
    return relay->get<bool>();
  }

  void onCreate(const Json& msg) {
    const auto relay = relayOf(msg);
    if (!relay || bound_) return;
    said();
    const auto now = SteadyClock::now();
    if (!shared_->createLimiter.allow(networkKey(client_), now)) {
      deliverAndFinish(error("rate-limited"));
      return;
    }
    const auto result = shared_->rooms.create(shared_from_this(), *relay, now);
    if (result.status == RoomRegistry::CreateResult::busy) {
      deliverAndFinish(error("busy"));
      return;
    }
    if (result.status != RoomRegistry::CreateResult::created) return;
    ++shared_->roomsCreated;
    // The relay credential, when asked for, comes once the room pairs.
    deliver(text(Json{{"type", "created"},
                      {"roomId", result.roomId},
                      {"iceServers", iceServers(shared_->options.ice, false, std::chrono::system_clock::now())}}));
  }

  void onJoin(const Json& msg) {
    const auto relay = relayOf(msg);
    const auto roomId = msg.find("roomId");
    if (!relay || roomId == msg.end() || !roomId->is_string() || bound_) return;
    said();
    const std::string& id = roomId->get_ref<const std::string&>();
    std::optional<RoomRegistry::Joined> joined;
    if (isRoomId(id)) joined = shared_->rooms.join(shared_from_this(), id, SteadyClock::now());
    if (!joined) {
      deliverAndFinish(error("unavailable"));
      return;
    }
    ++shared_->roomsPaired;
    const auto wall = std::chrono::system_clock::now();
    deliver(text(Json{{"type", "joined"}, {"iceServers", iceServers(shared_->options.ice, *relay, wall)}}));
    auto creator = std::static_pointer_cast<WsSession>(joined->creator);
    creator->deliver(
        text(Json{{"type", "peer-joined"}, {"iceServers", iceServers(shared_->options.ice, joined->creatorRelay, wall)}}));
  }

  void onSignal(Json& msg) {
    const auto signal = msg.find("signal");
    if (signal == msg.end() || !signal->is_object()) return;
    auto peer = std::static_pointer_cast<WsSession>(shared_->rooms.peerOf(this));
    if (!peer) return;
    Json out = Json::object();
    out["type"] = "signal";
    out["signal"] = std::move(*signal);
    ++shared_->signalsRelayed;
    peer->deliver(text(out));
  }

  void writeNext() {
    if (queue_.empty()) {
      if (closing_) closeNow(websocket::close_code::normal);
      return;
    }
    writing_ = true;
    if (!finishBy_) {
      writeBy_ = SteadyClock::now() + shared_->options.writeTimeout;
      rearm();
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    writing_ = false;
    writeBy_.reset();
    if (!queue_.empty()) {
      queuedBytes_ -= queue_.front()->size();
      queue_.pop_front();
    }
    if (ec) {
      dropQueue();
      abort();
      return;
    }
    writeNext();
  }

  // Forgets every queued frame but one being written (its bytes are in use).
  void dropQueue() {
    if (writing_ && !queue_.empty()) {
      auto current = std::move(queue_.front());
      queue_.clear();
      queuedBytes_ = current->size();
      queue_.push_back(std::move(current));
    } else {
      queue_.clear();
      queuedBytes_ = 0;
    }
    queue_.shrink_to_fit();
  }

  void said() {
    bound_ = true;
    helloBy_.reset();
    rearm();
  }

  // A closing socket gets one write deadline for its last frames and the close.
  void finishWithin() {
    if (finishBy_) return;
    finishBy_ = SteadyClock::now() + shared_->options.writeTimeout;
    rearm();
  }

  // Points the watchdog at the earliest of the socket's deadlines.
  void rearm() {
    std::optional<SteadyClock::time_point> next;
    for (const auto& d : {helloBy_, writeBy_, finishBy_}) {
      if (d && (!next || *d < *next)) next = d;
    }
    if (!next || (armedFor_ && *armedFor_ == *next)) return;
    armedFor_ = next;
    watchdog_.expires_at(*next);
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      self->armedFor_.reset();
      self->onDeadline();
    });
  }

  void onDeadline() {
    const auto now = SteadyClock::now();
    if ((writeBy_ && now >= *writeBy_) || (finishBy_ && now >= *finishBy_)) {
      abort();  // the other end stopped reading: let it go with its memory
      return;
    }
    if (helloBy_ && now >= *helloBy_ && !bound_) {
      helloBy_.reset();
      closeNow(websocket::close_code::policy_error);
      return;
    }
    rearm();
  }

  // Ends the connection at once: pending reads and writes fail, the room is
  // left, and the session goes once their handlers have run.
  void abort() {
    closed_ = true;
    closing_ = true;
    helloBy_.reset();
    writeBy_.reset();
    finishBy_.reset();
    armedFor_.reset();
    watchdog_.cancel();
    leaveRoom();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void closeNow(websocket::close_code code) {
    if (closed_ || !accepted_) {
      if (!accepted_) beast::get_lowest_layer(ws_).close();
      return;
    }
    closed_ = true;
    closing_ = true;
    finishWithin();
    leaveRoom();
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
  }

  // The socket is gone: the room goes with it, and a paired end is told.
  void ended() {
    dropQueue();
    abort();
  }

  void leaveRoom() {
    if (left_) return;
    left_ = true;
    if (auto other = std::static_pointer_cast<WsSession>(shared_->rooms.leave(this))) {
      other->deliverAndFinish(text(Json{{"type", "peer-left"}}));
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer watchdog_;
  std::shared_ptr<Shared> shared_;
  asio::ip::address client_;
  ConnectionCounter::Slot slot_;
  bool overCapacity_;
  TokenBucket bucket_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  std::optional<SteadyClock::time_point> helloBy_, writeBy_, finishBy_, armedFor_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool accepted_ = false;
  bool bound_ = false;  // has sent its one "create" or "join"
  bool left_ = false;   // its room, if any, is given up

  friend class Sweeper;
};

// Plain HTTP: the web site, the downloads, the health endpoint, and the
// upgrade to a WebSocket at "/ws".
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Shared> shared, ConnectionCounter::Slot slot)
      : stream_(std::move(socket)), shared_(std::move(shared)), slot_(std::move(slot)) {}
  ~HttpSession() override { shared_->untrack(this); }

  void start() {
    shared_->track(this, std::static_pointer_cast<Closable>(shared_from_this()));
    read();
  }

  void shutdown() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto request = parser_->release();
    const auto target = std::string_view(request.target().data(), request.target().size());
    const auto path = target.substr(0, target.find_first_of("?#"));

    if (websocket::is_upgrade(request) && path == "/ws") {
      upgrade(std::move(request));
      return;
    }
    respond(request);
  }

  asio::ip::address clientAddressFor(const http::request<http::empty_body>& request) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (ec) return {};
    const auto forwarded = request["X-Forwarded-For"];
    return clientAddress(peer.address(), std::string_view(forwarded.data(), forwarded.size()),
                         shared_->options.trustedProxies);
  }

  void upgrade(http::request<http::empty_body> request) {
    const auto origin = request[http::field::origin];
    const auto host = request[http::field::host];
    if (!shared_->originAllowed(std::string_view(origin.data(), origin.size()),
                                std::string_view(host.data(), host.size()))) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request.version());
      res->set(http::field::server, kServerName);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "origin not allowed\n";
      res->keep_alive(false);
      res->prepare_payload();
      write(res, true);
      return;
    }
    const auto client = clientAddressFor(request);
    if (!slot_.held()) {
      // Came through a trusted proxy: the socket counts for the client the
      // proxy names.
      auto slot = shared_->connections.acquire(networkKey(client));
      if (!slot) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::too_many_requests,
                                                                       request.version());
        res->set(http::field::server, kServerName);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "too many connections\n";
        res->keep_alive(false);
        res->prepare_payload();
        write(res, true);
        return;
      }
      slot_ = std::move(*slot);
    }
    const bool overCapacity = ++shared_->sockets > shared_->options.maxSockets;
    if (overCapacity) --shared_->sockets;
    stream_.expires_never();
    auto ws = std::make_shared<WsSession>(stream_.release_socket(), shared_, client, overCapacity, std::move(slot_));
    ws->start(std::move(request));
  }

  template <class Response>
  void write(std::shared_ptr<Response> res, bool close) {
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
                        if (ec || close) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  template <class Body>
  void commonHeaders(http::response<Body>& res, const http::request<http::empty_body>& request) {
    res.set(http::field::server, kServerName);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(request.keep_alive());
  }

  void plain(const http::request<http::empty_body>& request, http::status status, std::string body,
             std::string_view contentType = "text/plain; charset=utf-8") {
    auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
    commonHeaders(*res, request);
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    res->body() = std::move(body);
    res->prepare_payload();
    if (request.method() == http::verb::head) res->body().clear();
    write(res, !res->keep_alive());
  }

  void respond(const http::request<http::empty_body>& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      plain(request, http::status::method_not_allowed, "method not allowed\n");
      return;
    }
    const auto targetView = request.target();
    const std::string_view target(targetView.data(), targetView.size());
    const auto path = target.substr(0, target.find_first_of("?#"));

    if (path == "/healthz") {
      const Json body{{"status", shared_->stopping ? "stopping" : "ok"},
                      {"rooms", shared_->rooms.roomCount()},
                      {"waiting", shared_->rooms.waitingCount()},
                      {"sockets", shared_->sockets.load()}};
      plain(request, shared_->stopping ? http::status::service_unavailable : http::status::ok, body.dump() + "\n",
            "application/json");
      return;
    }
    if (path == "/ws") {
      plain(request, http::status::upgrade_required, "WebSocket only\n");
      return;
    }

    const bool isDownload = path.rfind("/downloads/", 0) == 0;
    std::optional<SiteFile> file;
    if (isDownload) {
      file = shared_->files.download(target);
    } else {
      const auto ae = request[http::field::accept_encoding];
      file = shared_->files.site(target, acceptsBrotli(std::string_view(ae.data(), ae.size())));
    }
    if (!file) {
      plain(request, http::status::not_found, "not found\n");
      return;
    }

    const auto host = request[http::field::host];
    auto decorate = [&](auto& res) {
      commonHeaders(res, request);
      res.set(http::field::content_type, file->contentType);
      if (isDownload) {
        res.set(http::field::cache_control, "no-cache");
      } else {
        res.set(http::field::cache_control, "no-cache");
        res.set(http::field::vary, "Accept-Encoding");
        res.set("Content-Security-Policy",
                sitePolicy(shared_->socketOriginsFor(std::string_view(host.data(), host.size()))));
        res.set("Cross-Origin-Opener-Policy", "same-origin");
        if (file->brotli) res.set(http::field::content_encoding, "br");
      }
    };

    if (file->file) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(file->file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        plain(request, http::status::not_found, "not found\n");
        return;
      }
      const auto size = body.size();
      if (request.method() == http::verb::head) {
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
        decorate(*res);
        res->content_length(size);
        write(res, !res->keep_alive());
        return;
      }
      auto res = std::make_shared<http::response<http::file_body>>(
          std::piecewise_construct, std::make_tuple(std::move(body)), std::make_tuple(http::status::ok, request.version()));
      decorate(*res);
      res->content_length(size);
      write(res, !res->keep_alive());
      return;
    }

    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
    decorate(*res);
    const auto size = file->body.size();
    if (request.method() != http::verb::head) res->body() = std::move(file->body);
    res->content_length(size);
    write(res, !res->keep_alive());
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  ConnectionCounter::Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

// Ends rooms whose time ran out and forgets old rate-limit windows.
class Sweeper : public std::enable_shared_from_this<Sweeper> {
 public:
  Sweeper(asio::io_context& ioc, std::shared_ptr<Shared> shared)
      : timer_(asio::make_strand(ioc)), shared_(std::move(shared)) {}

  void start() { arm(); }
  void stop() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  void arm() {
    timer_.expires_after(kSweepInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopped_) return;
      self->sweep();
      self->arm();
    });
  }

  void sweep() {
    const auto now = SteadyClock::now();
    auto expired = shared_->rooms.expire(now);
    if (!expired.waitingCreators.empty()) {
      const auto message = std::make_shared<const std::string>(Json{{"type", "error"}, {"code", "expired"}}.dump());
      for (auto& e : expired.waitingCreators) std::static_pointer_cast<WsSession>(e)->deliverAndFinish(message);
    }
    for (auto& e : expired.pairedEnds) std::static_pointer_cast<WsSession>(e)->finish();
    if (now - lastPrune_ > std::chrono::seconds(10)) {
      shared_->createLimiter.prune(now);
      lastPrune_ = now;
    }
  }

  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;
  SteadyClock::time_point lastPrune_ = SteadyClock::now();
};

// Accepts connections, each on a strand of its own.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor& acceptor, std::shared_ptr<Shared> shared)
      : ioc_(ioc), acceptor_(acceptor), shared_(std::move(shared)) {}

  void start() { accept(); }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (self->shared_->stopping || !self->acceptor_.is_open()) return;
      if (!ec) {
        if (auto slot = self->slotFor(s)) {
          s.set_option(tcp::no_delay(true), ec);
          std::make_shared<HttpSession>(std::move(s), self->shared_, std::move(*slot))->start();
        } else {
          s.close(ec);  // that network holds as many connections as it may
        }
      } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: pause briefly instead of spinning.
        auto timer = std::make_shared<asio::steady_timer>(self->ioc_, std::chrono::milliseconds(100));
        timer->async_wait([self, timer](beast::error_code) { self->accept(); });
        return;
      }
      self->accept();
    });
  }

  // A connection slot for the socket's address. Connections from a trusted
  // proxy are counted later, for the client the proxy names.
  std::optional<ConnectionCounter::Slot> slotFor(const tcp::socket& s) {
    beast::error_code ec;
    const auto peer = s.remote_endpoint(ec);
    if (ec) return std::nullopt;
    const auto& proxies = shared_->options.trustedProxies;
    if (std::find(proxies.begin(), proxies.end(), peer.address()) != proxies.end()) return ConnectionCounter::Slot{};
    return shared_->connections.acquire(networkKey(peer.address()));
  }

  asio::io_context& ioc_;
  tcp::acceptor& acceptor_;
  std::shared_ptr<Shared> shared_;
};

Service::Service(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {
  threads_ = shared_->options.threads ? shared_->options.threads : std::max(1u, std::thread::hardware_concurrency());
  ioc_ = std::make_unique<asio::io_context>(static_cast<int>(threads_));
}

Service::~Service() = default;

tcp::endpoint Service::listen() {
  const auto address = asio::ip::make_address(shared_->options.listenHost);
  const tcp::endpoint endpoint(address, shared_->options.listenPort);
  acceptor_ = std::make_unique<tcp::acceptor>(*ioc_);
  acceptor_->open(endpoint.protocol());
  acceptor_->set_option(asio::socket_base::reuse_address(true));
  if (address.is_v6()) acceptor_->set_option(asio::ip::v6_only(true));
  acceptor_->bind(endpoint);
  acceptor_->listen(asio::socket_base::max_listen_connections);
  return acceptor_->local_endpoint();
}

void Service::run() {
  auto sweeper = std::make_shared<Sweeper>(*ioc_, shared_);
  sweeper->start();
  std::make_shared<Listener>(*ioc_, *acceptor_, shared_)->start();

  asio::signal_set signals(*ioc_, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });

  // Ends the run once stopping: every socket closes, or the grace runs out.
  asio::steady_timer graceTimer(*ioc_);
  std::atomic<bool> graceArmed{false};
  auto watchStop = std::make_shared<asio::steady_timer>(*ioc_);
  std::function<void()> poll;
  poll = [&, watchStop] {
    watchStop->expires_after(std::chrono::milliseconds(200));
    watchStop->async_wait([&, watchStop](beast::error_code ec) {
      if (ec) return;
      if (!shared_->stopping) {
        poll();
        return;
      }
      if (!graceArmed.exchange(true)) {
        signals.cancel();
        sweeper->stop();
        graceTimer.expires_after(kShutdownGrace);
        graceTimer.async_wait([this](beast::error_code e) {
          if (!e) ioc_->stop();
        });
      }
      if (shared_->liveSessions().empty()) {
        graceTimer.cancel();
        return;  // nothing left: the io_context runs out of work
      }
      poll();
    });
  };
  poll();

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads_; ++i) pool.emplace_back([this] { ioc_->run(); });
  ioc_->run();
  for (auto& t : pool) t.join();
}

void Service::stop() {
  if (shared_->stopping.exchange(true)) return;
  asio::post(*ioc_, [this] {
    beast::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto& s : shared_->liveSessions()) s->shutdown();
  });
}

Service::Counts Service::counts() const {
  return {shared_->roomsCreated.load(), shared_->roomsPaired.load(), shared_->signalsRelayed.load(),
          shared_->socketsAccepted.load()};
}

}  // namespace quillo::server
