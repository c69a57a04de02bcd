#include "event_loop.h"

namespace quillo::rtc {
namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyFn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

EventLoop::EventLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([ctx = context_, loop = loop_] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
}

EventLoop::~EventLoop() {
  stop();
  if (thread_.joinable()) {
    if (onLoopThread()) thread_.detach();
    else thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void EventLoop::stop() {
  // The idle source also covers a loop that has not started running yet.
  post([loop = loop_] { g_main_loop_quit(loop); });
  g_main_loop_quit(loop_);
}

void EventLoop::join() {
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

void EventLoop::post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new std::function<void()>(std::move(fn)), destroyFn);
  g_source_attach(source, context_);
  g_source_unref(source);
}

guint EventLoop::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source, runOnce, new std::function<void()>(std::move(fn)), destroyFn);
  guint id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

void EventLoop::cancel(guint id) {
  if (!id) return;
  if (GSource* source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
}

}  // namespace quillo::rtc
