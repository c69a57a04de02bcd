/*
 * Implements the path from a page call to its handler. dispatch() looks the command up, then runs
 * a synchronous handler inline or queues an asynchronous one on the worker pool, and turns every
 * exception into a rejection. All copies of a Responder share one State, so the first copy to
 * answer wins, and the last copy to go away rejects a call that was never answered.
 */
#include "commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quillo::shell {

ArgumentError::ArgumentError(const std::string& detail) : CommandError("invalid args: " + detail) {}

std::shared_ptr<EventChannel> Call::channel(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) throw ArgumentError("missing event channel `" + std::string(key) + "`");
  // This is checked after the key, so a missing key is reported first even when the transport
  // offers no channels.
  if (!openChannel) throw ArgumentError("event channels are not available for this call");
  auto channel = openChannel(*it);
  if (!channel) throw ArgumentError("`" + std::string(key) + "` is not an event channel");
  return channel;
}

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(std::variant<Reply, std::string> outcome) {
    // exchange makes the first answer win across threads; later resolve or reject calls do
    // nothing.
    if (answered.exchange(true)) return;
    // The sink is moved out, so whatever it captures is released after this one answer.
    Sink s = std::move(sink);
    if (s) s(std::move(outcome));
  }
  ~State() {
    // This runs when the last Responder copy is destroyed without any answer having been given.
    if (!answered.load() && sink) sink(std::string("command dropped"));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(Reply reply) const { state_->answer(std::move(reply)); }
void Responder::reject(std::string error) const { state_->answer(std::move(error)); }

struct Dispatcher::Impl {
  struct Entry {
    SyncHandler sync;
    AsyncHandler async;
  };
  std::unordered_map<std::string, Entry> commands;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        // Only an empty queue ends a worker, so jobs queued before the destructor set stopping
        // still run before join returns.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }
};

Dispatcher::Dispatcher(unsigned poolThreads) : impl_(std::make_unique<Impl>()) {
  // Zero is raised to one so that asynchronous commands always have a thread to run on.
  if (poolThreads == 0) poolThreads = 1;
  for (unsigned i = 0; i < poolThreads; ++i) impl_->workers.emplace_back([this] { impl_->work(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (auto& t : impl_->workers) t.join();
}

void Dispatcher::addSync(std::string name, SyncHandler handler) {
  // Registering a name again replaces the earlier handler, whether sync or async.
  impl_->commands[std::move(name)] = Impl::Entry{std::move(handler), nullptr};
}

void Dispatcher::addAsync(std::string name, AsyncHandler handler) {
  impl_->commands[std::move(name)] = Impl::Entry{nullptr, std::move(handler)};
}

bool Dispatcher::has(std::string_view name) const { return impl_->commands.contains(std::string(name)); }

namespace {
template <class F>
void guarded(const Responder& responder, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("command failed");
  }
}
}  // namespace

void Dispatcher::dispatch(Call call, Responder responder) {
  auto it = impl_->commands.find(call.command);
  if (it == impl_->commands.end()) {
    responder.reject("unknown command " + call.command);
    return;
  }
  if (it->second.sync) {
    guarded(responder, [&] { responder.resolve(it->second.sync(call)); });
    return;
  }
  // The handler is copied out of the map, so the queued job does not refer to the map entry.
  AsyncHandler handler = it->second.async;
  impl_->post([handler = std::move(handler), call = std::move(call), responder]() mutable {
    guarded(responder, [&] { handler(std::move(call), responder); });
  });
}

}  // namespace quillo::shell
