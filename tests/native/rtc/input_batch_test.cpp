// Received records reach the SCTP worker in batches: held without a wake-up
// (input(…, false)) until the batch ends (wakeForInput()), until kInputBatch
// wait, or until the worker wakes for something else. Whatever the batching,
// every record goes to usrsctp once, in the order given, on the worker; none
// is left behind when the transport goes. The event loop's turn end, which
// ends a batch in the stack, comes after everything a turn dispatched and
// never after it has been removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "pair.h"
#include "records.h"
#include "sctp_params.h"
#include "sctp_transport.h"

namespace quillo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::record;
using testing::waitFor;

// What the worker handed to usrsctp, in its order.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
  std::atomic<bool> offWorker{false};
  std::size_t size() {
    std::lock_guard lock(mutex);
    return records.size();
  }
};

// A transport that is never started (no association: records are only
// taken and counted), watched by a Seen.
struct Watched {
  Seen seen;
  SctpTransport* self = nullptr;  // kept while the transport is destroyed
  std::unique_ptr<SctpTransport> transport;
  Watched() : transport(std::make_unique<SctpTransport>(callbacks())) { self = transport.get(); }
  SctpTransport::Callbacks callbacks() {
    SctpTransport::Callbacks c;
    c.inbound = [this](std::span<const std::uint8_t> p) {
      if (!self || !self->onWorkerThread()) seen.offWorker = true;
      std::uint32_t producer = 0, seq = 0;
      if (p.size() == 20) {
        std::memcpy(&producer, p.data() + 12, 4);
        std::memcpy(&seq, p.data() + 16, 4);
      }
      std::lock_guard lock(seen.mutex);
      seen.records.emplace_back(producer, seq);
    };
    return c;
  }
};

// Exactly records 0 … count-1 of one producer, in order.
void expectSequence(Seen& seen, std::uint32_t count) {
  ASSERT_TRUE(waitFor([&] { return seen.size() >= count; })) << seen.size() << " of " << count;
  std::this_thread::sleep_for(20ms);  // anything handed over twice shows up by now
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.records.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(seen.records[i].second, i) << "at " << i;
  EXPECT_FALSE(seen.offWorker);
}

// How a producer hands over its records: each woken for, or held and the
// batch ended every `batch` records (0: never ended by the producer).
struct Case {
  std::string name;
  std::uint32_t count;
  bool wakeEach;
  std::uint32_t batch;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class InputBatch : public ::testing::TestWithParam<Case> {};

TEST_P(InputBatch, EveryRecordOnceInOrderOnTheWorker) {
  const Case& c = GetParam();
  Watched w;
  auto& transport = *w.transport;
  for (std::uint32_t i = 0; i < c.count; ++i) {
    transport.input(record(1, i), c.wakeEach);
    if (!c.wakeEach && c.batch && (i + 1) % c.batch == 0) transport.wakeForInput();
  }
  if (!c.wakeEach && c.batch) transport.wakeForInput();  // the tail of a batch
  expectSequence(w.seen, c.count);
}

INSTANTIATE_TEST_SUITE_P(Cases, InputBatch,
                         ::testing::Values(Case{"each woken for", 500, true, 0}, Case{"batches of one", 300, false, 1},
                                           Case{"batches of seven", 700, false, 7},
                                           Case{"one short of the limit", SctpTransport::kInputBatch - 1, false,
                                                SctpTransport::kInputBatch - 1},
                                           // The limit wakes the worker by itself: no batch end is needed
                                           // for a batch of exactly the limit. (Past it the worker may
                                           // take records at any moment, and what is left after it last
                                           // took some waits for the batch end.)
                                           Case{"exactly the limit, never ended", SctpTransport::kInputBatch, false, 0},
                                           Case{"ten times the limit in one batch", 10 * SctpTransport::kInputBatch,
                                                false, 10 * SctpTransport::kInputBatch},
                                           Case{"one past the limit", SctpTransport::kInputBatch + 1, false,
                                                SctpTransport::kInputBatch + 1},
                                           Case{"batches of 200", 1000, false, 200}),
                         testing::CaseName());

TEST(InputBatchWake, HeldRecordsGoWithTheWorkersNextTurnForAnythingElse) {
  Watched w;
  auto& transport = *w.transport;
  for (std::uint32_t i = 0; i < 10; ++i) transport.input(record(1, i), false);
  // A message queued to send wakes the worker (nothing goes out: there is no
  // association); the held records go in that turn.
  transport.send(0, 51, {1, 2, 3});
  ASSERT_TRUE(waitFor([&] { return w.seen.size() >= 10; }));
  // Woken for already: ending the batch now hands nothing over again.
  transport.wakeForInput();
  transport.input(record(1, 10), true);
  expectSequence(w.seen, 11);
}

TEST(InputBatchWake, SeveralProducersEachKeepTheirOrder) {
  Watched w;
  auto& transport = *w.transport;
  auto& seen = w.seen;
  constexpr std::uint32_t kProducers = 3, kEach = 2000;
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        // One producer wakes for each record, the others end batches of 5 and 13.
        transport.input(record(p, i), p == 0);
        if (p != 0 && (i + 1) % (p == 1 ? 5 : 13) == 0) transport.wakeForInput();
      }
      transport.wakeForInput();
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(waitFor([&] { return seen.size() >= kProducers * kEach; })) << seen.size();
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.records.size(), std::size_t(kProducers * kEach));
  std::vector<std::uint32_t> next(kProducers, 0);
  for (auto [p, seq] : seen.records) {
    ASSERT_LT(p, kProducers);
    ASSERT_EQ(seq, next[p]) << "producer " << p;
    ++next[p];
  }
}

