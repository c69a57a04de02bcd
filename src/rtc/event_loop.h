// A GLib main context run on a thread of its own: the ICE agent lives here,
// and the DTLS retransmission timers fire here.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quillo::rtc {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops and joins (detaches when called on the loop thread)
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread soon.
  void post(std::function<void()> fn);
  // Runs fn once after delay on the loop thread; returns a source id for cancel().
  guint schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(guint id);

  void stop();
  void join();  // after stop(); not on the loop thread

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace quillo::rtc
