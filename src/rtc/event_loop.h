// A GLib main context run on a thread of its own: the ICE agent lives here,
// and the DTLS retransmission timers fire here.
//
// Tasks and timers are handed to the loop thread under a std::mutex of our
// own, not through GLib's internal lock: what a task captures is then plainly
// ordered before it runs, for readers and for ThreadSanitizer alike.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quillo::rtc {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops and joins (detaches when called on the loop thread)
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread soon, after every task posted before it.
  void post(std::function<void()> fn);
  // Runs fn once after delay on the loop thread; returns a source id for cancel().
  guint schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(guint id);
  // Runs fn on the loop thread at the end of every turn of the loop (after
  // the sources ready in that turn have been dispatched, before it waits
  // again), until replaced; nullptr removes it. Once this returns, the
  // previous function never runs again and, unless this is called from it,
  // is not running. fn may call the loop (post, schedule, cancel, even
  // setTurnEnd), and may run as long as it needs: the loop waits for it.
  void setTurnEnd(std::function<void()> fn);

  void stop();
  void join();  // after stop(); not on the loop thread

  // What the loop thread takes its work from; shared with the GLib sources
  // that run it, which may outlive the loop when it is destroyed on its own
  // thread.
  struct Work {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::unordered_map<guint, std::function<void()>> timers;  // by source id
    // Called without the mutex held (it may call the loop): a turn takes a
    // reference, and setTurnEnd waits until no turn runs the one it replaced.
    std::shared_ptr<const std::function<void()>> turnEnd;
    bool turnEndRunning = false;
    std::condition_variable turnEndDone;
    bool closed = false;  // set when the loop is destroyed: nothing more runs
  };

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::shared_ptr<Work> work_;
  GSource* tasks_;    // ready while work_->tasks has something to run
  GSource* turnEnd_;  // never ready: its prepare runs work_->turnEnd
  std::thread thread_;
};

}  // namespace quillo::rtc
