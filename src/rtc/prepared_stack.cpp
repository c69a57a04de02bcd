#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "peer_connection.h"

namespace quillo::rtc {

namespace {
// A certificate made ahead but not taken for this long is made again: it is
// valid from a day before it was made, for 30 days.
constexpr auto kSpareLifetime = std::chrono::hours(24);
}  // namespace

struct PreparedStack::State {
  std::mutex mutex;
  std::condition_variable wake;      // the preparing thread: start, stop, or a spare was taken
  std::condition_variable prepared;  // a spare is ready
  bool stopping = false;
  bool started = false;
  bool failed = false;  // making a certificate failed: connections make their own
  std::optional<PreparedParts> spare;
  std::chrono::steady_clock::time_point spareMade{};
  std::thread thread;

  void run(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, delay, [&] { return stopping || started; });
    if (stopping) return;
    started = true;
    lock.unlock();
    DtlsTransport::prepareLibrary();
    SctpTransport::prepareLibrary();
    lock.lock();
    while (!stopping && !failed) {
      if (spare) {
        wake.wait(lock, [&] { return stopping || !spare; });
        continue;
      }
      lock.unlock();
      std::optional<PreparedParts> made;
      try {
        made = PreparedParts{std::make_shared<Certificate>(), std::make_unique<EventLoop>(),
                             std::make_unique<CallbackThread>()};
      } catch (...) {
        made.reset();
      }
      lock.lock();
      if (!made) {
        failed = true;
      } else {
        spare = std::move(made);
        spareMade = std::chrono::steady_clock::now();
      }
      prepared.notify_all();
    }
  }
};

PreparedStack::PreparedStack(std::chrono::milliseconds delay) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_.get(), delay] { state->run(delay); });
}

PreparedStack::~PreparedStack() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->prepared.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

std::shared_ptr<PeerConnection> PreparedStack::create(const Configuration& configuration) {
  PreparedParts parts;
  std::optional<PreparedParts> stale;  // let go outside the lock: it joins its threads
  {
    std::lock_guard lock(state_->mutex);
    state_->started = true;
    if (state_->spare && std::chrono::steady_clock::now() - state_->spareMade < kSpareLifetime)
      parts = std::move(*state_->spare);
    else
      stale = std::move(state_->spare);
    state_->spare.reset();
  }
  state_->wake.notify_all();  // make the next one
  stale.reset();
  auto pc = std::make_shared<PeerConnectionImpl>(configuration, std::move(parts));
  pc->init();
  return pc;
}

std::optional<std::vector<std::uint8_t>> PreparedStack::nextFingerprint(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->started = true;
  state_->wake.notify_all();
  if (!state_->prepared.wait_for(lock, timeout, [&] { return state_->spare || state_->failed || state_->stopping; }))
    return std::nullopt;
  if (!state_->spare) return std::nullopt;
  return state_->spare->certificate->sha256();
}

}  // namespace quillo::rtc
