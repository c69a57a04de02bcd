// The service's parts on their own: room ids and relay credentials, the room
// registry, client addresses and limits, request paths, options.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "client_message.h"
#include "credentials.h"
#include "frame_buffer.h"
#include "instance_message.h"
#include "options.h"
#include "outgoing_stream.h"
#include "rate_limiter.h"
#include "redis_link.h"
#include "room_registry.h"
#include "rooms.h"
#include "site_files.h"
#include "socket_deadlines.h"

namespace quillo::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RoomIds, AreRandomVersion4UuidsInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = makeRoomId();
    ASSERT_TRUE(isRoomId(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RoomIds, OnlyTheExactFormIsARoomId) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0b7c4f1e-2a3d-4c5e-8f60-718293a4b5c6", true},
           {"0b7c4f1e-2a3d-4c5e-bf60-718293a4b5c6", true},
           {"0B7C4F1E-2A3D-4C5E-8F60-718293A4B5C6", false},  // upper case
           {"0b7c4f1e-2a3d-1c5e-8f60-718293a4b5c6", false},  // version 1
           {"0b7c4f1e-2a3d-4c5e-cf60-718293a4b5c6", false},  // variant
           {"0b7c4f1e2a3d4c5e8f60718293a4b5c6", false},
           {"0b7c4f1e-2a3d-4c5e-8f60-718293a4b5c", false},
           {"0b7c4f1e-2a3d-4c5e-8f60-718293a4b5c6x", false},
           {"0b7c4f1e-2a3d-4c5e-8f60-718293a4b5g6", false},
           {"------------------------------------", false},
           {"", false},
       }) {
    EXPECT_EQ(isRoomId(c.text), c.ok) << c.text;
  }
}

// A frame between instances is written exactly as the JSON library would
// write it, and read back unchanged; what the fast reader does not take is
// left to the full parser, never misread.
TEST(InstanceMessages, FramesAreWrittenAsJsonWouldAndReadBackUnchanged) {
  const std::string room = "0b7c4f1e-2f5a-4d6b-9c3e-8a1d2e3f4a5b";
  const std::vector<std::string> frames{
      R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}}})",
      "quote \" backslash \\ slash / tab\t newline\n cr\r form feed\f backspace\b end",
      "bell\x07 nul" + std::string(1, '\0') + " \x1f end",
      "utf-8: \xc3\xa9\xe2\x80\x99\xf0\x9f\x98\x80 and \x7f",
      "",
      R"({"type":"peer-left"})"};
  for (const bool end : {false, true}) {
    for (const bool creator : {false, true}) {
      for (const auto& f : frames) {
        const std::string text = writeInstanceFrame(end, room, creator, &f);
        Json want{{"t", end ? "end" : "frame"}, {"r", room}, {"to", creator ? "c" : "j"}};
        want["f"] = f;
        EXPECT_EQ(text, want.dump()) << f;
        const auto back = readInstanceFrame(text);
        if (f.find('\x07') != std::string::npos) {
          EXPECT_FALSE(back);  // \u escapes go to the full parser
          continue;
        }
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->end, end);
        EXPECT_EQ(back->creatorSide, creator);
        EXPECT_EQ(back->room, room);
        ASSERT_TRUE(back->frame);
        EXPECT_EQ(*back->frame, f);
      }
    }
  }
  // And texts of every ASCII byte, escapes crowded together, against the
  // library's own writing.
  std::mt19937 random(7);
  const std::string crowded = "\"\\\b\f\n\r\t\x01\x1f/ a";
  for (int round = 0; round < 3000; ++round) {
    std::string f(random() % 40, ' ');
    for (auto& c : f) c = random() % 2 ? crowded[random() % crowded.size()] : static_cast<char>(random() % 128);
    const std::string text = writeInstanceFrame(false, room, true, &f);
    ASSERT_EQ(text, (Json{{"t", "frame"}, {"r", room}, {"to", "c"}, {"f", f}}).dump());
    const auto back = readInstanceFrame(text);
    if (text.find("\\u00") != std::string::npos) continue;  // left to the full parser
    ASSERT_TRUE(back && back->frame) << text;
    EXPECT_EQ(*back->frame, f);
  }
  const std::string closing = writeInstanceFrame(true, room, true, nullptr);
  EXPECT_EQ(closing, (Json{{"t", "end"}, {"r", room}, {"to", "c"}}).dump());
  const auto back = readInstanceFrame(closing);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->end);
  EXPECT_FALSE(back->frame);
}

TEST(InstanceMessages, AnythingElseIsLeftToTheFullParser) {
  for (const std::string_view bad : {
           R"({"t":"join","r":"x","from":"abc"})",
           R"({"t":"frame","r":"x","to":"c","f":"abc")",
           R"({"t":"frame","r":"x","to":"c","f":"abc"} )",
           R"({"t":"frame","r":"x","to":"x","f":"abc"})",
           R"({"t":"frame","r":"x","to":"c","f":"a\qb"})",
           R"({"t":"frame","r":"x","to":"c","f":"a\u0041"})",
           R"({"t":"frame","r":"x","to":"c","f":"ab\)",
           R"({"t":"frame","r":"x","to":"c","f":"a)"
           "\n"
           R"(b"})",
           R"({"t":"frame","to":"c","r":"x","f":"abc"})",
           R"({ "t":"frame","r":"x","to":"c","f":"abc"})",
           "",
       }) {
    EXPECT_FALSE(readInstanceFrame(bad)) << bad;
  }
}

