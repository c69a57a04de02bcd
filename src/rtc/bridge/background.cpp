/*
 * Runs detached threads and counts them, so a caller can wait for all of them to end. SerialWorker
 * runs posted jobs one at a time, in order, on one such thread.
 */
#include "background.h"

#include <thread>

namespace quillo::rtc {

void Background::start(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // The task is counted before its thread exists, so waitIdle() cannot see zero while the thread
    // is starting.
    ++running_;
  }
  // The thread holds a reference, so the Background must be owned by a shared_ptr and stays alive
  // until every task ends.
  auto self = shared_from_this();
  try {
    std::thread([self, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        // A task reports its own failures; nothing may escape a thread.
      }
      task = nullptr;  // release what the task held before counting it finished
      {
        std::lock_guard lock(self->mutex_);
        --self->running_;
      }
      self->idle_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --running_;
    throw;
  }
}

bool Background::waitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

std::size_t Background::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

SerialWorker::SerialWorker(Background& background) : state_(std::make_shared<State>()) {
  background.start([state = state_] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        // Only an empty queue ends the loop, so jobs posted before destruction still run. The
        // destructor signals the loop but does not wait for it.
        if (state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  });
}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

}  // namespace quillo::rtc
