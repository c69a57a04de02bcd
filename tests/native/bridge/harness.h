// Drives the bridge's commands through the command dispatcher, as the shell's
// transport does, and records each connection's events.
#pragma once

#include "fake_stack.h"
#include "rtc/bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace quillo::rtc::testing {

using shell::Bytes;
using shell::Json;

// Event channel that stores every event sent to it, guarded by a mutex because the bridge sends
// from its own threads.
class RecordingChannel : public shell::EventChannel {
 public:
  void send(Json message) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(message));
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Reads the "type" field of each recorded event, in the order sent.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.at("type").get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

// Polls about once a millisecond until pred holds. Returns false once the limit passes, without
// checking pred a final time. pred runs on the caller's thread.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Outcome {
  bool ok = false;
  bool isBytes = false;
  Json json;
  Bytes bytes;
  std::string error;
};

// Lets an Outcome print in gtest failure messages.
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.ok) return os << "error \"" << o.error << "\"";
  if (o.isBytes) return os << o.bytes.size() << " bytes";
  return os << o.json.dump();
}

class Harness {
 public:
  // ownStack_ is declared before stackPtr_ and dispatcher_, so it is already constructed when its
  // factory is handed to the bridge.
  explicit Harness(unsigned poolThreads = 4, fake::FakeStack* external = nullptr)
      : stackPtr_(external ? external : &ownStack_), dispatcher_(poolThreads) {
    bridge_ = registerBridgeCommands(dispatcher_, stackPtr_->factory());
  }
  // The bridge uses the given factory. stack() still returns ownStack_, which this bridge never
  // uses.
  template <class Factory>
  Harness(unsigned poolThreads, Factory factory) : stackPtr_(&ownStack_), dispatcher_(poolThreads) {
    bridge_ = registerBridgeCommands(dispatcher_, factory);
  }

  fake::FakeStack& stack() { return *stackPtr_; }
  Bridge& bridge() { return *bridge_; }

  // References of the form {"channel": n} resolve to the recording channel made by newChannel(n);
  // anything else resolves to null. The responder turns the reply or error into an Outcome. The
  // promise is shared so it outlives this call until the dispatcher answers.
  std::future<Outcome> start(shell::Call call) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    call.openChannel = [this](const Json& reference) -> std::shared_ptr<shell::EventChannel> {
      if (!reference.is_object() || !reference.contains("channel")) return nullptr;
      std::lock_guard lock(mutex_);
      auto it = channels_.find(reference.at("channel").get<int>());
      return it == channels_.end() ? nullptr : it->second;
    };
    dispatcher_.dispatch(std::move(call), shell::Responder([promise](std::variant<shell::Reply, std::string> result) {
                           Outcome out;
                           if (auto* error = std::get_if<std::string>(&result)) {
                             out.error = *error;
                           } else {
                             out.ok = true;
                             auto& reply = std::get<shell::Reply>(result);
                             if (auto* bytes = std::get_if<Bytes>(&reply)) {
                               out.isBytes = true;
                               out.bytes = std::move(*bytes);
                             } else {
                               out.json = std::get<Json>(reply);
                             }
                           }
                           promise->set_value(std::move(out));
                         }));
    return future;
  }

  std::future<Outcome> startCommand(const std::string& command, Json args) {
    shell::Call call;
    call.command = command;
    call.args = std::move(args);
    return start(std::move(call));
  }

  // Waits up to 20 seconds. If no answer comes, it records a test failure and returns an error
  // outcome instead of blocking.
  static Outcome await(std::future<Outcome>& future) {
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "command did not answer";
      return Outcome{false, false, nullptr, {}, "<no answer>"};
    }
    return future.get();
  }

  Outcome command(const std::string& name, Json args) {
    auto f = startCommand(name, std::move(args));
    return await(f);
  }

  // The peer id travels in the x-rtc-peer header, which is left out when header is empty.
  std::future<Outcome> startSend(std::optional<std::string> header, Bytes body, Json args = Json::object()) {
    shell::Call call;
    call.command = "rtc_send";
    call.args = std::move(args);
    call.body = std::move(body);
    if (header) call.headers["x-rtc-peer"] = *header;
    return start(std::move(call));
  }
  Outcome send(std::optional<std::string> header, Bytes body, Json args = Json::object()) {
    auto f = startSend(std::move(header), std::move(body), std::move(args));
    return await(f);
  }
  // The id is sent as its decimal string.
  Outcome send(std::uint32_t id, Bytes body) { return send(std::to_string(id), std::move(body)); }

  // Creates a connection with a fresh event channel; returns its channel number.
  int newChannel() {
    std::lock_guard lock(mutex_);
    int n = nextChannel_++;
    channels_[n] = std::make_shared<RecordingChannel>();
    return n;
  }
  std::shared_ptr<RecordingChannel> channel(int n) {
    std::lock_guard lock(mutex_);
    return channels_.at(n);
  }
  Outcome create(Json config, int channelNumber) {
    return command("rtc_create", {{"config", std::move(config)}, {"events", {{"channel", channelNumber}}}});
  }
  // A new connection; returns its id and puts its events in *events.
  std::uint32_t connect(std::shared_ptr<RecordingChannel>* events = nullptr) {
    const int n = newChannel();
    auto out = create(Json::object(), n);
    EXPECT_TRUE(out.ok) << out;
    if (events) *events = channel(n);
    return out.ok ? out.json.get<std::uint32_t>() : 0xffffffffu;
  }

 private:
  fake::FakeStack ownStack_;
  fake::FakeStack* stackPtr_;
  shell::Dispatcher dispatcher_;
  std::shared_ptr<Bridge> bridge_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<RecordingChannel>> channels_;
  int nextChannel_ = 0;
};

// Batches from frames, and frames from a batch.
inline Bytes batchOf(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) {
    const auto n = static_cast<std::uint32_t>(f.size());
    out.push_back(std::uint8_t(n));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n >> 16));
    out.push_back(std::uint8_t(n >> 24));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}
// Stops at a truncated length or frame and flags any leftover bytes as a test failure. An empty
// batch gives no frames.
inline std::vector<Bytes> framesOf(const Bytes& batch) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos + 4 <= batch.size()) {
    const std::uint32_t n =
        batch[pos] | (batch[pos + 1] << 8) | (batch[pos + 2] << 16) | (std::uint32_t(batch[pos + 3]) << 24);
    pos += 4;
    if (pos + n > batch.size()) break;
    out.emplace_back(batch.begin() + pos, batch.begin() + pos + n);
    pos += n;
  }
  EXPECT_EQ(pos, batch.size()) << "malformed batch from rtc_recv";
  return out;
}
// Deterministic bytes from seed, so a receiver can rebuild the expected content from the same size
// and seed.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed + i * 31 + (i >> 8));
  return out;
}

}  // namespace quillo::rtc::testing
