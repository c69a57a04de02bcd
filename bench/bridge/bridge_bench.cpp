// Figures for the bridge's data path: the batch reader, the inbox, and two
// bridges on the real stack over loopback moving 100 MiB through rtc_send and
// rtc_recv with the page's back-pressure (1 MiB high, 256 KiB low watermark).
#include "rtc/bridge/batch.h"
#include "rtc/bridge/bridge.h"
#include "rtc/bridge/inbox.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

using namespace quillo;
using Clock = std::chrono::steady_clock;
using shell::Bytes;
using shell::Json;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Sums user and system time of the whole process, across every thread, so in the loopback run it
// covers both ends and the sender thread together.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Fills one batch with 60 KiB frames for as long as the next frame plus its 4 extra bytes still
// fits under kMaxSendBatch, then times split on that same batch 2000 times; frames / rounds is the
// count per batch.
void benchSplit() {
  Bytes batch;
  const Bytes frame(60 * 1024, 7);
  while (batch.size() + 4 + frame.size() <= rtc::batch::kMaxSendBatch) rtc::batch::appendFrame(batch, frame);
  const int rounds = 2000;
  std::size_t frames = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) frames += rtc::batch::split(batch).frames.size();
  const double s = seconds(Clock::now() - t0);
  std::printf("batch split: %zu frames of 60 KiB per 4 MiB batch, %.2f us per batch (%.0f M frames/s)\n",
              frames / rounds, s / rounds * 1e6, frames / s / 1e6);
}

// The thread named reader appends frames, waiting for room before each one; the main thread drains
// the inbox one receive at a time until the expected byte count has come out.
void benchInbox() {
  rtc::Inbox inbox;
  const Bytes frame(60 * 1024, 3);
  const std::size_t total = std::size_t(1) << 30;
  std::size_t taken = 0;
  std::mutex m;
  std::condition_variable cv;
  const auto t0 = Clock::now();
  std::thread reader([&] {
    for (std::size_t sent = 0; sent < total; sent += frame.size()) {
      inbox.waitForRoom();
      inbox.append(frame);
    }
  });
  std::size_t batches = 0;
  // Stops once the bytes taken cover total / frame.size() frames at frame.size() + 4 bytes each.
  // For example, 1 GiB / 61440 = 17476 frames of 61444 bytes.
  while (taken < total / frame.size() * (frame.size() + 4)) {
    std::promise<Bytes> p;
    auto f = p.get_future();
    // The callback only fulfils the promise, so f.get() blocks this thread until receive has
    // handed over a batch.
    inbox.receive([&p](Bytes b) { p.set_value(std::move(b)); });
    taken += f.get().size();
    ++batches;
  }
  reader.join();
  const double s = seconds(Clock::now() - t0);
  // Rate is in decimal megabytes of payload and leaves out the 4 bytes per frame.
  std::printf("inbox: 1 GiB in 60 KiB frames through %zu receives in %.3f s = %.0f MB/s\n", batches, s,
              total / s / 1e6);
  (void)m;
  (void)cv;
}

#ifdef QUILLO_BENCH_WITH_STACK
// Records every event the bridge emits. It keeps the highest "drained" total seen, so a waiter on
// cv can tell when back-pressure has eased; notify_all runs after the lock is released.
struct Events : shell::EventChannel {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> list;
  std::uint64_t drained = 0;
  void send(Json e) override {
    {
      std::lock_guard lock(m);
      if (e.at("type") == "drained") drained = std::max(drained, e.at("total").get<std::uint64_t>());
      list.push_back(std::move(e));
    }
    cv.notify_all();
  }
  bool has(const char* type) {
    std::lock_guard lock(m);
    return std::any_of(list.begin(), list.end(), [&](const Json& e) { return e.at("type") == type; });
  }
};

// One peer with its own dispatcher and bridge; the factory copies the configuration and sets
// allowLoopback so both peers in this process can reach each other. forwarded counts this end's
// events already passed to the other end.
struct End {
  shell::Dispatcher dispatcher{4};
  std::shared_ptr<rtc::Bridge> bridge;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::uint32_t id = 0;
  std::size_t forwarded = 0;
  End() {
    bridge = rtc::registerBridgeCommands(dispatcher, [](const rtc::Configuration& c) {
      rtc::Configuration config = c;
      config.allowLoopback = true;
      return rtc::createPeerConnection(config);
    });
  }
  // Makes a dispatch synchronous by blocking on a promise. A string result becomes an exception
  // prefixed with the command. The peer header is set only when non-empty, and every call opens
  // the same Events channel.
  shell::Reply call(const std::string& command, Json args, Bytes body = {}, std::string header = {}) {
    shell::Call c;
    c.command = command;
    c.args = std::move(args);
    c.body = std::move(body);
    if (!header.empty()) c.headers["x-rtc-peer"] = header;
    auto ev = events;
    c.openChannel = [ev](const Json&) { return ev; };
    std::promise<std::variant<shell::Reply, std::string>> p;
    auto f = p.get_future();
    dispatcher.dispatch(
        std::move(c), shell::Responder([&p](std::variant<shell::Reply, std::string> r) { p.set_value(std::move(r)); }));
    auto r = f.get();
    if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(command + ": " + *e);
    return std::get<shell::Reply>(r);
  }
  // Throws std::bad_variant_access if the reply is not JSON.
  Json json(const std::string& command, Json args) { return std::get<Json>(call(command, std::move(args))); }
};

