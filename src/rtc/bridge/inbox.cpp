/*
 * Holds received frames in one growing batch behind a single mutex and hands the whole batch to a
 * receiver, either at once or later through a stored waiter. append and close run stored waiters
 * only after the lock is released. Every path that empties the buffer or closes the inbox notifies
 * room_, so a reader blocked in waitForRoom resumes once the buffer drops below limit_.
 */
#include "inbox.h"

#include "batch.h"

#include <utility>

namespace quillo::rtc {

void Inbox::waitForRoom() {
  std::unique_lock lock(mutex_);
  if (closed_ || buffer_.size() < limit_) return;
  readerPaused_ = true;
  // readerPaused_ stays true for the whole wait, which is what readerPaused() reports to other
  // threads.
  room_.wait(lock, [&] { return closed_ || buffer_.size() < limit_; });
  readerPaused_ = false;
}

bool Inbox::readerPaused() const {
  std::lock_guard lock(mutex_);
  return readerPaused_;
}

void Inbox::append(std::span<const std::uint8_t> frame) {
  Waiter waiter;
  Batch taken;
  {
    std::lock_guard lock(mutex_);
    batch::appendFrame(buffer_, frame);
    if (waiters_.empty()) return;
    waiter = std::move(waiters_.front());
    waiters_.pop_front();
    // Swapping hands the waiter every frame buffered so far, not just this one, and leaves buffer_
    // empty so the reader may go on.
    taken.swap(buffer_);
  }
  room_.notify_all();
  waiter(std::move(taken));
}

void Inbox::close() {
  std::deque<Waiter> waiters;
  Batch taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
    if (!waiters.empty()) taken.swap(buffer_);
  }
  room_.notify_all();
  // The first waiter gets what was left; the buffer is empty after that, so
  // every other waiter is told the stream has ended.
  bool first = true;
  for (auto& waiter : waiters) {
    waiter(first ? std::move(taken) : Batch{});
    first = false;
  }
}

void Inbox::receive(Waiter waiter) {
  Batch taken;
  {
    std::lock_guard lock(mutex_);
    if (buffer_.empty() && !closed_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    taken.swap(buffer_);
  }
  if (!taken.empty()) room_.notify_all();
  waiter(std::move(taken));
}

bool Inbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Inbox::buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

std::size_t Inbox::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillo::rtc