TEST(InputBatchWake, HeldRecordsAreHandedOverBeforeTheWorkerEnds) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
  {
    Watched w;
    for (std::uint32_t i = 0; i < 20; ++i) w.transport->input(record(1, i), false);
    w.transport.reset();  // with the batch never ended
    EXPECT_FALSE(w.seen.offWorker);
    std::lock_guard lock(w.seen.mutex);
    records = w.seen.records;
  }
  ASSERT_EQ(records.size(), 20u);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(records[i].second, i);
}

// Two associations wired to each other as the stack wires DTLS to SCTP: what
// one worker's turn sends is held at the other end and woken for at the end
// of the turn; what usrsctp's timer thread sends is woken for at once.
TEST(InputBatchAssociation, MessagesBothWaysArriveIntactAndInOrder) {
  struct End {
    std::unique_ptr<SctpTransport> sctp;
    std::atomic<bool> connected{false};
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> messages;
  } a, b;
  // Nothing crosses once the test takes the ends apart.
  std::mutex wireMutex;
  bool cut = false;
  auto wire = [&wireMutex, &cut](End& self, End& other) {
    SctpTransport::Callbacks c;
    c.send = [&wireMutex, &cut, &self, &other](std::span<const std::uint8_t> p) {
      std::lock_guard lock(wireMutex);
      if (!cut) other.sctp->input(std::vector<std::uint8_t>(p.begin(), p.end()), !self.sctp->onWorkerThread());
    };
    c.burstEnd = [&wireMutex, &cut, &other] {
      std::lock_guard lock(wireMutex);
      if (!cut) other.sctp->wakeForInput();
    };
    c.connected = [&self] { self.connected = true; };
    c.message = [&self](std::uint16_t, std::uint32_t, std::vector<std::uint8_t> data) {
      std::lock_guard lock(self.mutex);
      self.messages.push_back(std::move(data));
    };
    return c;
  };
  ASSERT_TRUE(testing::associate(a, b, wire));

  // Sizes from a single chunk to many packets, so batches end mid-message.
  constexpr std::uint32_t kMessages = 600;
  const auto message = testing::numberedMessage;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    a.sctp->send(1, 53, message(i, 1));
    b.sctp->send(1, 53, message(i, 2));
  }
  auto count = [](End& e) {
    std::lock_guard lock(e.mutex);
    return e.messages.size();
  };
  ASSERT_TRUE(waitFor([&] { return count(a) >= kMessages && count(b) >= kMessages; }, 60s))
      << count(a) << " and " << count(b) << " of " << kMessages;
  for (auto* e : {&a, &b}) {
    std::lock_guard lock(e->mutex);
    ASSERT_EQ(e->messages.size(), kMessages);
    for (std::uint32_t i = 0; i < kMessages; ++i)
      ASSERT_EQ(e->messages[i], message(i, e == &a ? 2 : 1)) << "message " << i;
  }
  {
    std::lock_guard lock(wireMutex);
    cut = true;
  }
  a.sctp.reset();
  b.sctp.reset();
}