TEST(Credentials, HmacSha1AndBase64MatchKnownVectors) {
  // RFC 2202 test case 2.
  EXPECT_EQ(base64(hmacSha1("Jefe", "what do ya want for nothing?")), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
}

TEST(Credentials, TurnCredentialIsExpiryAndRandomPartSignedWithTheSecret) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto a = makeTurnCredential("secret", now, 600s);
  const auto b = makeTurnCredential("secret", now, 600s);
  ASSERT_EQ(a.username.rfind("1700000600:", 0), 0u) << a.username;
  EXPECT_EQ(a.username.size(), std::string("1700000600:").size() + 16);
  EXPECT_NE(a.username, b.username);
  EXPECT_EQ(a.credential, base64(hmacSha1("secret", a.username)));
  EXPECT_NE(a.credential, base64(hmacSha1("other", a.username)));
}

TEST(Credentials, IceServersGiveTheRelayOnlyWhenAskedAndConfigured) {
  IceConfig config;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(iceServers(config, true, now), nlohmann::ordered_json::array());
  config.stunUrls = {"stun:a", "stun:b"};
  EXPECT_EQ(iceServers(config, true, now).dump(), R"([{"urls":["stun:a","stun:b"]}])");
  config.turnUrls = {"turn:t"};
  EXPECT_EQ(iceServers(config, true, now).size(), 1u);  // no secret: no relay
  config.turnSecret = "k";
  EXPECT_EQ(iceServers(config, false, now).size(), 1u);
  const auto withRelay = iceServers(config, true, now);
  ASSERT_EQ(withRelay.size(), 2u);
  EXPECT_EQ(withRelay[1]["urls"], nlohmann::ordered_json::array({"turn:t"}));
  EXPECT_TRUE(withRelay[1]["username"].is_string());
  EXPECT_TRUE(withRelay[1]["credential"].is_string());
}

// --- rooms ----------------------------------------------------------------

struct FakeEnd : Endpoint {
  void deliver(std::shared_ptr<const std::string>) override {}
  void deliverAndFinish(std::shared_ptr<const std::string>) override {}
  void finish() override {}
};
using Clock = RoomRegistry::Clock;

RoomRegistry registry(std::size_t maxRooms = 10) { return RoomRegistry(RoomRegistry::Limits{maxRooms, 10s, 5s}); }

TEST(RoomRegistry, PairsOnceThenRefuses) {
  auto rooms = registry();
  auto creator = std::make_shared<FakeEnd>();
  auto joiner = std::make_shared<FakeEnd>();
  auto late = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto created = rooms.create(creator, true, t0);
  ASSERT_EQ(created.status, RoomRegistry::CreateResult::created);
  EXPECT_EQ(rooms.waitingCount(), 1u);
  EXPECT_EQ(rooms.peerOf(creator.get()), nullptr);

  const auto joined = rooms.join(joiner, created.roomId, t0 + 1s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->creator, creator);
  EXPECT_TRUE(joined->creatorRelay);
  EXPECT_EQ(rooms.peerOf(creator.get()), joiner);
  EXPECT_EQ(rooms.peerOf(joiner.get()), creator);
  EXPECT_EQ(rooms.waitingCount(), 0u);

  EXPECT_FALSE(rooms.join(late, created.roomId, t0 + 2s));
  EXPECT_EQ(rooms.peerOf(late.get()), nullptr);
}

TEST(RoomRegistry, AnEndBelongsToOneRoomOnly) {
  auto rooms = registry();
  auto a = std::make_shared<FakeEnd>();
  auto b = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto r1 = rooms.create(a, false, t0);
  EXPECT_EQ(rooms.create(a, false, t0).status, RoomRegistry::CreateResult::alreadyInRoom);
  EXPECT_FALSE(rooms.join(a, r1.roomId, t0));  // its own room
  const auto r2 = rooms.create(b, false, t0);
  EXPECT_FALSE(rooms.join(b, r1.roomId, t0));  // already waits in another
  EXPECT_EQ(rooms.roomCount(), 2u);
  (void)r2;
}

TEST(RoomRegistry, LeavingEndsTheRoomAndNamesTheOtherEnd) {
  auto rooms = registry();
  auto creator = std::make_shared<FakeEnd>();
  auto joiner = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto waiting = rooms.create(creator, false, t0);
  EXPECT_EQ(rooms.leave(creator.get()), nullptr);  // nobody to tell
  EXPECT_EQ(rooms.roomCount(), 0u);
  EXPECT_FALSE(rooms.join(joiner, waiting.roomId, t0));

  const auto room = rooms.create(creator, false, t0);
  ASSERT_TRUE(rooms.join(joiner, room.roomId, t0));
  EXPECT_EQ(rooms.leave(joiner.get()), creator);
  EXPECT_EQ(rooms.leave(creator.get()), nullptr);  // already gone with the room
  EXPECT_EQ(rooms.roomCount(), 0u);
  EXPECT_FALSE(rooms.nextDeadline());
}

