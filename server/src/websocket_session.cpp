#include "websocket_session.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "client_message.h"
#include "frame_buffer.h"
#include "outgoing_stream.h"
#include "socket_deadlines.h"

namespace quillo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One WebSocket at "/ws".
class WebSocketSession : public Endpoint,
                         public Closable,
                         public OutgoingStream::Listener,
                         public SocketDeadlines::Watched,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(ClientSocket&& socket, std::shared_ptr<SharedState> shared, asio::ip::address client,
                   bool overCapacity, ConnectionCounter::Slot slot)
      : ws_(std::move(socket)),
        deadlines_(asio::use_service<SocketDeadlines>(ws_.get_executor().context())),
        shared_(std::move(shared)),
        client_(std::move(client)),
        slot_(std::move(slot)),
        overCapacity_(overCapacity),
        bucket_(shared_->options.messagesPerSecond, shared_->options.messageBurst, SteadyClock::now()) {}

  ~WebSocketSession() override {
    leaveRoom();
    shared_->untrack(this);
    if (!overCapacity_) --shared_->sockets;
  }

  void start(http::request<http::empty_body> request) {
    shared_->track(this, std::static_pointer_cast<Closable>(shared_from_this()));
    ws_.next_layer().setListener(this);
    ++shared_->counters.socketsAccepted;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = shared_->options.idleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(shared_->options.maxFrame);
    ws_.auto_fragment(false);
    // A socket has a short while to say what it is for; pings do not count.
    helloBy_ = SteadyClock::now() + shared_->options.helloTimeout;
    rearm();
    ws_.async_accept(request, beast::bind_front_handler(&WebSocketSession::onAccept, shared_from_this()));
  }

  // Queues a text frame; safe from any thread. On the socket's own loop it
  // is queued at once, not posted: Asio keeps what a loop posts to itself
  // aside until the running handler ends, behind anything another loop posts
  // meanwhile, and a joiner's "joined" could then reach it after the
  // creator's first signals (which the page drops, as it has not joined).
  void deliver(std::shared_ptr<const std::string> text) override {
    if (ws_.get_executor().running_in_this_thread()) {
      deliverNow(std::move(text));
      return;
    }
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), text = std::move(text)]() mutable { self->deliverNow(std::move(text)); });
  }

  // Sends what is queued, then closes with a normal close; safe from any thread.
  // (The close frame goes out behind the queued frames.)
  void finish() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->finishWithin();
      self->closeNow(websocket::close_code::normal);
    });
  }

  // Queues one frame and then the close, which go out together.
  void deliverAndFinish(std::shared_ptr<const std::string> text) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      OutgoingStream::Hold hold(self->ws_.next_layer());
      self->deliverNow(std::move(text));
      self->closing_ = true;
      self->finishWithin();
      self->closeNow(websocket::close_code::normal);
    });
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->dropQueue();
      self->finishWithin();
      self->closeNow(websocket::close_code::going_away);
    });
  }

 private:
  void deliverNow(std::shared_ptr<const std::string> text) {
    // Nothing goes after a close, this service's or the other end's.
    if (closing_ || closed_ || !ws_.is_open()) return;
    auto& out = ws_.next_layer();
    // An end that does not read is closed before its queue grows without
    // bound: what it has not taken is dropped with it.
    if (out.queuedBytes() + text->size() > shared_->options.maxQueuedBytes) {
      ++shared_->counters.closedSlowReader;
      dropQueue();
      closeNow(websocket::close_code::policy_error);
      return;
    }
    out.sendText(std::move(text));
  }

  void onAccept(beast::error_code ec) {
    if (ec) {
      abort();
      return;
    }
    accepted_ = true;
    if (overCapacity_ || shared_->stopping) {
      deliverAndFinish(errorFrame("busy"));
    }
    read();
  }

  // Waits for the next frame with room for a small one only, so that an idle
  // socket holds no more than that; a longer frame is read on into a buffer
  // grown to its size.
  void read() {
    ws_.async_read_some(buffer_, kKeptReadBuffer,
                        beast::bind_front_handler(&WebSocketSession::onReadStart, shared_from_this()));
  }

  void onReadStart(beast::error_code ec, std::size_t n) {
    if (!ec && !ws_.is_message_done()) {
      ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
      return;
    }
    onRead(ec, n);
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) {
      ended();
      return;
    }
    shared_->counters.messagesReceived.fetch_add(1, std::memory_order_relaxed);
    if (buffer_.capacity() >= kLargeReadBuffer) shared_->noteLargeBufferFreed();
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
    const ClientMessage message = readClientMessage(frame);
    switch (message.kind) {
      case ClientMessage::Kind::ignored:
        return;
      case ClientMessage::Kind::signal:
        // Forwarded with its own text: checked as JSON, never rewritten.
        shared_->rooms->signal(this, message.signal);
        return;
      case ClientMessage::Kind::other:
        if (message.type != "create" && message.type != "join") return;
        break;
      case ClientMessage::Kind::unclear:
        break;
    }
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
    shared_->rooms->create(shared_from_this(), *relay, networkKey(client_));
  }

  void onJoin(const Json& msg) {
    const auto relay = relayOf(msg);
    const auto roomId = msg.find("roomId");
    if (!relay || roomId == msg.end() || !roomId->is_string() || bound_) return;
    said();
    shared_->rooms->join(shared_from_this(), roomId->get_ref<const std::string&>(), *relay);
  }

  void onSignal(const Json& msg) {
    const auto signal = msg.find("signal");
    if (signal == msg.end() || !signal->is_object()) return;
    shared_->rooms->signal(this, signal->dump());
  }

  // Each write to the socket must be taken in time (a closing socket has
  // one deadline for all it has left instead).
  void writeStarted() override {
    if (finishBy_) return;
    writeBy_ = SteadyClock::now() + shared_->options.writeTimeout;
    rearm();
  }

  void writeEnded(beast::error_code ec) override {
    writeBy_.reset();
    if (ec) ended();
  }

  // Forgets every queued frame but those being written (their bytes are in use).
  void dropQueue() { ws_.next_layer().dropQueued(); }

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

  // Has the loop's deadline keeper look at this socket while it has a
  // deadline.
  void rearm() {
    if (watched_ || !(helloBy_ || writeBy_ || finishBy_)) return;
    watched_ = true;
    deadlines_.watch(std::static_pointer_cast<SocketDeadlines::Watched>(shared_from_this()));
  }

  bool onTick(SteadyClock::time_point now) override {
    if ((writeBy_ && now >= *writeBy_) || (finishBy_ && now >= *finishBy_)) {
      abort();  // the other end stopped reading: let it go with its memory
    } else if (helloBy_ && now >= *helloBy_ && !bound_) {
      helloBy_.reset();
      ++shared_->counters.closedSilent;
      closeNow(websocket::close_code::policy_error);
    }
    watched_ = helloBy_ || writeBy_ || finishBy_;
    return watched_;
  }

  // Ends the connection at once: pending reads and writes fail, the room is
  // left, and the session goes once their handlers have run.
  void abort() {
    closed_ = true;
    closing_ = true;
    helloBy_.reset();
    writeBy_.reset();
    finishBy_.reset();
    leaveRoom();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void closeNow(websocket::close_code code) {
    if (closed_ || !accepted_) {
      if (!accepted_) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
      }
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
    shared_->rooms->leave(this);
  }

  // On the socket through the layer that writes (the WebSocket's own timer
  // keeps its deadlines), and without compression, which this service never
  // offers.
  websocket::stream<OutgoingStream, false> ws_;
  SocketDeadlines& deadlines_;
  std::shared_ptr<SharedState> shared_;
  asio::ip::address client_;
  ConnectionCounter::Slot slot_;
  bool overCapacity_;
  TokenBucket bucket_;
  beast::flat_buffer buffer_;
  std::optional<SteadyClock::time_point> helloBy_, writeBy_, finishBy_;
  bool watched_ = false;  // the loop's deadline keeper looks at it
  bool closing_ = false;
  bool closed_ = false;
  bool accepted_ = false;
  bool bound_ = false;  // has sent its one "create" or "join"
  bool left_ = false;   // its room, if any, is given up
};
}  // namespace

void startWebSocketSession(ClientSocket&& socket, std::shared_ptr<SharedState> shared, asio::ip::address client,
                           bool overCapacity, ConnectionCounter::Slot slot, http::request<http::empty_body> request) {
  auto session = std::make_shared<WebSocketSession>(std::move(socket), std::move(shared), std::move(client),
                                                    overCapacity, std::move(slot));
  session->start(std::move(request));
}

}  // namespace quillo::server
