/*
 * End-to-end tests of the peer-connection stack over a Pair of connected ends. openChannel creates
 * a channel on one end and runs pair.negotiate. It then waits for the opener's onOpen and for the
 * other end's announcement, and takes each end's MessageStream so the tests can write and read
 * whole messages. Payloads come from pattern, a seeded generator, so a reader rebuilds what it
 * expects from the same size and seed instead of sharing the writer's buffers. The tests cover
 * both DTLS roles, either end opening the channel, closing a channel or a whole connection,
 * fingerprint mismatch, prepared certificates, trickled candidates alone, flow control, oversized
 * reads and signaling states.
 */
#include <gtest/gtest.h>

#include <random>

#include "pair.h"
#include "peer_connection.h"

using namespace quillo::rtc;
using quillo::rtc::testing::Pair;
using quillo::rtc::testing::Side;
using quillo::rtc::testing::waitFor;

namespace {

// Deterministic bytes for a size and seed. The seed is scrambled by a multiply and +1, so seed 0
// starts from 1 rather than from 0, where xorshift would stay. One xorshift step is then run per
// byte, and its low 8 bits are kept. The same size and seed always give the same bytes.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// One channel seen from both ends, with the stream taken from each; all of them except local stay
// null when no announcement arrives.
struct Opened {
  std::shared_ptr<DataChannel> local, remote;
  std::shared_ptr<MessageStream> localStream, remoteStream;
};

// The opening side's channel is `local`, the other side's announced one `remote`.
Opened openChannel(Pair& pair, bool answererOpens = false) {
  Opened o;
  // With answererOpens the channel is made on pair.b, and pair.a becomes the end that must see it
  // announced.
  auto& opener = answererOpens ? pair.b : pair.a;
  auto& other = answererOpens ? pair.a : pair.b;
  o.local = opener.pc->createDataChannel("chat");
  std::atomic<bool> open{false};
  o.local->onOpen([&] { open = true; });
  // The channel exists before negotiate, so it is carried by the first negotiation. Its onOpen
  // sets a flag that waitFor polls.
  pair.negotiate();
  EXPECT_TRUE(waitFor([&] { return open.load(); })) << "the offerer's channel never opened";
  // The announced list is filled from the other end's callbacks, so it is read under other.mutex,
  // both while waiting and when taking the first entry.
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(other.mutex);
    return !other.announced.empty();
  })) << "the other end never saw the channel";
  {
    std::lock_guard lock(other.mutex);
    if (!other.announced.empty()) o.remote = other.announced.front();
  }
  // With no announced channel there is nothing to wait on, so the caller gets null streams and its
  // ASSERT stops the test.
  if (!o.remote) return o;
  std::atomic<bool> remoteOpen{false};
  o.remote->onOpen([&] { remoteOpen = true; });
  EXPECT_TRUE(waitFor([&] { return remoteOpen.load(); }));
  // Each channel's stream can be taken only once (StackApi shows that a second call throws), so
  // tests use the ones held in Opened.
  o.localStream = o.local->takeStream();
  o.remoteStream = o.remote->takeStream();
  return o;
}

}  // namespace