TEST(RoomRegistry, ACreatorThatIsGoneCannotBeJoined) {
  auto rooms = registry();
  auto creator = std::make_shared<FakeEnd>();
  const auto room = rooms.create(creator, false, Clock::now());
  creator.reset();  // destroyed without leaving
  EXPECT_FALSE(rooms.join(std::make_shared<FakeEnd>(), room.roomId, Clock::now()));
}

TEST(RoomRegistry, WaitingRoomsExpireAtTheirDeadlineAndNotBefore) {
  auto rooms = registry();
  auto creator = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto room = rooms.create(creator, false, t0);
  EXPECT_EQ(rooms.nextDeadline(), t0 + 10s);
  EXPECT_TRUE(rooms.expire(t0 + 9s).waitingCreators.empty());
  // Past the deadline a join fails even before the sweep has run.
  EXPECT_FALSE(rooms.join(std::make_shared<FakeEnd>(), room.roomId, t0 + 10s));
  const auto expired = rooms.expire(t0 + 10s);
  ASSERT_EQ(expired.waitingCreators.size(), 1u);
  EXPECT_EQ(expired.waitingCreators[0], creator);
  EXPECT_TRUE(expired.pairedEnds.empty());
  EXPECT_EQ(rooms.roomCount(), 0u);
  EXPECT_EQ(rooms.leave(creator.get()), nullptr);
}

// A room recorded elsewhere first (in Redis) starts its creator's wait when
// the creator is told of it; the wait it was made with no longer counts.
TEST(RoomRegistry, AWaitStartedAfreshRunsFromThenAndOnlyForAWaitingRoom) {
  auto rooms = registry();
  auto creator = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto room = rooms.create(creator, false, t0);
  ASSERT_TRUE(rooms.startWait(room.roomId, t0 + 2s));
  EXPECT_EQ(rooms.nextDeadline(), t0 + 12s);
  EXPECT_TRUE(rooms.expire(t0 + 10s).waitingCreators.empty());
  EXPECT_EQ(rooms.expire(t0 + 12s).waitingCreators.size(), 1u);

  // Not for a paired room, one that is gone, or an unknown one.
  auto joiner = std::make_shared<FakeEnd>();
  const auto paired = rooms.create(creator, false, t0);
  ASSERT_TRUE(rooms.join(joiner, paired.roomId, t0));
  EXPECT_FALSE(rooms.startWait(paired.roomId, t0 + 1s));
  EXPECT_EQ(rooms.nextDeadline(), t0 + 5s);  // still the paired limit
  rooms.leave(creator.get());
  EXPECT_FALSE(rooms.startWait(paired.roomId, t0 + 1s));
  EXPECT_FALSE(rooms.startWait("00000000-0000-4000-8000-000000000000", t0));
  EXPECT_EQ(rooms.roomCount(), 0u);
}

TEST(RoomRegistry, PairedRoomsEndAfterThePairedLimitFromPairing) {
  auto rooms = registry();
  auto creator = std::make_shared<FakeEnd>();
  auto joiner = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto room = rooms.create(creator, false, t0);
  ASSERT_TRUE(rooms.join(joiner, room.roomId, t0 + 8s));
  // The waiting deadline no longer applies once paired.
  EXPECT_TRUE(rooms.expire(t0 + 12s).pairedEnds.empty());
  const auto expired = rooms.expire(t0 + 13s);
  EXPECT_EQ(expired.pairedEnds.size(), 2u);
  EXPECT_TRUE(expired.waitingCreators.empty());
  EXPECT_EQ(rooms.peerOf(creator.get()), nullptr);
}

TEST(RoomRegistry, CapacityCountsOpenRoomsWaitingOrPaired) {
  auto rooms = registry(2);
  auto a = std::make_shared<FakeEnd>();
  auto b = std::make_shared<FakeEnd>();
  auto c = std::make_shared<FakeEnd>();
  auto j = std::make_shared<FakeEnd>();
  const auto t0 = Clock::now();
  const auto ra = rooms.create(a, false, t0);
  ASSERT_TRUE(rooms.join(j, ra.roomId, t0));
  EXPECT_EQ(rooms.create(b, false, t0).status, RoomRegistry::CreateResult::created);
  EXPECT_EQ(rooms.create(c, false, t0).status, RoomRegistry::CreateResult::busy);
  rooms.leave(a.get());
  EXPECT_EQ(rooms.create(c, false, t0).status, RoomRegistry::CreateResult::created);
}

