// Two bridges on the real data-channel stack, connected over loopback through
// their commands only, as two pages would drive them.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace quillo::rtc::testing {
namespace {

// Copies each configuration the bridge passes and turns on allowLoopback before creating a real
// peer connection.
StackFactory loopbackStack() {
  return [](const Configuration& configuration) {
    Configuration config = configuration;
    config.allowLoopback = true;
    return createPeerConnection(config);
  };
}

// Frame k of the test stream: a size from 1 to 65536 and bytes derived from k.
std::size_t frameSize(std::size_t k) { return k % 5 == 0 ? 65536 : 1 + (k * 7919) % 65536; }
// An xorshift sequence seeded from k, so sender and receiver make identical bytes for frame k. The
// +1 keeps the seed nonzero for k = 0. frameSize makes every fifth frame 65536 bytes; for example,
// frame 1 is 1 + 7919 = 7920 bytes.
void fillFrame(std::size_t k, std::uint8_t* out, std::size_t n) {
  std::uint32_t x = static_cast<std::uint32_t>(k) * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = std::uint8_t(x);
  }
}

// One side of a connection: its own bridge on the loopback stack, its recorded events, its
// connection id, and how far trickle has read its events.
struct End {
  Harness harness{4, loopbackStack()};
  std::shared_ptr<RecordingChannel> events;
  std::uint32_t id = 0;
  std::size_t forwarded = 0;  // candidate events already handed to the other end

  bool sawEvent(const std::string& type) const {
    auto t = events->types();
    return std::find(t.begin(), t.end(), type) != t.end();
  }
  // Largest "total" among drained events, or 0 if there are none yet.
  std::uint64_t maxDrained() const {
    std::uint64_t best = 0;
    for (const auto& e : events->events())
      if (e.at("type") == "drained") best = std::max(best, e.at("total").get<std::uint64_t>());
    return best;
  }
};

// Hands every new local candidate of `from` to `to`.
void trickle(End& from, End& to) {
  // forwarded persists between calls, so each candidate event is passed on once. Other events are
  // skipped but still counted past.
  const auto events = from.events->events();
  for (; from.forwarded < events.size(); ++from.forwarded) {
    const auto& e = events[from.forwarded];
    if (e.at("type") != "candidate") continue;
    const Outcome out = to.harness.command("rtc_add_candidate", {{"id", to.id}, {"candidate", e.at("candidate")}});
    EXPECT_TRUE(out.ok) << out << " for " << e.dump();
  }
}