// Sizes 1, 0, 1500 and 65536 go each way in turn. Size 0 checks that an empty message still
// arrives as one Binary read, and 65536 fills buf exactly.
TEST(Stack, OpensAChannelAndCarriesMessagesBothWays) {
  Pair pair;
  auto o = openChannel(pair);
  ASSERT_TRUE(o.remote);
  EXPECT_EQ(o.remote->label(), "chat");
  // One five-second deadline covers all eight writes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t size : {std::size_t(1), std::size_t(0), std::size_t(1500), std::size_t(65536)}) {
    auto msg = pattern(size, static_cast<std::uint32_t>(size));
    ASSERT_TRUE(o.localStream->write(msg, deadline));
    // Each read must return exactly the message just written, at its full size and with its bytes
    // intact.
    auto r = o.remoteStream->read(buf);
    ASSERT_EQ(r.status, MessageStream::ReadStatus::Binary);
    ASSERT_EQ(r.size, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
    ASSERT_TRUE(o.remoteStream->write(msg, deadline));
    r = o.localStream->read(buf);
    ASSERT_EQ(r.size, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  }
  // Both ends' most recent reported state must settle at Connected.
  EXPECT_TRUE(waitFor([&] { return pair.a.last() == PeerState::Connected && pair.b.last() == PeerState::Connected; }));
}

namespace {

// Sends `total` bytes in 60 KiB messages from one stream while the other
// reads them, both ways at once, and checks every byte.
void transferBothWays(Opened& o, std::size_t total) {
  // 60 KiB stays below the 64 KiB read buffer, so every message fits in one read. The last message
  // is what is left: 100 MiB is 1706 full messages and one of 40 KiB.
  constexpr std::size_t kChunk = 60 * 1024;
  // sender and receiver step through the same seed + n and the same min(kChunk, left) sizes. The
  // receiver therefore knows each message's length and bytes from its count alone, and any loss,
  // merge, split or reordering shows as a mismatch.
  auto sender = [&](std::shared_ptr<MessageStream> s, std::uint32_t seed, std::atomic<bool>& ok) {
    std::size_t sent = 0;
    std::uint32_t n = 0;
    while (sent < total) {
      auto msg = pattern(std::min(kChunk, total - sent), seed + n++);
      // Each write gets 20 seconds. A false return marks this direction failed and ends the
      // thread.
      if (!s->write(msg, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
        ok = false;
        return;
      }
      sent += msg.size();
    }
  };
  auto receiver = [&](std::shared_ptr<MessageStream> s, std::uint32_t seed, std::atomic<bool>& ok) {
    std::vector<std::uint8_t> buf(65536);
    std::size_t got = 0;
    std::uint32_t n = 0;
    while (got < total) {
      auto r = s->read(buf);
      auto expect = pattern(std::min(kChunk, total - got), seed + n++);
      if (r.status != MessageStream::ReadStatus::Binary || r.size != expect.size() ||
          !std::equal(expect.begin(), expect.end(), buf.begin())) {
        ok = false;
        return;
      }
      got += r.size;
    }
  };
  // Each direction has its own sender and receiver. The seeds 1000 and 5000000 are far enough
  // apart that the two directions never use the same pattern at this message count.
  std::atomic<bool> ok1{true}, ok2{true}, ok3{true}, ok4{true};
  std::thread t1(sender, o.localStream, 1000, std::ref(ok1));
  std::thread t2(receiver, o.remoteStream, 1000, std::ref(ok2));
  std::thread t3(sender, o.remoteStream, 5000000, std::ref(ok3));
  std::thread t4(receiver, o.localStream, 5000000, std::ref(ok4));
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_TRUE(ok1 && ok3) << "a write timed out";
  EXPECT_TRUE(ok2 && ok4) << "a message arrived damaged, merged or out of order";
}

}  // namespace

struct RoleCase {
  const char* name;
  bool offerActive;    // the offer names its end the DTLS client (a=setup:active)
  bool answererOpens;  // the answerer creates the channel
};

class StackRoles : public ::testing::TestWithParam<RoleCase> {};

// offerActive rewrites the offer's a=setup:actpass to a=setup:active, making the offerer the DTLS
// client, and the answer must then say passive.
TEST_P(StackRoles, Moves100MiBEachWayIntact) {
  auto param = GetParam();
  Pair pair;
  if (param.offerActive)
    pair.offerTransform = [](std::string sdp) {
      auto pos = sdp.find("a=setup:actpass");
      // 15 is the length of a=setup:actpass, the text being replaced.
      if (pos != std::string::npos) sdp.replace(pos, 15, "a=setup:active");
      return sdp;
    };
  // OffererClient also has the answerer open the channel, so the two cases differ in both the DTLS
  // role and the end that opens.
  auto o = openChannel(pair, param.answererOpens);
  ASSERT_TRUE(o.localStream && o.remoteStream);
  if (param.offerActive) {
    ASSERT_NE(pair.b.pc->localDescription()->sdp.find("a=setup:passive"), std::string::npos);
  }
  transferBothWays(o, 100u * 1024 * 1024);
  // A plain UDP pair: the datagrams of a burst reach the kernel together.
  for (auto* pc : {pair.a.pc.get(), pair.b.pc.get()}) {
    // The check passes only with more than two datagrams per send call on average. For example,
    // 10000 datagrams in 4000 calls passes, but in 5000 calls it fails because 10000 is not below
    // 10000.
    auto stats = pc->stats();
    EXPECT_LT(stats.datagramSendCalls * 2, stats.datagramsSent)
        << stats.datagramSendCalls << " calls for " << stats.datagramsSent << " datagrams";
  }
}

// Each instance is named by its RoleCase name, which holds only letters and needs no cleaning.
INSTANTIATE_TEST_SUITE_P(Roles, StackRoles,
                         ::testing::Values(RoleCase{"OffererServer", false, false},
                                           RoleCase{"OffererClient", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

using Clock = std::chrono::steady_clock;

// Reads until End, which must come within `limit`; returns how long it took.
std::chrono::milliseconds readUntilEnd(const std::shared_ptr<MessageStream>& s, std::size_t& messages,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // read blocks, so the loop runs on its own thread and the caller only waits up to limit for
  // done. Every read that is not End counts as one message.
  auto start = Clock::now();
  std::vector<std::uint8_t> buf(65536);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (;;) {
      auto r = s->read(buf);
      if (r.status == MessageStream::ReadStatus::End) break;
      ++messages;
    }
    done = true;
  });
  bool ended = waitFor([&] { return done.load(); }, limit);
  if (!ended) {
    reader.detach();  // the test fails below; do not hang on it
    // The max() result makes any bound check on the returned time fail.
    return std::chrono::milliseconds::max();
  }
  reader.join();
  // The time measured includes starting the thread and every read before End.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

// Either end closing its channel ends the other end's reads, after every
// message sent before the close, and further writes fail.
TEST(StackClose, ChannelCloseIsSeenByTheOtherEndAfterItsMessages) {
  // Runs once with the opener closing and once with the announced end closing, each time on a
  // fresh Pair.
  for (bool closerIsOpener : {true, false}) {
    SCOPED_TRACE(closerIsOpener ? "opener closes" : "announced end closes");
    Pair pair;
    auto o = openChannel(pair);
    ASSERT_TRUE(o.localStream && o.remoteStream);
    auto closer = closerIsOpener ? o.local : o.remote;
    auto closerStream = closerIsOpener ? o.localStream : o.remoteStream;
    auto otherStream = closerIsOpener ? o.remoteStream : o.localStream;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // 20 messages of 30000 bytes are written before the close, so the other end must read all 20
    // before it sees End.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(closerStream->write(pattern(30000, i), deadline));
    closer->close();
    std::size_t messages = 0;
    auto took = readUntilEnd(otherStream, messages);
    // The 1000 ms bound covers reaching End, including the reads before it.
    EXPECT_LT(took.count(), 1000) << "the close was not seen promptly";
    EXPECT_EQ(messages, 20u) << "messages written before the close were lost";
    // Once its channel is closed, the closer's stream refuses writes by throwing Error.
    EXPECT_THROW(closerStream->write(pattern(10, 1), deadline), Error);
    // The other end answers with its own reset: its writes fail too, and the
    // closer's own reads end.
    EXPECT_TRUE(waitFor([&] {
      // Once the reset arrives, the other end's write may return false or throw Error. Both count
      // as refusal, and waitFor retries until one of them happens.
      try {
        return !otherStream->write(pattern(10, 2), Clock::now() + std::chrono::milliseconds(100));
      } catch (const Error&) {
        return true;
      }
    }));
    std::size_t none = 0;
    // Nothing was sent toward the closer, so only the time to reach End is checked.
    EXPECT_LT(readUntilEnd(closerStream, none).count(), 1000);
    // The connections stay up.
    EXPECT_EQ(pair.a.last(), PeerState::Connected);
    EXPECT_EQ(pair.b.last(), PeerState::Connected);
  }
}

// Closing a peer connection ends the other end's channel and connection at
// once (ABORT, then close_notify), not after a consent timeout.
TEST(StackClose, PeerConnectionCloseIsSeenPromptly) {
  // Runs with each end closing its whole connection. start is taken just before close, so the 2000
  // ms bound covers detection at the other end.
  for (bool offererCloses : {true, false}) {
    SCOPED_TRACE(offererCloses ? "offerer closes" : "answerer closes");
    Pair pair;
    auto o = openChannel(pair);
    ASSERT_TRUE(o.localStream && o.remoteStream);
    auto& closer = offererCloses ? pair.a : pair.b;
    auto& other = offererCloses ? pair.b : pair.a;
    auto otherStream = offererCloses ? o.remoteStream : o.localStream;
    auto closerStream = offererCloses ? o.localStream : o.remoteStream;
    auto start = Clock::now();
    closer.pc->close();
    // close has already moved the signaling state to Closed when it returns.
    EXPECT_EQ(closer.pc->signalingState(), SignalingState::Closed);
    std::size_t messages = 0;
    // The other end's stream must reach End within a second, and its connection must reach Closed
    // within two.
    EXPECT_LT(readUntilEnd(otherStream, messages).count(), 1000);
    EXPECT_TRUE(waitFor([&] { return other.last() == PeerState::Closed; }, std::chrono::seconds(2)))
        << "the other end's connection did not notice";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2000);
    // After close, writes on the closer's stream and new channels throw Error, while a second
    // close does not.
    EXPECT_THROW(closerStream->write(pattern(10, 1), Clock::now() + std::chrono::seconds(1)), Error);
    EXPECT_THROW(closer.pc->createDataChannel("late"), Error);
    EXPECT_NO_THROW(closer.pc->close());  // idempotent
  }
}

// A description whose fingerprint is not the other end's certificate never
// gives an open channel: the connection fails.
TEST(StackSecurity, WrongFingerprintNeverOpens) {
  for (bool tamperOffer : {true, false}) {
    SCOPED_TRACE(tamperOffer ? "offer tampered" : "answer tampered");
    Pair pair;
    // 22 is the length of a=fingerprint:sha-256 plus its trailing space, so pos lands on the first
    // hex digit. That digit becomes B if it was A and A otherwise.
    auto tamper = [](std::string sdp) {
      auto pos = sdp.find("a=fingerprint:sha-256 ");
      EXPECT_NE(pos, std::string::npos);
      pos += 22;
      sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
      return sdp;
    };
    if (tamperOffer)
      pair.offerTransform = tamper;
    else
      pair.answerTransform = tamper;
    auto channel = pair.a.pc->createDataChannel("chat");
    std::atomic<bool> open{false};
    channel->onOpen([&] { open = true; });
    pair.negotiate();
    // Either end reporting Failed within 10 seconds is enough. The 300 ms sleep that follows gives
    // a late onOpen time to show before the flag is checked.
    EXPECT_TRUE(waitFor([&] { return pair.a.sawState(PeerState::Failed) || pair.b.sawState(PeerState::Failed); },
                        std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(open.load());
    // The two ends must not both have reached Connected, and pair.b must never have announced a
    // channel.
    EXPECT_FALSE(pair.a.sawState(PeerState::Connected) && pair.b.sawState(PeerState::Connected));
    std::lock_guard lock(pair.b.mutex);
    EXPECT_TRUE(pair.b.announced.empty());
  }
}

// Connections of a PreparedStack take the certificate and threads made ahead
// for them, each its own, and connect with them.
TEST(StackPrepared, EachConnectionTakesACertificateMadeAheadForItAlone) {
  PreparedStack stack;
  // make is the Pair's factory for each end. It waits up to 10 seconds for a prepared certificate
  // and then creates the connection from the stack. It checks that the connection's fingerprint is
  // the one just reported and that its threads were made ahead.
  auto make = [&](const Configuration& config) {
    auto ready = stack.nextFingerprint(std::chrono::seconds(10));
    EXPECT_TRUE(ready) << "no certificate was made ahead";
    auto pc = stack.create(config);
    // If create returned a different implementation, the cast gives null and the EXPECT below
    // reports it.
    auto impl = std::dynamic_pointer_cast<PeerConnectionImpl>(pc);
    EXPECT_TRUE(impl);
    if (ready && impl) {
      EXPECT_EQ(impl->localFingerprint(), *ready) << "the connection made its own certificate";
      EXPECT_TRUE(impl->threadsMadeAhead()) << "the connection started its own threads";
    }
    return pc;
  };
  // With make as the factory, both a and b come from the same PreparedStack.
  Pair pair(Pair::loopback(), make);
  auto a = std::dynamic_pointer_cast<PeerConnectionImpl>(pair.a.pc);
  auto b = std::dynamic_pointer_cast<PeerConnectionImpl>(pair.b.pc);
  ASSERT_TRUE(a && b);
  // The two connections and the next prepared certificate must all differ, which shows each
  // certificate goes to only one connection.
  EXPECT_NE(a->localFingerprint(), b->localFingerprint()) << "two connections shared a certificate";
  auto next = stack.nextFingerprint(std::chrono::seconds(10));
  ASSERT_TRUE(next);
  EXPECT_NE(*next, a->localFingerprint());
  EXPECT_NE(*next, b->localFingerprint());

  // The prepared certificates must still carry a message end to end.
  auto o = openChannel(pair);
  ASSERT_TRUE(o.localStream && o.remoteStream);
  std::vector<std::uint8_t> hello{1, 2, 3};
  ASSERT_TRUE(o.localStream->write(hello, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  std::vector<std::uint8_t> buffer(16);
  auto got = o.remoteStream->read(buffer);
  ASSERT_EQ(got.size, hello.size());
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), buffer.begin()));
}

// With every candidate left out of both descriptions, the connection can only
// come up through the trickled ones.
TEST(StackIce, ConnectsOnTrickledCandidatesAlone) {
  Pair pair;
  // Copies the description line by line, keeping each line's own terminator and a last line
  // without one, and drops every a=candidate: and a=end-of-candidates line. rfind(x, 0) == 0 tests
  // whether the line starts with x.
  auto strip = [](std::string sdp) {
    std::string out;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
      auto nl = sdp.find('\n', pos);
      auto line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
      pos = nl == std::string::npos ? sdp.size() : nl + 1;
      if (line.rfind("a=candidate:", 0) != 0 && line.rfind("a=end-of-candidates", 0) != 0) out += line;
    }
    return out;
  };
  // Both the offer and the answer are stripped, so only candidates passed on by trickling can
  // bring the connection up.
  pair.offerTransform = strip;
  pair.answerTransform = strip;
  auto o = openChannel(pair);
  ASSERT_TRUE(o.localStream && o.remoteStream);
  std::lock_guard lock(pair.a.mutex);
  // The local description carries the gathered candidates once they are there.
  auto desc = pair.a.pc->localDescription();
  ASSERT_TRUE(desc);
  EXPECT_NE(desc->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_EQ(desc->type, "offer");
}

// A reader that stops reading holds the writer back through SCTP flow
// control (the write misses its deadline) and loses nothing.
TEST(StackFlow, StalledReaderHoldsTheWriterBackWithoutLoss) {
  Pair pair;
  auto o = openChannel(pair);
  ASSERT_TRUE(o.localStream && o.remoteStream);
  // Writes 60 KiB messages with a 500 ms deadline each while nothing reads. The first write to
  // miss its deadline marks the writer as held back, and written counts the messages accepted,
  // message i using seed i.
  constexpr std::size_t kChunk = 60 * 1024;
  std::uint32_t written = 0;
  bool blocked = false;
  while (written < 2000) {  // 117 MiB: far beyond every buffer on the way
    if (!o.localStream->write(pattern(kChunk, written), Clock::now() + std::chrono::milliseconds(500))) {
      blocked = true;
      break;
    }
    ++written;
  }
  ASSERT_TRUE(blocked) << "the writer was never held back";
  // Fewer than 400 accepted messages means under about 23 MiB was taken in before the block.
  EXPECT_LT(written, 400u) << "far more buffered than the limits allow";
  // A blocked channel still has bytes in its send queue.
  EXPECT_GT(o.local->bufferedAmount(), 0u);
  std::vector<std::uint8_t> buf(65536);
  // Every accepted message is then read in order and checked against pattern(kChunk, i). The
  // 100-byte read that follows shows the refused message never arrives.
  for (std::uint32_t i = 0; i < written; ++i) {
    auto r = o.remoteStream->read(buf);
    auto expect = pattern(kChunk, i);
    ASSERT_EQ(r.size, kChunk);
    ASSERT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin())) << "message " << i;
  }
  // After draining, writing goes on.
  EXPECT_TRUE(o.localStream->write(pattern(100, 7), Clock::now() + std::chrono::seconds(5)));
  auto r = o.remoteStream->read(buf);
  EXPECT_EQ(r.size, 100u);
}

// The low-threshold callback fires as the queue drains past the threshold.
TEST(StackFlow, BufferedAmountLowFiresAsTheQueueDrains) {
  Pair pair;
  auto o = openChannel(pair);
  ASSERT_TRUE(o.localStream && o.remoteStream);
  std::atomic<int> lows{0};
  std::atomic<std::size_t> amountAtLow{~std::size_t(0)};
  // The threshold is 256 KiB. The callback counts its calls and records bufferedAmount at the
  // moment it fires.
  o.local->setBufferedAmountLowThreshold(256 * 1024);
  o.local->onBufferedAmountLow([&] {
    amountAtLow = o.local->bufferedAmount();
    ++lows;
  });
  std::atomic<bool> stop{false};
  // The other end is drained continuously so the queue both fills and empties. Closing the local
  // channel after stop makes a blocked read return End, so join can finish.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      if (o.remoteStream->read(buf).status == MessageStream::ReadStatus::End) break;
    }
  });
  std::size_t peak = 0;
  // 200 writes of 60 KiB each, with the largest bufferedAmount seen after any write kept as peak.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(o.localStream->write(pattern(60 * 1024, i), Clock::now() + std::chrono::seconds(10)));
    peak = std::max(peak, o.local->bufferedAmount());
  }
  EXPECT_TRUE(waitFor([&] { return o.local->bufferedAmount() == 0; }));
  stop = true;
  o.local->close();
  reader.join();
  // The peak must pass the threshold, so there was a crossing to report. It must also stay within
  // kSendQueueLimit plus 64 KiB of slack, and the callback must fire at or below the threshold.
  ASSERT_GT(peak, 256u * 1024) << "the queue never filled past the threshold";
  EXPECT_GT(lows.load(), 0);
  EXPECT_LE(amountAtLow.load(), 256u * 1024);
  EXPECT_LE(peak, DataChannelImpl::kSendQueueLimit + 64 * 1024);
}

