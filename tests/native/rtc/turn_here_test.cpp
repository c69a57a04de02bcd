// endInputBatch(): when the SCTP worker is idle, the turn it would run for
// the held records runs on the caller's thread (in the stack, the event
// loop's, at the end of its turn) and the worker stays asleep. Whichever
// thread runs it, every record goes to usrsctp once and in order, never two
// turns at once, a callback inside such a turn may end the association, and
// the loop's turn end may call the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "stack.h"

namespace quillo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::record;
using testing::waitFor;

// A transport that is never started (records are only taken and counted),
// watched: what it handed over, on which thread, and whether two turns ever
// overlapped.
struct Watched {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
  std::vector<std::thread::id> threads;  // of each record
  std::atomic<bool> outsideTurn{false}, overlapped{false};
  std::atomic<int> inTurn{0};
  std::atomic<int> turnsOnWorker{0}, turnsElsewhere{0};
  std::function<void(std::uint32_t seq)> onRecord;  // set before any input
  SctpTransport* self = nullptr;
  std::unique_ptr<SctpTransport> transport;

  Watched() : transport(std::make_unique<SctpTransport>(callbacks())) { self = transport.get(); }
  SctpTransport::Callbacks callbacks() {
    SctpTransport::Callbacks c;
    c.burstStart = [this] {
      if (inTurn.fetch_add(1) != 0) overlapped = true;
      (self && self->onWorkerThread() ? turnsOnWorker : turnsElsewhere)++;
    };
    c.burstEnd = [this] { inTurn.fetch_sub(1); };
    c.inbound = [this](std::span<const std::uint8_t> p) {
      if (!self || !self->inTurn() || inTurn.load() != 1) outsideTurn = true;
      std::uint32_t producer = 0, seq = 0;
      if (p.size() == 20) {
        std::memcpy(&producer, p.data() + 12, 4);
        std::memcpy(&seq, p.data() + 16, 4);
      }
      {
        std::lock_guard lock(mutex);
        records.emplace_back(producer, seq);
        threads.push_back(std::this_thread::get_id());
      }
      if (onRecord) onRecord(seq);
    };
    return c;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  // Waits for `count` records, then checks each producer's came once each, in order.
  void expectInOrder(std::uint32_t producers, std::uint32_t each) {
    ASSERT_TRUE(waitFor([&] { return size() >= std::size_t(producers) * each; })) << size();
    std::this_thread::sleep_for(20ms);  // anything handed over twice shows up by now
    std::lock_guard lock(mutex);
    ASSERT_EQ(records.size(), std::size_t(producers) * each);
    std::vector<std::uint32_t> next(producers, 0);
    for (auto [p, seq] : records) {
      ASSERT_LT(p, producers);
      ASSERT_EQ(seq, next[p]) << "producer " << p;
      ++next[p];
    }
    EXPECT_FALSE(outsideTurn) << "a record was handed to usrsctp outside a turn";
    EXPECT_FALSE(overlapped) << "two turns ran at once";
  }
  std::size_t onThread(std::thread::id id) {
    std::lock_guard lock(mutex);
    return std::count(threads.begin(), threads.end(), id);
  }
};

struct Case {
  std::string name;
  std::uint32_t count, batch;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class TurnHere : public ::testing::TestWithParam<Case> {};

// Below the batch limit nothing wakes the worker, so every batch's turn runs
// here; at or past it the worker is woken during the batch and takes the
// records that are waiting then.
TEST_P(TurnHere, EveryRecordOnceInOrderInATurn) {
  const Case& c = GetParam();
  Watched w;
  for (std::uint32_t i = 0; i < c.count; ++i) {
    w.transport->input(record(0, i), false);
    if ((i + 1) % c.batch == 0) w.transport->endInputBatch();
  }
  w.transport->endInputBatch();
  w.expectInOrder(1, c.count);
  if (c.batch < SctpTransport::kInputBatch) {
    EXPECT_EQ(w.onThread(std::this_thread::get_id()), c.count) << "the idle worker was woken";
    EXPECT_EQ(w.turnsOnWorker.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnHere,
                         ::testing::Values(Case{"batches of one", 300, 1}, Case{"batches of seven", 700, 7},
                                           Case{"one short of the limit", 10 * (SctpTransport::kInputBatch - 1),
                                                SctpTransport::kInputBatch - 1},
                                           Case{"exactly the limit", 10 * SctpTransport::kInputBatch,
                                                SctpTransport::kInputBatch},
                                           Case{"batches of 200", 1000, 200}),
                         testing::CaseName());

// Turns run here and on the worker interleave: one producer ends batches
// here, one wakes the worker for each record, and a third thread queues
// tasks (messages to send) for the worker all the while.
TEST(TurnHereMixed, ProducersKeepTheirOrderAndTurnsNeverOverlap) {
  Watched w;
  auto& transport = *w.transport;
  constexpr std::uint32_t kEach = 3000;
  std::atomic<bool> done{false};
  std::thread tasks([&] {
    while (!done) {
      transport.send(0, 51, {1});
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread waking([&] {
    for (std::uint32_t i = 0; i < kEach; ++i) transport.input(record(1, i), true);
  });
  for (std::uint32_t i = 0; i < kEach; ++i) {
    transport.input(record(0, i), false);
    if (i % 3 == 2) transport.endInputBatch();
  }
  transport.endInputBatch();
  waking.join();
  done = true;
  tasks.join();
  w.expectInOrder(2, kEach);
  EXPECT_GT(w.turnsOnWorker.load(), 0);
}

// A callback inside a turn run here closes the transport: close() then does
// its work at once (the worker, asleep, cannot), later records are still
// taken in order, and the transport goes cleanly.
TEST(TurnHereClose, CloseFromInsideTheTurnReturns) {
  Watched w;
  std::atomic<bool> closedInside{false};
  w.onRecord = [&](std::uint32_t seq) {
    if (seq == 3) {
      w.self->close();
      closedInside = true;
    }
  };
  for (std::uint32_t i = 0; i < 5; ++i) w.transport->input(record(0, i), false);
  w.transport->endInputBatch();  // never returned before close() ran here
  EXPECT_TRUE(closedInside);
  EXPECT_EQ(w.onThread(std::this_thread::get_id()), 5u);
  for (std::uint32_t i = 5; i < 9; ++i) w.transport->input(record(0, i), false);
  w.transport->endInputBatch();
  w.expectInOrder(1, 9);
  w.transport.reset();
}

// Two associations wired as the stack wires them: what one side sends is
// posted to the other's event loop, which queues it without a wake-up and
// ends the batch at the end of its turn.
struct LoopEnd {
  EventLoop loop;
  std::unique_ptr<SctpTransport> sctp;
  std::atomic<bool> connected{false}, closed{false};
  std::atomic<std::uint64_t> onLoop{0}, elsewhere{0};
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
  std::function<void(std::size_t count)> onMessage;  // set before start
};

struct LoopPair {
  LoopEnd a, b;
  std::mutex wireMutex;
  bool cut = false;

  LoopPair() {
    a.sctp = std::make_unique<SctpTransport>(wire(a, b));
    b.sctp = std::make_unique<SctpTransport>(wire(b, a));
    for (auto* e : {&a, &b}) e->loop.setTurnEnd([e] { e->sctp->endInputBatch(); });
  }
  ~LoopPair() {
    {
      std::lock_guard lock(wireMutex);
      cut = true;
    }
    for (auto* e : {&a, &b}) {
      e->loop.setTurnEnd(nullptr);
      e->loop.stop();
      e->loop.join();
    }
    a.sctp.reset();
    b.sctp.reset();
  }
  SctpTransport::Callbacks wire(LoopEnd& self, LoopEnd& other) {
    SctpTransport::Callbacks c;
    c.send = [this, &other](std::span<const std::uint8_t> p) {
      std::lock_guard lock(wireMutex);
      if (cut) return;
      other.loop.post([&other, packet = std::vector<std::uint8_t>(p.begin(), p.end())]() mutable {
        other.sctp->input(std::move(packet), false);
      });
    };
    c.inbound = [&self](std::span<const std::uint8_t>) { (self.loop.onLoopThread() ? self.onLoop : self.elsewhere)++; };
    c.connected = [&self] { self.connected = true; };
    c.closed = [&self] { self.closed = true; };
    c.message = [&self](std::uint16_t, std::uint32_t, std::vector<std::uint8_t> data) {
      std::size_t count;
      {
        std::lock_guard lock(self.mutex);
        self.messages.push_back(std::move(data));
        count = self.messages.size();
      }
      if (self.onMessage) self.onMessage(count);
    };
    return c;
  }
  bool start() {
    a.sctp->start(sctp::kPort, sctp::kPort, sctp::kMaxMessageSize);
    b.sctp->start(sctp::kPort, sctp::kPort, sctp::kMaxMessageSize);
    return waitFor([&] { return a.connected && b.connected; });
  }
  static std::size_t count(LoopEnd& e) {
    std::lock_guard lock(e.mutex);
    return e.messages.size();
  }
};

TEST(TurnHereAssociation, MessagesBothWaysArriveIntactAndInOrder) {
  LoopPair pair;
  ASSERT_TRUE(pair.start());
  constexpr std::uint32_t kMessages = 600;
  const auto message = testing::numberedMessage;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    pair.a.sctp->send(1, 53, message(i, 1));
    pair.b.sctp->send(1, 53, message(i, 2));
  }
  ASSERT_TRUE(
      waitFor([&] { return LoopPair::count(pair.a) >= kMessages && LoopPair::count(pair.b) >= kMessages; }, 60s))
      << LoopPair::count(pair.a) << " and " << LoopPair::count(pair.b) << " of " << kMessages;
  for (auto* e : {&pair.a, &pair.b}) {
    std::lock_guard lock(e->mutex);
    ASSERT_EQ(e->messages.size(), kMessages);
    for (std::uint32_t i = 0; i < kMessages; ++i)
      ASSERT_EQ(e->messages[i], message(i, e == &pair.a ? 2 : 1)) << "message " << i;
    // Records went to usrsctp on the loop thread (the worker idle) as well as
    // on the worker.
    EXPECT_GT(e->onLoop.load(), 0u);
  }
}

// The receiver ends the association from its message callback, inside a turn
// run on its loop: the close completes there, the sender sees the ABORT, and
// both ends go cleanly.
TEST(TurnHereAssociation, AbortFromAMessageCallbackOnTheLoop) {
  LoopPair pair;
  std::atomic<bool> closedOnLoop{false}, closedElsewhere{false};
  pair.b.onMessage = [&](std::size_t count) {
    if (count != 5) return;
    pair.b.sctp->close();
    (pair.b.loop.onLoopThread() ? closedOnLoop : closedElsewhere) = true;
  };
  ASSERT_TRUE(pair.start());
  // One small message at a time, each after the last arrived: the worker is
  // idle when each comes in, so the loop runs the turn that delivers it.
  for (std::uint32_t i = 0; i < 5; ++i) {
    pair.a.sctp->send(1, 53, std::vector<std::uint8_t>(10, std::uint8_t(i)));
    ASSERT_TRUE(waitFor([&] { return LoopPair::count(pair.b) > i; }));
  }
  ASSERT_TRUE(waitFor([&] { return closedOnLoop || closedElsewhere; }));
  EXPECT_TRUE(closedOnLoop) << "the fifth message was delivered on the worker";
  ASSERT_TRUE(waitFor([&] { return pair.a.closed.load(); })) << "the sender never saw the ABORT";
}

// The loop's turn end may call the loop: post a task, schedule and cancel a
// timer, replace itself. (It used to run under the loop's own lock.)
TEST(TurnHereLoop, TurnEndMayCallTheLoop) {
  EventLoop loop;
  std::atomic<int> posted{0}, firstRuns{0}, secondRuns{0};
  std::atomic<bool> timerRan{false};
  loop.setTurnEnd([&] {
    if (firstRuns++ > 0) return;
    loop.post([&] { ++posted; });
    guint id = loop.schedule(1ms, [&] { timerRan = true; });
    loop.cancel(id);
    loop.setTurnEnd([&] { ++secondRuns; });
  });
  loop.post([] {});
  ASSERT_TRUE(waitFor([&] { return posted.load() == 1 && secondRuns.load() > 0; }));
  std::this_thread::sleep_for(20ms);
  loop.setTurnEnd(nullptr);
  loop.stop();
  loop.join();
  EXPECT_EQ(firstRuns.load(), 1) << "the replaced function ran again";
  EXPECT_FALSE(timerRan) << "a cancelled timer ran";
}

// The last reference to a receiving connection goes while data flows; its
// loop may be inside a turn run for the SCTP worker at that moment (the
// destruction then starts there). Every time, it goes and the sender's end
// sees it.
TEST(TurnHereStack, DroppingAReceivingConnectionMidTransfer) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::Pair pair;
    auto local = pair.a.pc->createDataChannel("drop");
    std::atomic<bool> open{false};
    local->onOpen([&] { open = true; });
    pair.negotiate();
    ASSERT_TRUE(waitFor([&] { return open.load(); }));
    auto stream = local->takeStream();
    std::shared_ptr<DataChannel> remote;
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(pair.b.mutex);
      if (!pair.b.announced.empty()) remote = pair.b.announced.front();
      return remote != nullptr;
    }));
    {
      std::lock_guard lock(pair.b.mutex);
      pair.b.announced.clear();
    }
    std::thread reader([in = remote->takeStream()] {
      std::vector<std::uint8_t> buf(65536);
      while (in->read(buf).status == MessageStream::ReadStatus::Binary) {
      }
    });
    remote.reset();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::vector<std::uint8_t> m(1000 + 97 * round, 7);
      try {
        while (!stop && stream->write(m, std::chrono::steady_clock::now() + 2s)) {
        }
      } catch (const Error&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    pair.b.pc.reset();  // the test's was the last reference but for the stack's own
    EXPECT_TRUE(waitFor([&] { return pair.a.last() == PeerState::Closed; }, 5s)) << "the sender never noticed";
    stop = true;
    writer.join();
    reader.join();  // the receiving channel ended with its connection
  }
}

}  // namespace
}  // namespace quillo::rtc
