#include "socket_deadlines.h"

namespace quillo::server {

boost::asio::io_context::id SocketDeadlines::id;

SocketDeadlines::SocketDeadlines(boost::asio::io_context& ioc) : boost::asio::io_context::service(ioc) {
  timer_.emplace(ioc.get_executor());
}

void SocketDeadlines::watch(std::weak_ptr<Watched> socket) {
  watched_.push_back(std::move(socket));
  if (!armed_) arm();
}

void SocketDeadlines::shutdown() {
  // The loop is going: its handlers are dropped, and the timer with them.
  watched_.clear();
  timer_.reset();
}

void SocketDeadlines::arm() {
  if (!timer_) return;
  armed_ = true;
  timer_->expires_after(kTick);
  timer_->async_wait([this](boost::system::error_code ec) {
    armed_ = false;
    if (!ec) tick();
  });
}

void SocketDeadlines::tick() {
  const auto now = Clock::now();
  // A socket's answer may close it, and closing may watch it again: walk a
  // list of our own and keep what still has deadlines.
  std::vector<std::weak_ptr<Watched>> current;
  current.swap(watched_);
  std::vector<std::weak_ptr<Watched>> kept;
  kept.reserve(current.size());
  for (auto& w : current) {
    auto socket = w.lock();
    if (socket && socket->onTick(now)) kept.push_back(std::move(w));
  }
  for (auto& w : watched_) kept.push_back(std::move(w));
  watched_ = std::move(kept);
  if (watched_.capacity() > 64 && watched_.size() * 4 < watched_.capacity()) watched_.shrink_to_fit();
  if (!watched_.empty()) arm();
}

}  // namespace quillo::server