TEST(RoomRegistry, AnIdAlreadyInUseIsNeverHandedOutTwice) {
  std::vector<std::string> ids{"id-1", "id-1", "id-1", "id-2"};
  std::size_t next = 0;
  RoomRegistry rooms(RoomRegistry::Limits{10, 10s, 5s}, [&] { return ids[std::min(next++, ids.size() - 1)]; });
  auto a = std::make_shared<FakeEnd>();
  auto b = std::make_shared<FakeEnd>();
  EXPECT_EQ(rooms.create(a, false, Clock::now()).roomId, "id-1");
  EXPECT_EQ(rooms.create(b, false, Clock::now()).roomId, "id-2");
}

// --- clients and limits -----------------------------------------------------

TEST(ClientNetworks, IPv4IsOneAddressIPv6IsItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"203.0.113.9", "203.0.113.9"},
           {"::ffff:203.0.113.9", "203.0.113.9"},
           {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
           {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
           {"::1", "::/64"},
       }) {
    EXPECT_EQ(networkKey(asio::ip::make_address(c.address)), c.key) << c.address;
  }
}

TEST(ClientNetworks, ForwardedForIsReadFromTheRightAndOnlyBehindTrustedProxies) {
  const auto a = [](const char* s) { return asio::ip::make_address(s); };
  const std::vector<asio::ip::address> proxies{a("10.0.0.1"), a("10.0.0.2")};
  struct Case {
    const char* peer;
    const char* header;
    const char* client;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"198.51.100.1", "203.0.113.9", "198.51.100.1"},  // not a proxy: header ignored
           {"10.0.0.1", "", "10.0.0.1"},                     // proxy without header
           {"10.0.0.1", "203.0.113.9", "203.0.113.9"},
           {"10.0.0.1", "1.2.3.4, 203.0.113.9", "203.0.113.9"},   // a client cannot forge the left part
           {"10.0.0.1", "203.0.113.9, 10.0.0.2", "203.0.113.9"},  // two proxies in a row
           {"10.0.0.1", "1.2.3.4,garbage", "10.0.0.1"},           // malformed: the proxy counts
           {"10.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
       }) {
    EXPECT_EQ(clientAddress(a(c.peer), c.header, proxies), a(c.client)) << c.peer << " / " << c.header;
  }
}

TEST(Limits, WindowLimiterAllowsLimitPerWindowPerKey) {
  WindowLimiter limiter(2, 10s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("a", t0 + 1s));
  EXPECT_FALSE(limiter.allow("a", t0 + 2s));
  EXPECT_TRUE(limiter.allow("b", t0 + 2s));
  EXPECT_FALSE(limiter.allow("a", t0 + 9s));
  EXPECT_TRUE(limiter.allow("a", t0 + 10s));  // a new window
  limiter.prune(t0 + 25s);
  EXPECT_EQ(limiter.keyCount(), 0u);
  WindowLimiter unlimited(0, 1s);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.allow("a", t0));
}

TEST(Limits, ConnectionsPerNetworkAreCappedAndGivenBack) {
  ConnectionCounter counter(2);
  const auto v6a = networkKey(asio::ip::make_address("2001:db8:1:2::1"));
  const auto v6b = networkKey(asio::ip::make_address("2001:db8:1:2:ffff::9"));  // same /64
  const auto v6c = networkKey(asio::ip::make_address("2001:db8:1:3::1"));       // another /64
  auto first = counter.acquire(v6a);
  auto second = counter.acquire(v6b);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(counter.acquire(v6a));
  EXPECT_TRUE(counter.acquire(v6c));  // released again at once
  EXPECT_EQ(counter.count(v6a), 2u);
  {
    auto moved = std::move(*first);  // a moved slot is released once, by its new holder
    first.reset();
    EXPECT_EQ(counter.count(v6a), 2u);
  }
  EXPECT_EQ(counter.count(v6a), 1u);
  auto again = counter.acquire(v6a);
  EXPECT_TRUE(again);
  second.reset();
  again.reset();
  EXPECT_EQ(counter.keyCount(), 0u);

  ConnectionCounter unlimited(0);
  std::vector<ConnectionCounter::Slot> held;
  for (int i = 0; i < 1000; ++i) held.push_back(*unlimited.acquire("10.0.0.1"));
  EXPECT_EQ(unlimited.count("10.0.0.1"), 1000u);
}