// The offering end `a` makes its connection, channel and offer with three
// commands, or with one rtc_create when `oneCommand`.
void connectPair(End& a, End& b, bool oneCommand = false) {
  Json offer;
  // The single rtc_create replies with an object holding the id and the offer. The three-command
  // path replies with the id, then the offer from rtc_set_local.
  if (oneCommand) {
    const int n = a.harness.newChannel();
    const Outcome made = a.harness.command("rtc_create", {{"config", Json::object()},
                                                          {"events", {{"channel", n}}},
                                                          {"channel", {{"label", "quillo"}}},
                                                          {"offer", true}});
    ASSERT_TRUE(made.ok) << made;
    a.events = a.harness.channel(n);
    a.id = made.json.at("id").get<std::uint32_t>();
    offer = made.json.at("description");
  } else {
    a.id = a.harness.connect(&a.events);
    ASSERT_TRUE(a.harness.command("rtc_create_channel", {{"id", a.id}, {"label", "quillo"}}).ok);
    const Outcome made = a.harness.command("rtc_set_local", {{"id", a.id}});
    ASSERT_TRUE(made.ok) << made;
    offer = made.json;
  }
  ASSERT_EQ(offer.at("type"), "offer");
  b.id = b.harness.connect(&b.events);
  ASSERT_TRUE(b.harness.command("rtc_set_remote", {{"id", b.id}, {"description", offer}}).ok);
  const Outcome answer = b.harness.command("rtc_set_local", {{"id", b.id}});
  ASSERT_TRUE(answer.ok) << answer;
  ASSERT_EQ(answer.json.at("type"), "answer");
  ASSERT_TRUE(a.harness.command("rtc_set_remote", {{"id", a.id}, {"description", answer.json}}).ok);
  // Candidates keep being forwarded both ways on every poll, because each end may gather more
  // after the descriptions are exchanged.
  const bool open = eventually(
      [&] {
        trickle(a, b);
        trickle(b, a);
        return a.sawEvent("open") && b.sawEvent("open");
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(open) << "a: " << Json(a.events->events()).dump() << "\nb: " << Json(b.events->events()).dump();
  // The answering end adopted the channel the offerer announced.
  const auto bEvents = b.events->events();
  auto channel = std::find_if(bEvents.begin(), bEvents.end(), [](const Json& e) { return e.at("type") == "channel"; });
  ASSERT_NE(channel, bEvents.end());
  EXPECT_EQ(channel->at("label"), "quillo");
  auto opened = std::find_if(bEvents.begin(), bEvents.end(), [](const Json& e) { return e.at("type") == "open"; });
  // On the answering end, the channel event comes before open.
  EXPECT_LT(channel - bEvents.begin(), opened - bEvents.begin());
}

// Sends `total` bytes of the test stream from one end and checks them at the
// other, byte for byte, with the page's back-pressure (at most 4 MiB handed
// over and not yet drained).
void transfer(End& from, End& to, std::size_t total) {
  // The sender thread keeps adding frames while a batch is under 1 MiB, so a batch can exceed 1
  // MiB by up to one frame and its 4-byte length. The last frame is cut to what remains of total.
  // The receiver applies the same min(frameSize(k), total - received), so both sides agree on
  // every size.
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    std::size_t sent = 0, k = 0;
    std::uint64_t handed = 0, drained = 0;
    Bytes batch;
    while (sent < total && !failed) {
      batch.clear();
      while (batch.size() < (1u << 20) && sent < total) {
        const std::size_t n = std::min(frameSize(k), total - sent);
        const std::size_t at = batch.size();
        batch.resize(at + 4 + n);
        batch[at] = std::uint8_t(n);
        batch[at + 1] = std::uint8_t(n >> 8);
        batch[at + 2] = std::uint8_t(n >> 16);
        batch[at + 3] = std::uint8_t(n >> 24);
        fillFrame(k, batch.data() + at + 4, n);
        sent += n;
        handed += n;
        ++k;
      }
      const Outcome out = from.harness.send(from.id, batch);
      if (!out.ok) {
        ADD_FAILURE() << "rtc_send: " << out;
        failed = true;
        return;
      }
      // rtc_send replies with a drained total. The newest drained value is the largest seen,
      // whether it came from a reply or from drained events.
      drained = std::max(drained, out.json.get<std::uint64_t>());
      EXPECT_LE(drained, handed);
      const bool room = eventually(
          [&] {
            drained = std::max(drained, from.maxDrained());
            // Blocks the next batch while more than 4 MiB is outstanding. For example, with 5 MiB
            // handed and 0.5 MiB drained, it waits.
            return handed - drained <= (4u << 20);
          },
          std::chrono::seconds(60));
      if (!room) {
        ADD_FAILURE() << "the channel never drained";
        failed = true;
        return;
      }
    }
  });
  std::size_t received = 0, k = 0;
  std::vector<std::uint8_t> expected(65536);
  while (received < total && !failed) {
    const Outcome got = to.harness.command("rtc_recv", {{"id", to.id}});
    ASSERT_TRUE(got.ok && got.isBytes) << got;
    ASSERT_FALSE(got.bytes.empty()) << "stream ended after " << received << " bytes";
    std::size_t pos = 0;
    const Bytes& b = got.bytes;
    while (pos < b.size()) {
      ASSERT_LE(pos + 4, b.size());
      // Reads the little-endian frame length. The top byte is widened first, as in framesOf.
      const std::size_t n = b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) | (std::size_t(b[pos + 3]) << 24);
      pos += 4;
      const std::size_t want = std::min(frameSize(k), total - received);
      ASSERT_EQ(n, want) << "frame " << k;
      ASSERT_LE(pos + n, b.size());
      fillFrame(k, expected.data(), n);
      ASSERT_EQ(std::memcmp(expected.data(), b.data() + pos, n), 0) << "frame " << k << " differs";
      pos += n;
      received += n;
      ++k;
    }
  }
  sender.join();
  EXPECT_EQ(received, total);
}

