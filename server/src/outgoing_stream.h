// The layer between one WebSocket and its socket that does the writing. The
// service's own frames are framed here, and the few bytes the WebSocket layer
// writes itself (the handshake's answer, pongs, pings, the close) are copied
// in behind them, so everything goes out through one queue in order, each
// frame whole. Whatever queues up while a write is on its way goes out in the
// next write, one system call for many frames: on loopback a system call per
// frame was most of what a chat cost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>

#include "client_socket.h"

namespace quillo::server {

class OutgoingStream {
 public:
  using executor_type = ClientExecutor;
  using next_layer_type = ClientSocket;
  using Frame = std::shared_ptr<const std::string>;

  // Told of each write to the socket, on the socket's own loop.
  class Listener {
   public:
    virtual void writeStarted() = 0;
    // `ec` set: the connection failed and what was queued is gone.
    virtual void writeEnded(boost::system::error_code ec) = 0;

   protected:
    ~Listener() = default;
  };

  explicit OutgoingStream(ClientSocket&& socket) : socket_(std::move(socket)) {}
  ~OutgoingStream() {
    if (queue_) queue_->stream = nullptr;
  }
  OutgoingStream(const OutgoingStream&) = delete;
  OutgoingStream& operator=(const OutgoingStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  ClientSocket& next_layer() noexcept { return socket_; }
  const ClientSocket& next_layer() const noexcept { return socket_; }

  void setListener(Listener* listener) { listener_ = listener; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // The WebSocket layer's own bytes: copied behind what is queued, and taken
  // at once (the handler is posted, never called from here).
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto&& done, const ConstBufferSequence& data) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (failed_) {
            ec = boost::asio::error::broken_pipe;
          } else {
            std::string bytes(boost::asio::buffer_size(data), '\0');
            n = boost::asio::buffer_copy(boost::asio::buffer(bytes), data);
            push(std::make_shared<const std::string>(std::move(bytes)), false);
          }
          boost::asio::post(socket_.get_executor(),
                            boost::beast::bind_front_handler(std::forward<decltype(done)>(done), ec, n));
        },
        handler, buffers);
  }

  // Queues one text frame with `text` as its payload.
  void sendText(Frame text) {
    if (!failed_) push(std::move(text), true);
  }

  // While one lives, queued frames wait, so that what is queued meanwhile
  // (a last frame and the close behind it) goes out in one write.
  class Hold {
   public:
    explicit Hold(OutgoingStream& stream) : stream_(stream) { ++stream_.held_; }
    ~Hold() {
      if (--stream_.held_ == 0 && stream_.queue_) stream_.flush();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    OutgoingStream& stream_;
  };

  // Bytes queued or on their way.
  std::size_t queuedBytes() const { return queue_ ? queue_->bytes : 0; }

  // Forgets what is queued but not yet being written.
  void dropQueued() {
    if (!queue_) return;
    Queue& q = *queue_;
    for (std::size_t i = q.sending; i < q.items.size(); ++i) q.bytes -= q.items[i].size();
    q.items.resize(q.sending);
    if (q.sending == 0) release();
  }

  // Runs `then` once everything queued is written, or the connection failed.
  template <class Then>
  void whenSent(Then&& then) {
    if (!queue_ || failed_) {
      then();
      return;
    }
    queue_->waiter = std::make_unique<Waiter<std::decay_t<Then>>>(std::forward<Then>(then));
  }

 private:
  struct Item {
    Frame bytes;
    std::array<unsigned char, 10> header{};
    unsigned char headerSize = 0;  // 0: `bytes` is framed already
    std::size_t size() const { return headerSize + bytes->size(); }
  };
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Waiter final : WaiterBase {
    explicit Waiter(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  // Up to this many frames go in one write.
  static constexpr std::size_t kBatch = 32;

  // Exists only while something is queued, so an idle socket holds none of it.
  // Queues are kept for reuse by each thread (up to kPooled), since a socket
  // in a chat needs one for nearly every frame it sends.
  struct Queue {
    OutgoingStream* stream = nullptr;  // gone: the socket is gone
    // A deque, so that items queued during a write never move the headers
    // the write is reading from.
    std::deque<Item> items;
    std::size_t sending = 0;  // the first items, in the write on its way
    std::size_t bytes = 0;
    std::array<boost::asio::const_buffer, 2 * kBatch> buffers;
    std::unique_ptr<WaiterBase> waiter;
  };

  static constexpr std::size_t kPooled = 32;

  struct QueuePool {
    std::vector<Queue*> spare;
    QueuePool() = default;
    QueuePool(const QueuePool&) = delete;
    QueuePool& operator=(const QueuePool&) = delete;
    ~QueuePool() {
      for (Queue* q : spare) delete q;
    }
  };
  static QueuePool& pool() {
    thread_local QueuePool p;
    return p;
  }
  // Given back once nothing refers to it: emptied (its deque keeps its first
  // block) and kept, or freed when this thread keeps enough.
  static void recycle(Queue* q) {
    auto& spare = pool().spare;
    if (spare.size() >= kPooled) {
      delete q;
      return;
    }
    q->stream = nullptr;
    q->items.clear();
    q->sending = 0;
    q->bytes = 0;
    q->waiter.reset();
    spare.push_back(q);
  }
  static std::shared_ptr<Queue> newQueue() {
    auto& spare = pool().spare;
    Queue* q = nullptr;
    if (spare.empty()) {
      q = new Queue;
    } else {
      q = spare.back();
      spare.pop_back();
    }
    return std::shared_ptr<Queue>(q, &OutgoingStream::recycle);
  }

  void push(Frame bytes, bool text) {
    if (!queue_) {
      queue_ = newQueue();
      queue_->stream = this;
    }
    Item item{std::move(bytes)};
    if (text) {
      const std::size_t n = item.bytes->size();
      auto& h = item.header;
      h[0] = 0x81;  // the whole message in one text frame
      if (n < 126) {
        h[1] = static_cast<unsigned char>(n);
        item.headerSize = 2;
      } else if (n <= 0xffff) {
        h[1] = 126;
        h[2] = static_cast<unsigned char>(n >> 8);
        h[3] = static_cast<unsigned char>(n);
        item.headerSize = 4;
      } else {
        h[1] = 127;
        for (int i = 0; i < 8; ++i)
          h[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
        item.headerSize = 10;
      }
    }
    queue_->bytes += item.size();
    queue_->items.push_back(std::move(item));
    flush();
  }

  void flush() {
    Queue& q = *queue_;
    if (q.sending || failed_ || held_ || q.items.empty()) return;
    std::size_t n = 0;
    for (std::size_t i = 0; i < q.items.size() && q.sending < kBatch; ++i, ++q.sending) {
      const Item& item = q.items[i];
      if (item.headerSize) q.buffers[n++] = boost::asio::const_buffer(item.header.data(), item.headerSize);
      q.buffers[n++] = boost::asio::buffer(*item.bytes);
    }
    if (listener_) listener_->writeStarted();
    boost::asio::async_write(socket_, std::span<const boost::asio::const_buffer>(q.buffers.data(), n),
                             [q = queue_](boost::system::error_code ec, std::size_t) {
                               if (q->stream) q->stream->written(ec);
                             });
  }

  void written(boost::system::error_code ec) {
    Queue& q = *queue_;
    for (; q.sending; --q.sending) {
      q.bytes -= q.items.front().size();
      q.items.pop_front();
    }
    if (ec) {
      failed_ = true;
      q.items.clear();
      q.bytes = 0;
    }
    auto keep = queue_;  // the listener may queue more, or close
    if (listener_) listener_->writeEnded(ec);
    if (queue_ != keep) return;
    if (!q.items.empty()) {
      flush();
    } else {
      release();
    }
  }

  // Nothing queued and nothing on its way: the queue goes, and whoever waited
  // for the end of the writing goes on.
  void release() {
    auto waiter = std::move(queue_->waiter);
    queue_->stream = nullptr;
    queue_.reset();
    if (waiter) waiter->run();
  }

  ClientSocket socket_;
  std::shared_ptr<Queue> queue_;
  Listener* listener_ = nullptr;
  unsigned char held_ = 0;
  bool failed_ = false;
};

// A closing WebSocket lets go of its socket once everything before the close
// is written. The closing handshake is over by then, so the socket is simply
// closed (the other end has nothing more to send; the kernel sends what is
// left and the end of the stream), without first waiting for the other end
// to close its side as the WebSocket layer's own teardown does, which cost
// several system calls more per socket.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, OutgoingStream& stream, TeardownHandler&& handler) {
  stream.whenSent([&stream, handler = std::forward<TeardownHandler>(handler)]() mutable {
    boost::system::error_code ec;
    stream.next_layer().close(ec);
    boost::asio::post(stream.get_executor(), boost::beast::bind_front_handler(std::move(handler), ec));
  });
}

}  // namespace quillo::server
