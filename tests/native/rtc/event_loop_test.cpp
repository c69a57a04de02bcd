// The event loop runs what other threads hand it: in order, on its own
// thread, with everything the task captured visible to it (the ThreadSanitizer
// run checks that the hand-off orders it), and cancelled timers never.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "event_loop.h"

namespace quillo::rtc {
namespace {

using namespace std::chrono_literals;

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

TEST(EventLoop, TasksFromSeveralThreadsRunInTheirOrderOnTheLoopThread) {
  EventLoop loop;
  constexpr int kThreads = 4, kTasks = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop thread only
  std::atomic<bool> offThread{false};
  Done done;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        auto payload = std::make_unique<std::vector<int>>(16, i);  // written here, read there
        loop.post([&, t, payload = std::shared_ptr<std::vector<int>>(std::move(payload))] {
          if (!loop.onLoopThread()) offThread = true;
          seen[t].push_back(payload->back());
          done.add();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(done.waitFor(kThreads * kTasks));
  EXPECT_FALSE(offThread);
  loop.stop();
  loop.join();
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), std::size_t(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  }
}

TEST(EventLoop, TimersRunOnceAndCancelledOnesNever) {
  EventLoop loop;
  Done done;
  int fired = 0;  // touched on the loop thread only
  std::atomic<bool> cancelledRan{false};
  const guint cancelled = loop.schedule(50ms, [&] { cancelledRan = true; });
  loop.cancel(cancelled);
  loop.schedule(10ms, [&] {
    ++fired;
    done.add();
  });
  loop.schedule(100ms, [&] { done.add(); });  // after the cancelled one was due
  ASSERT_TRUE(done.waitFor(2));
  loop.post([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(3));
  loop.stop();
  loop.join();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(cancelledRan);
  loop.cancel(cancelled);  // cancelling twice is harmless
}

TEST(EventLoop, WhatWasNeverRunIsDroppedWithTheLoop) {
  auto held = std::make_shared<int>(0);
  {
    EventLoop loop;
    loop.stop();
    loop.join();
    loop.post([held] {});
    loop.schedule(1h, [held] {});
    EXPECT_EQ(held.use_count(), 3);
  }
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quillo::rtc
