#include "sweeper.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quillo::server {

namespace asio = boost::asio;

namespace {
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
}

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
    self->shared_->rooms->sweep(std::chrono::steady_clock::now());
    self->arm();
  });
}

}  // namespace quillo::server
