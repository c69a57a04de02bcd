#include <gtest/gtest.h>

#include <random>

#include "pair.h"
#include "peer_connection.h"

using namespace quillo::rtc;
using quillo::rtc::testing::Pair;
using quillo::rtc::testing::waitFor;

namespace {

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

struct Opened {
  std::shared_ptr<DataChannel> local, remote;
  std::shared_ptr<MessageStream> localStream, remoteStream;
};

Opened openChannel(Pair& pair) {
  Opened o;
  o.local = pair.a.pc->createDataChannel("chat");
  std::atomic<bool> open{false};
  o.local->onOpen([&] { open = true; });
  pair.negotiate();
  EXPECT_TRUE(waitFor([&] { return open.load(); })) << "the offerer's channel never opened";
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(pair.b.mutex);
    return !pair.b.announced.empty();
  })) << "the answerer never saw the channel";
  {
    std::lock_guard lock(pair.b.mutex);
    if (!pair.b.announced.empty()) o.remote = pair.b.announced.front();
  }
  if (!o.remote) return o;
  std::atomic<bool> remoteOpen{false};
  o.remote->onOpen([&] { remoteOpen = true; });
  EXPECT_TRUE(waitFor([&] { return remoteOpen.load(); }));
  o.localStream = o.local->takeStream();
  o.remoteStream = o.remote->takeStream();
  return o;
}

}  // namespace

TEST(Stack, OpensAChannelAndCarriesMessagesBothWays) {
  Pair pair;
  auto o = openChannel(pair);
  ASSERT_TRUE(o.remote);
  EXPECT_EQ(o.remote->label(), "chat");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t size : {std::size_t(1), std::size_t(0), std::size_t(1500), std::size_t(65536)}) {
    auto msg = pattern(size, static_cast<std::uint32_t>(size));
    ASSERT_TRUE(o.localStream->write(msg, deadline));
    auto r = o.remoteStream->read(buf);
    ASSERT_EQ(r.status, MessageStream::ReadStatus::Binary);
    ASSERT_EQ(r.size, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
    ASSERT_TRUE(o.remoteStream->write(msg, deadline));
    r = o.localStream->read(buf);
    ASSERT_EQ(r.size, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  }
  EXPECT_TRUE(waitFor([&] { return pair.a.last() == PeerState::Connected && pair.b.last() == PeerState::Connected; }));
}