TEST(Limits, AReadBufferGrownByALargeFrameIsGivenBack) {
  boost::beast::flat_buffer buffer;
  for (const std::size_t frame : {std::size_t{200}, std::size_t{64 * 1024}, std::size_t{5000}}) {
    auto space = buffer.prepare(frame);
    std::memset(space.data(), 'x', frame);
    buffer.commit(frame);
    releaseFrame(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_LE(buffer.capacity(), kKeptReadBuffer) << frame;
  }
}

TEST(Limits, TokenBucketAllowsABurstThenTheRate) {
  const auto t0 = std::chrono::steady_clock::now();
  TokenBucket bucket(10, 3, t0);
  EXPECT_TRUE(bucket.take(t0));
  EXPECT_TRUE(bucket.take(t0));
  EXPECT_TRUE(bucket.take(t0));
  EXPECT_FALSE(bucket.take(t0));
  EXPECT_TRUE(bucket.take(t0 + 100ms));
  EXPECT_FALSE(bucket.take(t0 + 100ms));
  EXPECT_TRUE(bucket.take(t0 + 10s));
  EXPECT_TRUE(bucket.take(t0 + 10s));
  EXPECT_TRUE(bucket.take(t0 + 10s));
  EXPECT_FALSE(bucket.take(t0 + 10s));  // refills only up to the burst
}

// --- paths ----------------------------------------------------------------

TEST(ClientMessages, ASignalIsFoundWithItsOwnTextAndAnythingElseIsReadWhole) {
  using Kind = ClientMessage::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string_view type;
    std::string_view signal;
  };
  const std::string deep = R"({"type":"signal","signal":)" + std::string(20, '[') + std::string(20, ']') + "}";
  const std::string justDeepEnough =
      R"({"type":"signal","signal":{"a":)" + std::string(14, '[') + std::string(14, ']') + "}}";
  for (const Case& c : std::vector<Case>{
           {R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0\r\n}"}}})", Kind::signal, "signal",
            R"({"sdp":{"type":"offer","sdp":"v=0\r\n}"}})"},
           {" { \"signal\" : { \"candidate\" : [1, {\"x\":\"]\"}] } , \"type\" : \"signal\" , \"n\":1 } ", Kind::signal,
            "signal", "{ \"candidate\" : [1, {\"x\":\"]\"}] }"},
           {R"({"type":"signal","signal":{},"extra":[{"type":"create"}]})", Kind::signal, "signal", "{}"},
           {justDeepEnough, Kind::signal, "signal",
            std::string_view(justDeepEnough).substr(26, justDeepEnough.size() - 27)},
           {R"({"type":"signal","signal":null})", Kind::ignored, "", ""},
           {R"({"type":"signal","signal":"{}"})", Kind::ignored, "", ""},
           {R"({"type":"signal","signal":[]})", Kind::ignored, "", ""},
           {R"({"type":"signal"})", Kind::ignored, "", ""},
           {R"({"type":"signal","signal":{"a":1}})"
            "x",
            Kind::ignored, "", ""},                                                       // trailing text
           {R"({"type":"signal","signal":{"a":01}})", Kind::ignored, "", ""},             // not JSON
           {"{\"type\":\"signal\",\"signal\":{\"a\":\"\xff\"}}", Kind::ignored, "", ""},  // not UTF-8
           {deep, Kind::ignored, "", ""},
           {R"({"signal":{}})", Kind::ignored, "", ""},
           {R"({"type":7,"signal":{}})", Kind::ignored, "", ""},
           {R"(["signal",{"type":"signal"}])", Kind::ignored, "", ""},
           {R"("signal")", Kind::ignored, "", ""},
           {"", Kind::ignored, "", ""},
           {R"({"type":"create","relay":true})", Kind::other, "create", ""},
           {R"({"relay":false,"roomId":"r","type":"join"})", Kind::other, "join", ""},
           {R"({"type":"sig\u006eal","signal":{}})", Kind::unclear, "", ""},
           {R"({"typ\u0065":"signal","signal":{}})", Kind::unclear, "", ""},
           {R"({"type":"signal","signal":{},"signal":{"a":1}})", Kind::unclear, "", ""},
           {R"({"type":"create","type":"signal","signal":{}})", Kind::unclear, "", ""},
       }) {
    const auto m = readClientMessage(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    if (m.kind == c.kind && c.kind != Kind::ignored && c.kind != Kind::unclear) {
      EXPECT_EQ(m.type, c.type) << c.text;
      EXPECT_EQ(m.signal, c.signal) << c.text;
    }
  }
}

TEST(ClientMessages, TheForwardedSignalIsTheSameValueAsTheOneSent) {
  for (const std::string signal : {R"({"sdp":{"type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}})",
                                   R"({ "candidate" : { "candidate":"", "sdpMLineIndex" : 0.5e1, "n":"é\u00e9" } })"}) {
    const std::string sent = R"({"type":"signal","signal":)" + signal + "}";
    const auto m = readClientMessage(sent);
    ASSERT_EQ(m.kind, ClientMessage::Kind::signal);
    const auto forwarded = nlohmann::ordered_json::parse(*signalFrame(m.signal));
    EXPECT_EQ(forwarded, nlohmann::ordered_json::parse(sent));
    EXPECT_EQ(forwarded.begin().key(), "type");
  }
}

// A socket with one deadline, counting the ticks it was shown.
struct DeadlineProbe : SocketDeadlines::Watched {
  SocketDeadlines::Clock::time_point due;
  std::vector<SocketDeadlines::Clock::time_point> seen;
  std::optional<SocketDeadlines::Clock::time_point> metAt;
  bool onTick(SocketDeadlines::Clock::time_point now) override {
    seen.push_back(now);
    if (now >= due && !metAt) metAt = now;
    return !metAt;
  }
};