TEST(EventLoopTurnEnd, ComesAfterEverythingATurnDispatched) {
  EventLoop loop;
  std::mutex mutex;
  std::vector<int> events;  // task numbers; -1 for a turn end
  std::atomic<bool> offThread{false};
  loop.setTurnEnd([&] {
    if (!loop.onLoopThread()) offThread = true;
    std::lock_guard lock(mutex);
    events.push_back(-1);
  });
  // The first task holds the loop while the others are queued: they then all
  // run in one turn.
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> firstRunning{false};
  loop.post([&] {
    firstRunning = true;
    std::lock_guard wait(gate);
    std::lock_guard lock(mutex);
    events.push_back(0);
  });
  ASSERT_TRUE(waitFor([&] { return firstRunning.load(); }));
  constexpr int kTasks = 50;
  for (int i = 1; i <= kTasks; ++i)
    loop.post([&, i] {
      std::lock_guard lock(mutex);
      events.push_back(i);
    });
  hold.unlock();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return !events.empty() && events.back() == -1 && std::count(events.begin(), events.end(), kTasks) == 1;
  }));
  loop.setTurnEnd(nullptr);
  loop.stop();
  loop.join();
  EXPECT_FALSE(offThread);
  std::lock_guard lock(mutex);
  // The tasks in order, with no turn end between any two of the batch.
  std::vector<int> tasks;
  for (int e : events)
    if (e >= 0) tasks.push_back(e);
  ASSERT_EQ(tasks.size(), std::size_t(kTasks + 1));
  for (int i = 0; i <= kTasks; ++i) EXPECT_EQ(tasks[i], i);
  auto first = std::find(events.begin(), events.end(), 1);
  auto last = std::find(events.begin(), events.end(), kTasks);
  EXPECT_EQ(std::count(first, last, -1), 0);
  // A turn end after the first task's turn and after the batch's.
  EXPECT_GE(std::count(std::find(events.begin(), events.end(), 0), first, -1), 1);
  EXPECT_GE(std::count(last, events.end(), -1), 1);
}

TEST(EventLoopTurnEnd, NeverRunsOnceRemoved) {
  EventLoop loop;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  loop.setTurnEnd([&] {
    inside = true;
    std::this_thread::sleep_for(1ms);
    ++runs;
    inside = false;
  });
  // Keep the loop turning while the function is taken away.
  std::atomic<bool> stopPosting{false};
  std::thread poster([&] {
    while (!stopPosting) {
      loop.post([] {});
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(waitFor([&] { return runs >= 5; }));
  loop.setTurnEnd(nullptr);
  EXPECT_FALSE(inside);
  const int after = runs;
  std::this_thread::sleep_for(50ms);
  stopPosting = true;
  poster.join();
  EXPECT_EQ(runs, after);
  // Replaced: only the new one runs.
  std::atomic<int> second{0};
  loop.setTurnEnd([&] { ++second; });
  loop.post([] {});
  ASSERT_TRUE(waitFor([&] { return second > 0; }));
  EXPECT_EQ(runs, after);
  loop.stop();
  loop.join();
}

}  // namespace
}  // namespace quillo::rtc
