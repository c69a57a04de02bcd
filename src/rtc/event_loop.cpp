#include "event_loop.h"

namespace quillo::rtc {
namespace {

using Work = EventLoop::Work;

// The source that runs posted tasks: made ready by post() (a thread-safe
// wake-up of the context), it runs the tasks one at a time, each taken out
// of the queue under the work's mutex.
struct TaskSource {
  GSource source;
  std::shared_ptr<Work>* work;
};

gboolean dispatchTasks(GSource* source, GSourceFunc, gpointer) {
  // Not ready again until the next post(); a post() racing with this sees
  // its task run below or sets the source ready again.
  g_source_set_ready_time(source, -1);
  // Only the tasks already queued run now: those they post wait for the next
  // round, after the loop's other sources have had their turn.
  std::shared_ptr<Work> work = *reinterpret_cast<TaskSource*>(source)->work;
  std::size_t queued = 0;
  for (std::size_t done = 0;; ++done) {
    std::function<void()> fn;
    {
      std::lock_guard lock(work->mutex);
      if (done == 0) queued = work->tasks.size();
      if (work->closed || done == queued) break;
      fn = std::move(work->tasks.front());
      work->tasks.pop_front();
    }
    fn();
  }
  return G_SOURCE_CONTINUE;
}

void finalizeTasks(GSource* source) { delete reinterpret_cast<TaskSource*>(source)->work; }

GSourceFuncs taskSourceFuncs = {nullptr, nullptr, dispatchTasks, finalizeTasks, nullptr, nullptr};

// The turn's end: GLib prepares every source of the highest priorities before
// each wait, and this one has the highest of the loop's sources, so it is
// asked on every turn, after that turn's dispatching. It is never ready.
// GLib releases the context's lock around a prepare, so the function may
// post, schedule or cancel on the loop.
gboolean prepareTurnEnd(GSource* source, gint* timeout) {
  *timeout = -1;
  Work& work = **reinterpret_cast<TaskSource*>(source)->work;
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(work.mutex);
    if (work.closed || !work.turnEnd) return FALSE;
    fn = work.turnEnd;
    work.turnEndRunning = true;
  }
  (*fn)();
  {
    std::lock_guard lock(work.mutex);
    work.turnEndRunning = false;
  }
  work.turnEndDone.notify_all();
  return FALSE;
}

gboolean checkTurnEnd(GSource*) { return FALSE; }

gboolean dispatchNothing(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs turnEndSourceFuncs = {prepareTurnEnd, checkTurnEnd, dispatchNothing, finalizeTasks, nullptr, nullptr};

// A timer's data is the loop's work itself, passed by value: nothing is read
// on the loop thread before the work's mutex orders it. The loop destroys its
// timers' sources before the work can go.
gboolean runTimer(gpointer data) {
  auto* work = static_cast<Work*>(data);
  guint id = g_source_get_id(g_main_current_source());
  std::function<void()> fn;
  {
    std::lock_guard lock(work->mutex);
    auto it = work->timers.find(id);
    if (work->closed || it == work->timers.end()) return G_SOURCE_REMOVE;
    fn = std::move(it->second);
    work->timers.erase(it);
  }
  fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

EventLoop::EventLoop()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), work_(std::make_shared<Work>()) {
  tasks_ = g_source_new(&taskSourceFuncs, sizeof(TaskSource));
  reinterpret_cast<TaskSource*>(tasks_)->work = new std::shared_ptr<Work>(work_);
  g_source_set_priority(tasks_, G_PRIORITY_DEFAULT);
  g_source_attach(tasks_, context_);
  turnEnd_ = g_source_new(&turnEndSourceFuncs, sizeof(TaskSource));
  reinterpret_cast<TaskSource*>(turnEnd_)->work = new std::shared_ptr<Work>(work_);
  g_source_set_priority(turnEnd_, G_PRIORITY_HIGH);
  g_source_attach(turnEnd_, context_);
  thread_ = std::thread([ctx = context_, loop = loop_] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
}

EventLoop::~EventLoop() {
  stop();
  if (thread_.joinable()) {
    if (onLoopThread())
      thread_.detach();
    else
      thread_.join();
  }
  // Tasks and timers that never ran are dropped here, on this thread.
  std::deque<std::function<void()>> tasks;
  std::unordered_map<guint, std::function<void()>> timers;
  std::shared_ptr<const std::function<void()>> turnEnd;
  {
    std::lock_guard lock(work_->mutex);
    work_->closed = true;
    tasks.swap(work_->tasks);
    timers.swap(work_->timers);
    turnEnd.swap(work_->turnEnd);
  }
  for (const auto& timer : timers)
    if (GSource* source = g_main_context_find_source_by_id(context_, timer.first)) g_source_destroy(source);
  g_source_destroy(tasks_);
  g_source_unref(tasks_);
  g_source_destroy(turnEnd_);
  g_source_unref(turnEnd_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void EventLoop::stop() {
  // The task also covers a loop that has not started running yet.
  post([loop = loop_] { g_main_loop_quit(loop); });
  g_main_loop_quit(loop_);
}

void EventLoop::join() {
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(work_->mutex);
    if (work_->closed) return;
    work_->tasks.push_back(std::move(fn));
  }
  g_source_set_ready_time(tasks_, 0);
}

guint EventLoop::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source, runTimer, work_.get(), nullptr);
  // Attached under the mutex: the timer cannot look for its task before it
  // is filed under the source's id.
  guint id;
  {
    std::lock_guard lock(work_->mutex);
    id = g_source_attach(source, context_);
    work_->timers.emplace(id, std::move(fn));
  }
  g_source_unref(source);
  return id;
}

void EventLoop::setTurnEnd(std::function<void()> fn) {
  std::shared_ptr<const std::function<void()>> previous;
  auto next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::unique_lock lock(work_->mutex);
  if (work_->closed) return;
  previous.swap(work_->turnEnd);
  work_->turnEnd = std::move(next);
  // A turn that took the previous function before the swap finishes with it
  // first (unless that turn is the caller).
  if (!onLoopThread()) work_->turnEndDone.wait(lock, [this] { return !work_->turnEndRunning; });
}

void EventLoop::cancel(guint id) {
  if (!id) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(work_->mutex);
    auto it = work_->timers.find(id);
    if (it == work_->timers.end()) return;  // already ran
    fn = std::move(it->second);
    work_->timers.erase(it);
  }
  if (GSource* source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
}

}  // namespace quillo::rtc