// The service's own JSON check must judge every text as the library would:
// a message it lets through goes on to the other end unread.
TEST(ClientMessages, TheJsonCheckAgreesWithTheLibraryOnEveryText) {
  const std::vector<std::string> cases{
      "",
      " ",
      "{}",
      "[]",
      "{} ",
      " {}\n",
      "{}}",
      "{",
      "}",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "true",
      "tru",
      "truex",
      "null",
      "nul",
      "false",
      "[true,false,null]",
      "0",
      "-0",
      "01",
      "-",
      "-a",
      "1.",
      "1.5",
      ".5",
      "1e5",
      "1E+5",
      "1e-5",
      "1e",
      "1e+",
      "2.5e308",
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678",
      "12345678901234567890",
      "99999999999999999999999999",
      std::string(320, '9'),
      "[1 2]",
      "\"a\"",
      "\"a",
      "\"\\\"\"",
      "\"\\/\"",
      "\"\\x\"",
      "\"\\u0041\"",
      "\"\\u00g1\"",
      "\"\\u004\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ude00\"",
      std::string("\"a\0b\"", 5),
      "\"\x01\"",
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xc0\x80\"",
      "\"\xc1\xbf\"",
      "\"\xe0\x80\x80\"",
      "\"\xe0\xa0\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xef\xbf\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf0\x90\x80\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\"\x80\"",
      "\xef\xbb\xbf{}",
      "\xef\xbb{}",
      " \xef\xbb\xbf{}",
      "{\"type\":\"signal\",\"signal\":{\"candidate\":{\"candidate\":\"c\",\"sdpMid\":null,\"sdpMLineIndex\":0}}}",
      "{\"a\":[{\"b\":[1,2,{\"c\":\"d\"}]}]}",
      "\t{\r\"a\"\n:\n1\t}\r",
      "{\"a\":1}\u0000",
      std::string("{}\0", 3),
      "[\"\\u0000\"]",
      "{\"\":\"\"}",
      "[[[[[[[[[[1]]]]]]]]]]"};
  for (const auto& c : cases) EXPECT_EQ(isJson(c), Json::accept(c)) << '"' << c << '"';

  // And on many texts a byte or two away from real messages.
  const std::vector<std::string> seeds{
      R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}}})",
      R"({"type":"signal","signal":{"candidate":{"candidate":"candidate:1 1 udp 2 127.0.0.1 5 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"}}})",
      R"({"type":"join","roomId":"0f8fad5b-d9cb-469f-a165-70867728950e","relay":false})",
      "{\"type\":\"signal\",\"signal\":{\"x\":[1.5e3,-0.25,true,null,"
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\ud83d\\ude00\"]}}"};
  const std::string alphabet = std::string("{}[]\":,\\/ueE+-.0123456789tfn \t\r\n") +
                               std::string("\x00\x1f\x7f\x80\xbf\xc3\xe0\xed\xf0\xf4\xff", 11);
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int checked = 0;
  for (const auto& seed : seeds) {
    for (int i = 0; i < 4000; ++i) {
      std::string t = seed;
      const int edits = 1 + static_cast<int>(next() % 2);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = next() % t.size();
        switch (next() % 3) {
          case 0:
            t[at] = alphabet[next() % alphabet.size()];
            break;
          case 1:
            t.erase(at, 1);
            break;
          default:
            t.insert(at, 1, alphabet[next() % alphabet.size()]);
        }
        if (t.empty()) t = "{";
      }
      ASSERT_EQ(isJson(t), Json::accept(t)) << '"' << t << '"';
      ++checked;
    }
  }
  EXPECT_EQ(checked, 16000);
}

TEST(SocketDeadlines, ADeadlineIsMetNeverEarlyAtMostATickLateAndThenLetGo) {
  asio::io_context ioc(1);
  auto& keeper = asio::use_service<SocketDeadlines>(ioc);
  const auto start = SocketDeadlines::Clock::now();
  auto soon = std::make_shared<DeadlineProbe>();
  soon->due = start + 600ms;
  auto gone = std::make_shared<DeadlineProbe>();
  gone->due = start + 10min;
  keeper.watch(soon);
  keeper.watch(gone);
  std::weak_ptr<DeadlineProbe> goneWeak = gone;
  gone.reset();  // the socket went before its deadline: nothing holds it
  ioc.run_for(2s);
  ASSERT_TRUE(soon->metAt);
  EXPECT_GE(*soon->metAt, soon->due);
  EXPECT_LE(*soon->metAt - soon->due, SocketDeadlines::kTick + 150ms);
  const auto ticks = soon->seen.size();
  EXPECT_TRUE(goneWeak.expired());
  // Met and let go: later ticks no longer show it, and with nothing left to
  // watch the keeper's timer stops, so the loop runs out of work.
  ioc.restart();
  ioc.run_for(1s);
  EXPECT_EQ(soon->seen.size(), ticks);
  EXPECT_TRUE(ioc.stopped());
}

