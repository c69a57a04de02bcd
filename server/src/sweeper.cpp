#include "sweeper.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quillo::server {

namespace asio = boost::asio;

namespace {
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kTrimInterval = std::chrono::seconds(10);
constexpr auto kTrimSoonAfter = std::chrono::seconds(1);  // trims at most this often after large frames
}  // namespace

Sweeper::Sweeper(asio::io_context& ioc, std::shared_ptr<SharedState> shared)
    : timer_(asio::make_strand(ioc)), shared_(std::move(shared)) {}

void Sweeper::start() { arm(); }

void Sweeper::stop() {
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

void Sweeper::arm() {
  timer_.expires_after(kSweepInterval);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    self->shared_->rooms->sweep(now);
    // Buffers given back by sockets (a large frame read, a queue dropped)
    // return to the system instead of staying with the allocator: soon after
    // a large frame, else now and then.
    const auto since = now - self->lastTrim_;
    if (since >= kTrimInterval || (since >= kTrimSoonAfter && self->shared_->takeLargeBufferFreed())) {
      malloc_trim(0);
      self->lastTrim_ = now;
    }
    self->arm();
  });
}

}  // namespace quillo::server