TEST(BridgeLoopback, HundredMebibytesArriveIntactAndTheCloseIsSeen) {
  End a, b;
  ASSERT_NO_FATAL_FAILURE(connectPair(a, b));
  ASSERT_NO_FATAL_FAILURE(transfer(a, b, 100u << 20));
  ASSERT_NO_FATAL_FAILURE(transfer(b, a, 4u << 20));

  // The offerer closes: the answering end's waiting receive ends with an empty
  // batch and its page hears "close".
  auto waiting = b.harness.startCommand("rtc_recv", {{"id", b.id}});
  const Outcome closed = a.harness.command("rtc_close", {{"id", a.id}});
  EXPECT_TRUE(closed.ok) << closed;
  const Outcome end = Harness::await(waiting);
  EXPECT_TRUE(end.ok && end.isBytes && end.bytes.empty()) << end;
  EXPECT_TRUE(eventually([&] { return b.sawEvent("close"); }, std::chrono::seconds(10)));
  // Sending on a connection whose peer has closed fails.
  EXPECT_EQ(b.harness.send(b.id, batchOf({{1}})).ok, false);
  // Closing the end that the peer already closed still succeeds.
  EXPECT_TRUE(b.harness.command("rtc_close", {{"id", b.id}}).ok);
}

TEST(BridgeLoopback, AnOfferMadeWithTheConnectionConnectsAndCarriesFramesBothWays) {
  End a, b;
  ASSERT_NO_FATAL_FAILURE(connectPair(a, b, true));
  ASSERT_NO_FATAL_FAILURE(transfer(a, b, 4u << 20));
  ASSERT_NO_FATAL_FAILURE(transfer(b, a, 4u << 20));
}

TEST(BridgeLoopback, UnreadFramesStopTheReaderAtTheInboxLimitAndReadingResumes) {
  End a, b;
  ASSERT_NO_FATAL_FAILURE(connectPair(a, b));
  const std::size_t total = 80u << 20;
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    std::size_t sent = 0;
    // Each batch holds 16 frames of up to 65536 bytes, 1 MiB apiece, and k steps by 16 so frame
    // numbers continue across batches for the receiver's check.
    for (std::size_t k = 0; sent < total && !failed; k += 16) {
      std::vector<Bytes> frames;
      for (std::size_t i = 0; i < 16 && sent < total; ++i) {
        Bytes f(std::min<std::size_t>(65536, total - sent));
        fillFrame(k + i, f.data(), f.size());
        sent += f.size();
        frames.push_back(std::move(f));
      }
      const Outcome out = a.harness.send(a.id, batchOf(frames));
      if (!out.ok) {
        ADD_FAILURE() << "rtc_send: " << out;
        failed = true;
      }
    }
  });
  // Nobody receives at b: its reader stops once 64 MiB wait.
  const bool paused =
      eventually([&] { return failed || b.harness.bridge().inboxState(b.id)->readerPaused; }, std::chrono::seconds(60));
  ASSERT_TRUE(paused && !failed);
  const auto state = *b.harness.bridge().inboxState(b.id);
  EXPECT_GE(state.buffered, 64u << 20);
  // The reader pauses once the limit is reached, so the buffer ends at most one 65536-byte frame
  // and its 4-byte length past 64 MiB.
  EXPECT_LE(state.buffered, (64u << 20) + 65540u);
  // Taking it all lets reading resume; every frame arrives intact and in order.
  std::size_t received = 0, k = 0;
  std::vector<std::uint8_t> expected(65536);
  while (received < total && !failed) {
    // Each receive frees the inbox, letting the paused reader and the still-running sender
    // continue until all 80 MiB has arrived.
    const Outcome got = b.harness.command("rtc_recv", {{"id", b.id}});
    ASSERT_TRUE(got.ok && got.isBytes && !got.bytes.empty()) << got;
    for (const auto& f : framesOf(got.bytes)) {
      fillFrame(k, expected.data(), f.size());
      ASSERT_EQ(std::memcmp(expected.data(), f.data(), f.size()), 0) << "frame " << k;
      received += f.size();
      ++k;
    }
  }
  sender.join();
  EXPECT_EQ(received, total);
}

}  // namespace
}  // namespace quillo::rtc::testing