// Copies the list under the lock, then forwards only new "candidate" events. This way the blocking
// call on the other end runs without holding the mutex that Events::send needs.
void trickle(End& from, End& to) {
  std::vector<Json> list;
  {
    std::lock_guard lock(from.events->m);
    list = from.events->list;
  }
  for (; from.forwarded < list.size(); ++from.forwarded)
    if (list[from.forwarded].at("type") == "candidate")
      to.json("rtc_add_candidate", {{"id", to.id}, {"candidate", list[from.forwarded].at("candidate")}});
}

void benchLoopback() {
  End a, b;
  a.id = a.json("rtc_create", {{"config", Json::object()}, {"events", 1}}).get<std::uint32_t>();
  b.id = b.json("rtc_create", {{"config", Json::object()}, {"events", 1}}).get<std::uint32_t>();
  a.json("rtc_create_channel", {{"id", a.id}, {"label", "bench"}});
  const Json offer = a.json("rtc_set_local", {{"id", a.id}});
  b.json("rtc_set_remote", {{"id", b.id}, {"description", offer}});
  const Json answer = b.json("rtc_set_local", {{"id", b.id}});
  // Taken just before the answer is applied, so the open time counts from the answer.
  const auto tRemote = Clock::now();
  a.json("rtc_set_remote", {{"id", a.id}, {"description", answer}});
  while (!(a.events->has("open") && b.events->has("open"))) {
    trickle(a, b);
    trickle(b, a);
    if (Clock::now() - tRemote > std::chrono::seconds(30)) throw std::runtime_error("never opened");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double openMs = seconds(Clock::now() - tRemote) * 1000;

  const std::size_t total = std::size_t(100) << 20;
  const std::size_t frameSize = 60 * 1024;
  const std::size_t high = 1 << 20;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  // Fills each batch until outstanding payload, meaning handed minus drained plus what is already
  // batched, reaches 1 MiB. From zero outstanding, 17 frames make 1044480 < 1048576, so an 18th is
  // added and the batch carries 1105920 bytes.
  std::thread sender([&] {
    Bytes frame(frameSize, 0x5a);
    std::uint64_t handed = 0, drained = 0;
    for (std::size_t sent = 0; sent < total;) {
      Bytes batch;
      while (handed - drained + (batch.size() / (frameSize + 4)) * frameSize < high && sent < total) {
        rtc::batch::appendFrame(batch, frame);
        sent += frameSize;
      }
      if (!batch.empty()) {
        // Counts payload only, since each frame takes frameSize + 4 bytes in the batch.
        const std::size_t n = batch.size() / (frameSize + 4) * frameSize;
        // The rtc_send reply is read as a drained total; std::max keeps drained from moving
        // backwards against later events.
        drained = std::max<std::uint64_t>(
            drained, std::get<Json>(a.call("rtc_send", Json::object(), std::move(batch), std::to_string(a.id)))
                         .get<std::uint64_t>());
        handed += n;
      }
      // Wait for the low watermark (256 KiB) through "drained" events.
      std::unique_lock lock(a.events->m);
      // Waits at most 50 ms for outstanding to fall to 256 KiB. On timeout the loop retries, and
      // it adds no frames while outstanding is still at or above 1 MiB.
      a.events->cv.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return handed - std::max(drained, a.events->drained) <= 256 * 1024; });
      drained = std::max(drained, a.events->drained);
    }
  });
  std::size_t received = 0, answers = 0;
  while (received < total) {
    Bytes got = std::get<Bytes>(b.call("rtc_recv", {{"id", b.id}}));
    if (got.empty()) throw std::runtime_error("stream ended");
    // Payload is derived from whole frames in the batch, matching how the sender counts.
    received += got.size() / (frameSize + 4) * frameSize;
    ++answers;
  }
  sender.join();
  const double s = seconds(Clock::now() - t0);
  const double cpu = cpuSeconds() - cpu0;
  std::printf("bridge to bridge over loopback (real stack, both ends in this process): 100 MiB in 60 KiB frames\n");
  std::printf("  %.2f s = %.1f MB/s, %zu rtc_recv answers, %.2f s CPU for both ends, open %.0f ms after the answer\n",
              s, total / s / 1e6, answers, cpu, openMs);
  a.json("rtc_close", {{"id", a.id}});
  b.json("rtc_close", {{"id", b.id}});
}
#endif

}  // namespace

// The loopback run exists only when QUILLO_BENCH_WITH_STACK is defined; its failure is printed and
// gives exit code 1.
int main() {
  benchSplit();
  benchInbox();
#ifdef QUILLO_BENCH_WITH_STACK
  try {
    benchLoopback();
  } catch (const std::exception& e) {
    std::printf("bridge to bridge over loopback: failed: %s\n", e.what());
    return 1;
  }
#else
  std::printf("bridge to bridge over loopback: not built (no data-channel stack in this build)\n");
#endif
  return 0;
}
