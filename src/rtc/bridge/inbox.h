// A bridge connection's inbox: frames received on the data channel, in batch
// layout, waiting for the page's next rtc_recv.
//
// A waiting rtc_recv is not a blocked thread: it is kept here as a waiter and
// completed by whoever appends the next frame or closes the inbox, so any
// number of waiting calls costs no thread. The reader pauses (before its next
// read) while the buffer holds the limit or more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace quillo::rtc {

class Inbox {
 public:
  using Batch = std::vector<std::uint8_t>;
  using Waiter = std::function<void(Batch)>;

  static constexpr std::size_t kDefaultLimit = 64u << 20;

  explicit Inbox(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Reader side: waits while the buffer holds the limit or more and the inbox
  // is open. Returns at once otherwise.
  void waitForRoom();
  // Reader side: appends one frame; completes one waiting receiver, if any,
  // with everything buffered.
  void append(std::span<const std::uint8_t> frame);
  // No more frames will arrive. Frames already buffered go to the next
  // receiver; every later receive answers an empty batch at once.
  void close();

  // Receiver side: answers at once with everything buffered (at least one
  // frame), or with an empty batch when the inbox is closed and empty; else
  // keeps the waiter until a frame arrives or the inbox closes. The waiter
  // runs on the thread that completes it, with no lock held.
  void receive(Waiter waiter);

  bool closed() const;
  std::size_t buffered() const;
  // True while the reader waits for room.
  bool readerPaused() const;
  std::size_t waiting() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  Batch buffer_;
  bool closed_ = false;
  bool readerPaused_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quillo::rtc