// A message larger than the reader's buffer ends the stream with an error.
TEST(StackRead, MessageLargerThanTheBufferClosesTheChannel) {
  Pair pair;
  auto o = openChannel(pair);
  ASSERT_TRUE(o.localStream && o.remoteStream);
  // A 5000-byte message read into a 4096-byte buffer makes read throw Error. After that the stream
  // reports End, and the writer's end must see its reads end within a second.
  ASSERT_TRUE(o.localStream->write(pattern(5000, 1), Clock::now() + std::chrono::seconds(5)));
  std::vector<std::uint8_t> small(4096);
  EXPECT_THROW(o.remoteStream->read(small), Error);
  EXPECT_EQ(o.remoteStream->read(small).status, MessageStream::ReadStatus::End);
  // The writer's end sees the close.
  std::size_t none = 0;
  EXPECT_LT(readUntilEnd(o.localStream, none).count(), 1000);
}

// Walks the offer/answer states by hand on one Pair. Before any offer, adding a remote candidate,
// applying an answer or pranswer, or applying unparsable offer text all throw Error.
TEST(StackApi, SignalingStatesAndMisuse) {
  Pair pair;
  EXPECT_EQ(pair.a.pc->signalingState(), SignalingState::Stable);
  EXPECT_FALSE(pair.a.pc->localDescription());
  EXPECT_THROW(pair.a.pc->addRemoteCandidate(Candidate{"1 1 udp 1 127.0.0.1 9 typ host", "0", 0}), Error);
  EXPECT_THROW(pair.a.pc->setRemoteDescription(Description{"answer", "v=0\r\n"}), Error);
  EXPECT_THROW(pair.a.pc->setRemoteDescription(Description{"pranswer", "v=0\r\n"}), Error);
  EXPECT_THROW(pair.b.pc->setRemoteDescription(Description{"offer", "not sdp"}), Error);
  // setLocalDescription with no argument makes an offer here and an answer on b. a moves to
  // HaveLocalOffer, while b moves through HaveRemoteOffer back to Stable.
  pair.a.pc->setLocalDescription();
  EXPECT_EQ(pair.a.pc->signalingState(), SignalingState::HaveLocalOffer);
  auto offer = *pair.a.pc->localDescription();
  EXPECT_EQ(offer.type, "offer");
  EXPECT_NE(offer.sdp.find("a=setup:actpass"), std::string::npos);
  EXPECT_NE(offer.sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  EXPECT_THROW(pair.a.pc->setRemoteDescription(offer), Error);  // an offer in have-local-offer
  pair.b.pc->setRemoteDescription(offer);
  EXPECT_EQ(pair.b.pc->signalingState(), SignalingState::HaveRemoteOffer);
  // After the offer, an unparsable candidate line is refused, and so is a valid line given "7" in
  // place of "0".
  EXPECT_THROW(pair.b.pc->addRemoteCandidate(Candidate{"garbage", "0", 0}), Error);
  EXPECT_THROW(pair.b.pc->addRemoteCandidate(Candidate{"1 1 udp 1 127.0.0.1 9 typ host", "7", 0}), Error);
  pair.b.pc->setLocalDescription();
  auto answer = *pair.b.pc->localDescription();
  EXPECT_EQ(answer.type, "answer");
  // The answer to an actpass offer takes the active role.
  EXPECT_NE(answer.sdp.find("a=setup:active"), std::string::npos);
  EXPECT_EQ(pair.b.pc->signalingState(), SignalingState::Stable);
  pair.a.pc->setRemoteDescription(answer);
  EXPECT_EQ(pair.a.pc->signalingState(), SignalingState::Stable);
  // Each Side records the signaling states its callback sees. The list is copied under the Side's
  // mutex and must hold exactly these two entries at each end.
  auto sig = [&](Side& s) {
    std::lock_guard lock(s.mutex);
    return s.signaling;
  };
  EXPECT_TRUE(waitFor([&] { return sig(pair.a).size() == 2 && sig(pair.b).size() == 2; }));
  EXPECT_EQ(sig(pair.a), (std::vector{SignalingState::HaveLocalOffer, SignalingState::Stable}));
  EXPECT_EQ(sig(pair.b), (std::vector{SignalingState::HaveRemoteOffer, SignalingState::Stable}));
  // A channel made before the connection opens once it does.
  auto dc = pair.a.pc->createDataChannel("late-label");
  std::atomic<bool> open{false};
  dc->onOpen([&] { open = true; });
  EXPECT_TRUE(waitFor([&] { return open.load(); }));
  // takeStream works once; a second call throws.
  EXPECT_NO_THROW(dc->takeStream());
  EXPECT_THROW(dc->takeStream(), Error);
  // onOpen set on a channel that is already open must call its callback before returning, so a
  // plain bool is enough here.
  bool immediate = false;
  dc->onOpen([&] { immediate = true; });
  EXPECT_TRUE(immediate) << "onOpen on an open channel must run at once";
  // After close, starting another negotiation throws Error.
  pair.a.pc->close();
  EXPECT_THROW(pair.a.pc->setLocalDescription(), Error);
}