TEST(RequestPaths, DecodeAndRefuseAnythingThatCouldLeaveTheFolder) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/js/main.js?x=1#y", "js/main.js"},
      {"/js//main.js", "js/main.js"},
      {"/a%20b.txt", "a b.txt"},
      {"/docs/", "docs/"},
      {"/.well-known/assetlinks.json", ".well-known/assetlinks.json"},
      {"/..", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/js/../../x", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E%2e%2fx", std::nullopt},
      {"/./x", std::nullopt},
      {"/.git/config", std::nullopt},
      {"/a\\..\\b", std::nullopt},
      {"/a%5c..", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%0ab", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"relative", std::nullopt},
      {"", std::nullopt},
      {"http://host/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeRequestPath(c.target), c.path) << c.target;
}

TEST(RequestPaths, FilesAreFoundOnlyInsideTheirFolderEvenThroughLinks) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / ("quillo-inside-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root/sub");
  fs::create_directories(base / "rootx");
  std::ofstream(base / "root/sub/a.txt") << "a";
  std::ofstream(base / "rootx/b.txt") << "b";
  std::ofstream(base / "outside.txt") << "o";
  fs::create_symlink(base / "outside.txt", base / "root/out.txt");
  fs::create_symlink(base / "rootx", base / "root/sibling");
  fs::create_symlink(base / "root/sub/a.txt", base / "root/in.txt");

  EXPECT_TRUE(fileInside(base / "root", "sub/a.txt"));
  EXPECT_TRUE(fileInside(base / "root", "in.txt"));  // a link that stays inside
  EXPECT_FALSE(fileInside(base / "root", "out.txt"));
  EXPECT_FALSE(fileInside(base / "root", "sibling/b.txt"));  // "rootx" only shares a prefix
  EXPECT_FALSE(fileInside(base / "root", "sub"));            // a folder
  EXPECT_FALSE(fileInside(base / "root", "missing"));
  fs::remove_all(base);
}

TEST(SecurityPolicy, KeepsScriptsAndStylesToTheSiteAndAllowsItsSocket) {
  const std::string p = sitePolicy("wss://quillo.example");
  EXPECT_NE(p.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(p.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(p.find("style-src 'self';"), std::string::npos);
  EXPECT_NE(p.find("connect-src 'self' wss://quillo.example blob:;"), std::string::npos);
  EXPECT_NE(p.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(p.find("unsafe"), std::string::npos);
}

// --- options ----------------------------------------------------------------

TEST(Options, ListenTakesIPv4AndBracketedIPv6) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned short port;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:3000", true, "127.0.0.1", 3000},
           {"0.0.0.0:80", true, "0.0.0.0", 80},
           {"[::1]:8443", true, "::1", 8443},
           {"localhost:0", true, "127.0.0.1", 0},
           {"4000", true, "127.0.0.1", 4000},
           {"::1:3000", false, "", 0},
           {"127.0.0.1:70000", false, "", 0},
           {"127.0.0.1:", false, "", 0},
           {"example.com:80", false, "", 0},
           {"[::1]3000", false, "", 0},
       }) {
    std::string host;
    unsigned short port = 1;
    EXPECT_EQ(parseListen(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

ParseResult parse(std::vector<const char*> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), "quillo-server");
  return parseOptions(static_cast<int>(args.size()), args.data(), env);
}

TEST(Options, FlagsWinOverTheEnvironment) {
  auto r = parse({"--room-ttl", "30", "--stun", "stun:a,stun:b"},
                 {"QUILLO_ROOM_TTL=99", "QUILLO_MAX_ROOMS=7", "QUILLO_LISTEN=[::1]:4000", "UNRELATED=1"});
  ASSERT_TRUE(r.options) << r.message;
  EXPECT_EQ(r.options->roomWait, 30s);
  EXPECT_EQ(r.options->maxRooms, 7u);
  EXPECT_EQ(r.options->listenHost, "::1");
  EXPECT_EQ(r.options->listenPort, 4000);
  EXPECT_EQ(r.options->ice.stunUrls, (std::vector<std::string>{"stun:a", "stun:b"}));
  EXPECT_EQ(r.options->allowedOrigins, (std::vector<std::string>{"quillo-app://localhost"}));
}

TEST(Options, TheTurnSecretComesFromTheEnvironmentOrAFileNeverAFlag) {
  EXPECT_FALSE(parse({"--turn", "turn:t", "--turn-secret", "x"}).options);
  EXPECT_FALSE(parse({"--turn", "turn:t"}).options);  // relay without a secret
  auto fromEnv = parse({"--turn", "turn:t"}, {"QUILLO_TURN_SECRET=abc"});
  ASSERT_TRUE(fromEnv.options) << fromEnv.message;
  EXPECT_EQ(fromEnv.options->ice.turnSecret, "abc");
  EXPECT_TRUE(fromEnv.options->ice.relayAvailable());

  const auto file = std::filesystem::path(::testing::TempDir()) / "quillo-secret-unit";
  std::ofstream(file) << "from-file\n";
  auto fromFile = parse({"--turn", "turn:t", "--turn-secret-file", file.c_str()});
  ASSERT_TRUE(fromFile.options) << fromFile.message;
  EXPECT_EQ(fromFile.options->ice.turnSecret, "from-file");
  EXPECT_EQ(fromFile.message.find("from-file"), std::string::npos);
  std::filesystem::remove(file);
}

TEST(Options, HelpListsTheOptionsAndBadValuesAreRefused) {
  auto help = parse({"--help"});
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exitCode, 0);
  for (const char* name : {"--listen", "--web-root", "--downloads", "--stun", "--turn", "--turn-secret-file",
                           "--allowed-origins", "--room-ttl", "--rate-limit", "--max-rooms", "--max-sockets"}) {
    EXPECT_NE(help.message.find(name), std::string::npos) << name;
  }
  for (auto args : std::vector<std::vector<const char*>>{{"--room-ttl", "0"},
                                                         {"--room-ttl", "abc"},
                                                         {"--listen", "nowhere"},
                                                         {"--public-origin", "ftp://x"},
                                                         {"--trusted-proxies", "not-an-address"},
                                                         {"--no-such-option"}}) {
    auto r = parse(args);
    EXPECT_FALSE(r.options) << args[0];
    EXPECT_EQ(r.exitCode, 2) << args[0];
  }
}

}  // namespace
}  // namespace quillo::server

