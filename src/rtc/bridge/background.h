// The bridge's own threads: readers that block on a data channel, the
// per-connection sender that waits for the channel to accept frames, and the
// background closes of evicted connections. None of them runs on the command
// dispatcher's pool, so waiting for the network never starves other commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillo::rtc {

// Detached threads counted so that their owner can wait for them to finish.
class Background : public std::enable_shared_from_this<Background> {
 public:
  static std::shared_ptr<Background> create() { return std::shared_ptr<Background>(new Background()); }

  void start(std::function<void()> task);
  // True if every task has finished within the timeout.
  bool waitIdle(std::chrono::milliseconds timeout) const;
  std::size_t running() const;

 private:
  Background() = default;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t running_ = 0;
};

// One thread running jobs in the order they were posted. The thread ends once
// the worker is destroyed and the jobs already posted have run.
class SerialWorker {
 public:
  explicit SerialWorker(Background& background);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillo::rtc
