#include "service.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "listener.h"
#include "local_rooms.h"
#include "redis_rooms.h"
#include "shared_state.h"
#include "sweeper.h"

namespace quillo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(3);
}

Service::Service(Options options) : shared_(std::make_shared<SharedState>(std::move(options))) {
  threads_ = shared_->options.threads ? shared_->options.threads : std::max(1u, std::thread::hardware_concurrency());
  // One event loop per thread, each connection on one of them: a socket's
  // handlers then never run at once without a strand, and a message between
  // two sockets of the same loop wakes no other thread.
  ioc_ = std::make_unique<asio::io_context>(1);
  for (unsigned i = 1; i < threads_; ++i) workers_.push_back(std::make_unique<asio::io_context>(1));
  if (shared_->options.redis.empty()) {
    shared_->rooms = std::make_shared<LocalRooms>(shared_->options, shared_->counters);
  } else {
    RedisAddress address;
    parseRedisUrl(shared_->options.redis, address);
    std::vector<asio::io_context*> loops{ioc_.get()};
    for (auto& w : workers_) loops.push_back(w.get());
    shared_->rooms = std::make_shared<RedisRooms>(std::move(loops), shared_->options, shared_->counters, address);
  }
}

Service::~Service() = default;

tcp::endpoint Service::listen() {
  const auto address = asio::ip::make_address(shared_->options.listenHost);
  const tcp::endpoint endpoint(address, shared_->options.listenPort);
  acceptor_ = std::make_unique<tcp::acceptor>(*ioc_);
  acceptor_->open(endpoint.protocol());
  acceptor_->set_option(asio::socket_base::reuse_address(true));
  if (address.is_v6()) acceptor_->set_option(asio::ip::v6_only(true));
  // Every frame goes out at once. On Linux an accepted connection takes the
  // option from the listening socket: no call per connection.
  acceptor_->set_option(tcp::no_delay(true));
  acceptor_->bind(endpoint);
  acceptor_->listen(asio::socket_base::max_listen_connections);
  return acceptor_->local_endpoint();
}

void Service::run() {
  shared_->rooms->start();
  auto sweeper = std::make_shared<Sweeper>(*ioc_, shared_);
  sweeper->start();
  std::vector<asio::io_context*> loops{ioc_.get()};
  for (auto& w : workers_) loops.push_back(w.get());
  std::make_shared<Listener>(*ioc_, *acceptor_, shared_, loops)->start();

  asio::signal_set signals(*ioc_, SIGINT, SIGTERM);
  signals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) stop();
  });

  // Ends the run once stopping: every socket closes, or the grace runs out.
  asio::steady_timer graceTimer(*ioc_);
  std::atomic<bool> graceArmed{false};
  auto watchStop = std::make_shared<asio::steady_timer>(*ioc_);
  std::function<void()> poll;
  poll = [&, watchStop] {
    watchStop->expires_after(std::chrono::milliseconds(200));
    watchStop->async_wait([&, watchStop](boost::system::error_code ec) {
      if (ec) return;
      if (!shared_->stopping) {
        poll();
        return;
      }
      if (!graceArmed.exchange(true)) {
        signals.cancel();
        sweeper->stop();
        graceTimer.expires_after(kShutdownGrace);
        graceTimer.async_wait([this](boost::system::error_code e) {
          if (!e) ioc_->stop();
        });
      }
      if (shared_->liveSessions().empty()) {
        // Nothing left: the rooms let their shared store go (its last
        // messages sent, if it answers soon), and the io_context runs out of
        // work.
        shared_->rooms->stop();
        if (shared_->options.redis.empty()) {
          graceTimer.cancel();
        } else {
          graceTimer.expires_after(std::chrono::seconds(1));
          graceTimer.async_wait([this](boost::system::error_code e) {
            if (!e) ioc_->stop();
          });
        }
        return;
      }
      poll();
    });
  };
  poll();

  // The other loops run until the first one ends: by then every socket is
  // closed, or the grace ran out and what is left is dropped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::thread> pool;
  for (auto& w : workers_) {
    keep.push_back(asio::make_work_guard(*w));
    pool.emplace_back([loop = w.get()] { loop->run(); });
  }
  ioc_->run();
  keep.clear();
  for (auto& w : workers_) w->stop();
  for (auto& t : pool) t.join();
}

void Service::stop() {
  if (shared_->stopping.exchange(true)) return;
  asio::post(*ioc_, [this] {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto& s : shared_->liveSessions()) s->shutdown();
  });
}

Service::Counts Service::counts() const {
  const auto& c = shared_->counters;
  return {c.roomsCreated.load(), c.roomsPaired.load(), c.signalsRelayed.load(), c.socketsAccepted.load()};
}

}  // namespace quillo::server