namespace quillo::server {
namespace {

TEST(Options, RedisUrlsAreReadAndPasswordsRefused) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    int db;
    const char* path;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"redis://127.0.0.1:6379", true, "127.0.0.1", 6379, 0, ""},
           {"redis://localhost", true, "127.0.0.1", 6379, 0, ""},
           {"redis://10.0.0.5:7000/3", true, "10.0.0.5", 7000, 3, ""},
           {"redis://[::1]:6380", true, "::1", 6380, 0, ""},
           {"unix:/run/redis/redis-server.sock", true, "", 6379, 0, "/run/redis/redis-server.sock"},
           {"redis://user:secret@10.0.0.5:6379", false, "", 0, 0, ""},
           {"redis://10.0.0.5:99999", false, "", 0, 0, ""},
           {"redis://10.0.0.5:port", false, "", 0, 0, ""},
           {"redis://10.0.0.5/x", false, "", 0, 0, ""},
           {"http://10.0.0.5:6379", false, "", 0, 0, ""},
           {"unix:relative.sock", false, "", 0, 0, ""},
           {"redis://", false, "", 0, 0, ""},
       }) {
    RedisAddress a;
    ASSERT_EQ(parseRedisUrl(c.url, a), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.unixPath, c.path) << c.url;
    if (a.unixPath.empty()) {
      EXPECT_EQ(a.port, c.port) << c.url;
    }
    EXPECT_EQ(a.database, c.db) << c.url;
  }
  const char* argv[] = {"quillo-server", "--redis", "redis://user:pw@h:1"};
  EXPECT_EQ(parseOptions(3, argv, {}).exitCode, 2);
  const char* fromEnv[] = {"quillo-server"};
  auto parsed = parseOptions(1, fromEnv, {"QUILLO_REDIS=redis://127.0.0.1:6390/2"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->redis, "redis://127.0.0.1:6390/2");
}

// Frames queued while a write of many frames is on its way (enough that the
// queue must grow) arrive whole and in order: the write under way must not
// read frame headers that the growing queue moved.
TEST(OutgoingStreams, FramesQueuedDuringAWriteArriveWholeAndInOrder) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket reader(ioc);
  reader.open(asio::ip::tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(acceptor.local_endpoint());
  ClientSocket socket(ioc.get_executor());
  acceptor.accept(socket);
  socket.set_option(asio::socket_base::send_buffer_size(4096));
  OutgoingStream stream(std::move(socket));

  std::vector<std::string> sent;
  const auto send = [&](std::size_t size) {
    std::string text = std::to_string(sent.size()) + ":";
    text.resize(size, static_cast<char>('a' + sent.size() % 26));
    sent.push_back(text);
    stream.sendText(std::make_shared<const std::string>(std::move(text)));
  };
  // One frame goes at once; the next 32 (each with a header of its own) make
  // the second write, which the reader's full buffers keep on its way.
  for (int i = 0; i < 33; ++i) send(i % 2 ? 300 : 3000);
  for (int i = 0; i < 20; ++i) ioc.poll();
  // Many more, queued behind it while it waits.
  for (int i = 0; i < 400; ++i) send(i % 3 ? 40 : 200);

  std::string got;
  std::array<char, 8192> chunk{};
  std::function<void()> readMore = [&] {
    reader.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      got.append(chunk.data(), n);
      if (!ec) readMore();
    });
  };
  readMore();
  std::size_t expected = 0;
  for (const auto& text : sent) expected += text.size() + (text.size() < 126 ? 2 : 4);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < expected && std::chrono::steady_clock::now() < deadline) ioc.run_for(50ms);
  ASSERT_EQ(got.size(), expected);

  std::size_t at = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(got[at]), 0x81) << "frame " << i;
    std::size_t length = static_cast<unsigned char>(got[at + 1]);
    at += 2;
    if (length == 126) {
      length =
          static_cast<std::size_t>(static_cast<unsigned char>(got[at])) << 8 | static_cast<unsigned char>(got[at + 1]);
      at += 2;
    }
    ASSERT_EQ(got.substr(at, length), sent[i]) << "frame " << i;
    at += length;
  }
}

}  // namespace
}  // namespace quillo::server
