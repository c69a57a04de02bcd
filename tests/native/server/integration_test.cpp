// The real quillo-server over real sockets: every message and refusal of the
// rendezvous protocol, its limits, and its web site.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "credentials.h"
#include "test_support.h"

namespace quillo::test {
namespace {

// Matches a lower-case version-4 UUID: 8-4-4-4-12 hex digits, a literal 4 opening the third group
// and 8, 9, a or b opening the fourth. The anchors make any upper-case digit or extra character
// fail, so "0B7C…" or a path never matches.
const std::regex kRoomId("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The relay flag is always sent explicitly; the malformed-frame test shows that a create without
// it gets no answer.
Json create(bool relay = false) { return Json{{"type", "create"}, {"relay", relay}}; }
Json join(const std::string& id, bool relay = false) {
  return Json{{"type", "join"}, {"roomId", id}, {"relay", relay}};
}
// Wraps any JSON value as the payload of a signal message; the tests below expect the other end to
// receive it unchanged.
Json signal(const Json& s) { return Json{{"type", "signal"}, {"signal", s}}; }

// A creator and a joiner paired in one room.
struct Pair {
  std::unique_ptr<WsClient> creator;
  std::unique_ptr<WsClient> joiner;
  std::string roomId;
};

// Throws instead of using ASSERT_*, because gtest's fatal assertions only return from void
// functions. gtest reports the exception as a failure of the test that called this.
Pair pairUp(unsigned short port) {
  Pair p;
  p.creator = WsClient::connect(port);
  p.joiner = WsClient::connect(port);
  if (!p.creator || !p.joiner) throw std::runtime_error("cannot connect");
  p.creator->send(create());
  auto created = p.creator->receive();
  if (!created || (*created)["type"] != "created") throw std::runtime_error("no created");
  p.roomId = (*created)["roomId"];
  p.joiner->send(join(p.roomId));
  auto joined = p.joiner->receive();
  auto peerJoined = p.creator->receive();
  if (!joined || (*joined)["type"] != "joined" || !peerJoined || (*peerJoined)["type"] != "peer-joined") {
    // A wrong reply, or none at all, at any of the three steps ends up here. A Pair is returned
    // only when both ends are in the room.
    throw std::runtime_error("not paired");
  }
  return p;
}

// One server process for the whole suite, started once in SetUpTestSuite. Its rooms and sockets
// therefore carry over between these tests. The message burst and rate are high enough for the
// 300-signal bursts below, and a rate limit of 0 keeps the many creates from one loopback address
// from being refused.
class Rendezvous : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(
        {"--stun", "stun:127.0.0.1:3478", "--message-burst", "2000", "--message-rate", "1000", "--rate-limit", "0"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Static, so the TEST_F bodies and the helpers reach the suite's single server without an
  // instance.
  static unsigned short port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* Rendezvous::server_ = nullptr;

// Two creates on two sockets, one asking for the relay. Both ids must match the pattern and
// differ, and both answers carry only the configured STUN server.
TEST_F(Rendezvous, CreateAnswersAFreshLowerCaseVersion4RoomIdAndTheStunServers) {
  auto a = WsClient::connect(port());
  auto b = WsClient::connect(port());
  ASSERT_TRUE(a && b);
  a->send(create());
  b->send(create(true));
  auto ca = a->receive();
  auto cb = b->receive();
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ((*ca)["type"], "created");
  const std::string ida = (*ca)["roomId"];
  const std::string idb = (*cb)["roomId"];
  EXPECT_TRUE(std::regex_match(ida, kRoomId)) << ida;
  EXPECT_TRUE(std::regex_match(idb, kRoomId)) << idb;
  EXPECT_NE(ida, idb);
  // An array of one entry whose "urls" holds exactly the --stun value given at start.
  const Json expected = Json::array({Json{{"urls", {"stun:127.0.0.1:3478"}}}});
  EXPECT_EQ((*ca)["iceServers"], expected);
  // No relay is configured here: asking for it changes nothing.
  EXPECT_EQ((*cb)["iceServers"], expected);
}

// After pairing, a third join of the same id is refused and its socket closed, and neither paired
// end hears of it.
TEST_F(Rendezvous, JoinPairsTheRoomOnceAndTellsBothEnds) {
  auto creator = WsClient::connect(port());
  auto joiner = WsClient::connect(port());
  auto late = WsClient::connect(port());
  ASSERT_TRUE(creator && joiner && late);
  creator->send(create());
  const std::string id = (*creator->receive())["roomId"];

  joiner->send(join(id));
  auto joined = joiner->receive();
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["type"], "joined");
  EXPECT_TRUE((*joined)["iceServers"].is_array());
  auto peerJoined = creator->receive();
  ASSERT_TRUE(peerJoined);
  EXPECT_EQ((*peerJoined)["type"], "peer-joined");
  EXPECT_TRUE((*peerJoined)["iceServers"].is_array());

  late->send(join(id));
  auto refused = late->receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Json{{"type", "error"}, {"code", "unavailable"}}));
  EXPECT_TRUE(late->waitClosed());
  // The pair is untouched by the refused join.
  EXPECT_FALSE(creator->receive(200ms));
  EXPECT_FALSE(joiner->receive(0ms));
}

// The creator is dropped and given 100ms so the server has noticed before the "creator left" case
// is tried.
TEST_F(Rendezvous, JoinIsRefusedForRoomsThatCannotBeJoined) {
  // A room whose creator has left.
  auto gone = WsClient::connect(port());
  gone->send(create());
  const std::string leftId = (*gone->receive())["roomId"];
  gone.reset();
  std::this_thread::sleep_for(100ms);

  // Each case gets its own connection, because a refused join closes the socket, as the previous
  // test shows. The upper-case case is an otherwise valid id, so ids are matched case by case and
  // not folded to lower case.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown room", "0b7c4f1e-2a3d-4c5e-8f60-718293a4b5c6"},
      {"upper-case id", "0B7C4F1E-2A3D-4C5E-8F60-718293A4B5C6"},
      {"not an id", "../../etc/passwd"},
      {"empty", ""},
      {"creator left", leftId},
  };
  for (const auto& [what, id] : cases) {
    auto joiner = WsClient::connect(port());
    ASSERT_TRUE(joiner);
    joiner->send(join(id));
    auto answer = joiner->receive();
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(*answer, (Json{{"type", "error"}, {"code", "unavailable"}})) << what;
  }
}

// A creator joining its own room, or creating a second one, gets no answer at all: nothing arrives
// within 300ms. The room keeps waiting for a different socket.
TEST_F(Rendezvous, AnEndCannotJoinItsOwnRoomOrCreateTwice) {
  auto creator = WsClient::connect(port());
  creator->send(create());
  const std::string id = (*creator->receive())["roomId"];
  creator->send(join(id));
  creator->send(create());
  EXPECT_FALSE(creator->receive(300ms));
  // The room still waits for a real joiner.
  auto joiner = WsClient::connect(port());
  joiner->send(join(id));
  EXPECT_EQ((*joiner->receive())["type"], "joined");
  EXPECT_EQ((*creator->receive())["type"], "peer-joined");
}

// Interleaves 300 candidates one way with 300 answers the other way. The null usernameFragment,
// the numeric sdpMLineIndex and the CR/LF in the sdp must all come through as sent.
TEST_F(Rendezvous, SignalsReachOnlyTheOtherEndUnchangedAndInOrder) {
  Pair room = pairUp(port());
  Pair other = pairUp(port());
  const int count = 300;
  for (int i = 0; i < count; ++i) {
    room.creator->send(signal(Json{{"candidate",
                                    {{"candidate", "candidate:" + std::to_string(i) + " 1 udp 2122 127.0.0.1 " +
                                                       std::to_string(40000 + i) + " typ host"},
                                     {"sdpMid", "0"},
                                     {"sdpMLineIndex", 0},
                                     {"usernameFragment", nullptr}}}}));
    room.joiner->send(signal(Json{{"sdp", {{"type", "answer"}, {"sdp", "v=0\r\no=- " + std::to_string(i) + "\r\n"}}}}));
  }
  for (int i = 0; i < count; ++i) {
    auto toJoiner = room.joiner->receive();
    ASSERT_TRUE(toJoiner) << i;
    EXPECT_EQ((*toJoiner)["type"], "signal");
    EXPECT_EQ((*toJoiner)["signal"]["candidate"]["candidate"],
              "candidate:" + std::to_string(i) + " 1 udp 2122 127.0.0.1 " + std::to_string(40000 + i) + " typ host");
    EXPECT_EQ((*toJoiner)["signal"]["candidate"]["sdpMLineIndex"], 0);
    EXPECT_TRUE((*toJoiner)["signal"]["candidate"]["usernameFragment"].is_null());
    auto toCreator = room.creator->receive();
    ASSERT_TRUE(toCreator) << i;
    EXPECT_EQ((*toCreator),
              signal(Json{{"sdp", {{"type", "answer"}, {"sdp", "v=0\r\no=- " + std::to_string(i) + "\r\n"}}}}));
  }
  // The second pair on the same server hears nothing, so signals go only to their own room.
  EXPECT_FALSE(other.creator->receive(200ms));
  EXPECT_FALSE(other.joiner->receive(0ms));
}

// Frames queued behind one another go out in one write, each with its own
// header: a length on one byte, on two after 126, on eight past 65535.
TEST_F(Rendezvous, FramesOfEveryHeaderSizeArriveWholeWhenSentBackToBack) {
  Pair room = pairUp(port());
  // Builds signal text of exactly n bytes. It measures the message with an empty sdp (its wrapper)
  // and fills the sdp with n minus that many 's' characters, which need no escaping. Each n must
  // be at least the wrapper's size.
  const auto frameOfLength = [](std::size_t n) {
    const std::size_t wrapper = signal(Json{{"sdp", ""}}).dump().size();
    return signal(Json{{"sdp", std::string(n - wrapper, 's')}}).dump();
  };
  // The lengths step across both header boundaries in both directions: 125/126/127 around the
  // one-byte length and 65535/65536 around the two-byte one. Small frames come after the large
  // ones too.
  const std::vector<std::size_t> lengths{40, 125, 126, 127, 300, 65535, 65536, 125, 65535, 126, 40};
  std::vector<std::string> sent;
  for (const std::size_t n : lengths) {
    sent.push_back(frameOfLength(n));
    ASSERT_EQ(sent.back().size(), n);
  }
  // Three rounds on the same pair, so later frames follow the large ones over a connection that
  // has already carried them.
  for (int round = 0; round < 3; ++round) {
    for (const auto& text : sent) room.creator->send(text);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // receiveText gives the raw text, so the length check is exact and not affected by
      // re-serialising.
      auto got = room.joiner->receiveText();
      ASSERT_TRUE(got) << round << " " << i;
      EXPECT_EQ(got->size(), lengths[i]) << round << " " << i;
      EXPECT_EQ(Json::parse(*got), Json::parse(sent[i])) << round << " " << i;
    }
  }
  // And the socket goes on as usual afterwards, closing with its last frame.
  room.creator->close();
  auto left = room.joiner->receive();
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["type"], "peer-left");
  EXPECT_TRUE(room.joiner->waitClosed());
  // 1000 is the WebSocket normal-closure code.
  EXPECT_EQ(room.joiner->closeCode(), 1000u);
}

// A signal sent while the room still waits is not kept for the later joiner: only "after" arrives.
TEST_F(Rendezvous, SignalsBeforePairingOrNotObjectsGoNowhere) {
  auto creator = WsClient::connect(port());
  creator->send(create());
  const std::string id = (*creator->receive())["roomId"];
  creator->send(signal(Json{{"sdp", {{"type", "offer"}, {"sdp", "early"}}}}));
  // roundTrip makes sure the server has handled the early signal before the joiner exists, so it
  // cannot slip through after pairing.
  ASSERT_TRUE(creator->roundTrip());  // the early signal is handled before anyone joins
  auto joiner = WsClient::connect(port());
  joiner->send(join(id));
  EXPECT_EQ((*joiner->receive())["type"], "joined");
  EXPECT_EQ((*creator->receive())["type"], "peer-joined");
  // null, a string, a number and an array as the signal, plus one message with no signal at all,
  // are all dropped without closing the creator's socket.
  for (const Json& bad : {Json(nullptr), Json("text"), Json(5), Json::array({1})}) {
    creator->send(Json{{"type", "signal"}, {"signal", bad}});
  }
  creator->send(Json{{"type", "signal"}});
  creator->send(signal(Json{{"sdp", {{"type", "offer"}, {"sdp", "after"}}}}));
  auto got = joiner->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["signal"]["sdp"]["sdp"], "after");
  EXPECT_FALSE(joiner->receive(200ms));
}

// Each block makes its own pair, so both directions of leaving are checked independently.
TEST_F(Rendezvous, PeerLeftReachesTheOtherEndWhicheverLeaves) {
  {
    Pair p = pairUp(port());
    p.creator->close();
    auto left = p.joiner->receive();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (Json{{"type", "peer-left"}}));
    EXPECT_TRUE(p.joiner->waitClosed());
  }
  {
    Pair p = pairUp(port());
    p.joiner.reset();  // a dropped connection, no close handshake
    auto left = p.creator->receive();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (Json{{"type", "peer-left"}}));
    // The room is gone: nobody can join it again.
    auto again = WsClient::connect(port());
    again->send(join(p.roomId));
    EXPECT_EQ((*again->receive())["code"], "unavailable");
  }
}

// The list covers broken JSON, non-object tops, an array holding a valid message, missing or
// mistyped fields, unknown and wrongly cased types, and create with a relay that is missing or not
// a boolean. None is answered, and the same socket can still create a room at the end.
TEST_F(Rendezvous, MalformedFramesAreIgnoredAndTheSocketKeepsWorking) {
  auto c = WsClient::connect(port());
  const std::vector<std::string> garbage = {
      "not json",
      "{",
      "null",
      "42",
      "\"create\"",
      "[]",
      R"([{"type":"create","relay":false}])",
      "{}",
      R"({"type":5})",
      R"({"type":"nonsense"})",
      R"({"type":"create"})",
      R"({"type":"create","relay":"yes"})",
      R"({"type":"create","relay":1})",
      R"({"type":"join","roomId":5,"relay":false})",
      R"({"type":"join","relay":false})",
      R"({"type":"CREATE","relay":false})",
  };
  for (const auto& g : garbage) c->send(g);
  EXPECT_FALSE(c->receive(300ms));
  // Deeply nested JSON is refused, whatever it holds.
  Pair p = pairUp(port());
  // Neither the 20000-deep nor the 20-deep nesting reaches the joiner. The first thing it receives
  // is the message sent after both.
  const int depth = 20000;
  p.creator->send(R"({"type":"signal","signal":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}");
  p.creator->send(R"({"type":"signal","signal":{"x":)" + std::string(20, '[') + std::string(20, ']') + "}}");
  p.creator->send(signal(Json{{"candidate", {{"candidate", "after"}}}}));
  auto next = p.joiner->receive();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["signal"]["candidate"]["candidate"], "after");
  c->send(create());
  auto created = c->receive();
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["type"], "created");
}

// Each offending socket is closed on its own, and a pair opened first keeps relaying.
TEST_F(Rendezvous, BinaryAndOversizedFramesCloseOnlyThatSocket) {
  Pair bystanders = pairUp(port());

  auto binary = WsClient::connect(port());
  binary->send(R"({"type":"create","relay":false})", true);
  EXPECT_TRUE(binary->waitClosed());
  // 1003 is the WebSocket code for unsupported data, here a binary frame.
  EXPECT_EQ(binary->closeCode(), 1003u);

  Pair big = pairUp(port());
  // A 200 KiB sdp is far above the frame limit the fuzz target also uses (64 KiB).
  big.creator->send(signal(Json{{"sdp", {{"type", "offer"}, {"sdp", std::string(200 * 1024, 'a')}}}}));
  EXPECT_TRUE(big.creator->waitClosed());
  // "Too big", unless the reset of the half-sent frame overtook the close frame.
  const unsigned code = big.creator->closeCode();
  EXPECT_TRUE(code == 1009u || code == 0u) << code;
  // Nothing of it reached the other end; it only learns the creator left.
  auto left = big.joiner->receive();
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["type"], "peer-left");

  // Other rooms carried on through all of it.
  bystanders.creator->send(
      signal(Json{{"candidate", {{"candidate", "c"}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}}}}));
  auto got = bystanders.joiner->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["signal"]["candidate"]["candidate"], "c");
}

// The two raw bytes inside the string are not valid UTF-8, and a text frame carrying them closes
// the socket.
TEST_F(Rendezvous, InvalidUtf8TextClosesTheSocket) {
  auto c = WsClient::connect(port());
  c->send(std::string("{\"type\":\"create\",\"relay\":false,\"x\":\"\xff\xfe\"}"));
  EXPECT_TRUE(c->waitClosed());
}

// --room-ttl is in seconds: a waiting room lives half a second here.
TEST(RendezvousLimits, AWaitingCreatorIsToldExpiredAndTheRoomIsGone) {
  ServerProcess server({"--room-ttl", "0.5"});
  auto creator = WsClient::connect(server.port());
  // The room's time cannot start before it is asked for, so "expired" must
  // not arrive sooner than the room's lifetime after this, however late the
  // service or this test gets to run.
  const auto asked = std::chrono::steady_clock::now();
  creator->send(create());
  auto created = creator->receive(10s);
  ASSERT_TRUE(created);
  ASSERT_EQ((*created)["type"], "created") << *created;
  const std::string id = (*created)["roomId"];
  auto expired = creator->receive(10s);
  const auto told = std::chrono::steady_clock::now();
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, (Json{{"type", "error"}, {"code", "expired"}}));
  // Only a lower bound is checked, since how late "expired" may come depends on scheduling.
  EXPECT_GE(told - asked, 500ms);
  EXPECT_TRUE(creator->waitClosed(10s));
  // The room is gone: the service holds none, and a join is refused.
  const Json health = Json::parse(httpRequest(server.port(), http::verb::get, "/healthz").body());
  EXPECT_EQ(health["rooms"], 0);
  EXPECT_EQ(health["waiting"], 0);
  auto joiner = WsClient::connect(server.port());
  joiner->send(join(id));
  auto refused = joiner->receive(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Json{{"type", "error"}, {"code", "unavailable"}}));
}

// --paired-ttl of half a second closes both ends with 1000 and sends no message before the close.
TEST(RendezvousLimits, APairedRoomIsClosedQuietlyAfterItsSetUpTime) {
  ServerProcess server({"--paired-ttl", "0.5"});
  Pair p = pairUp(server.port());
  EXPECT_TRUE(p.creator->waitClosed(3s));
  EXPECT_TRUE(p.joiner->waitClosed(3s));
  EXPECT_EQ(p.creator->closeCode(), 1000u);
  // Neither end was told anything: the chat no longer needs the service.
  EXPECT_FALSE(p.creator->receive(0ms));
  EXPECT_FALSE(p.joiner->receive(0ms));
}

TEST(RendezvousLimits, RoomsPerClientNetworkAreRateLimited) {
  ServerProcess server({"--rate-limit", "2", "--rate-window", "60", "--trusted-proxies", "127.0.0.2"});
  std::vector<std::unique_ptr<WsClient>> keep;
  // Returns the error code when refused, the reply type otherwise, and "nothing" when no reply
  // came. Clients are kept open so their rooms stay in place.
  auto createFrom = [&](const std::string& forwardedFor) {
    auto c = WsClient::connect(server.port(), "", nullptr, forwardedFor);
    c->send(create());
    auto answer = c->receive();
    keep.push_back(std::move(c));
    return answer ? (*answer)["type"] == "error" ? (*answer)["code"].get<std::string>()
                                                 : (*answer)["type"].get<std::string>()
                  : std::string("nothing");
  };
  EXPECT_EQ(createFrom(""), "created");
  EXPECT_EQ(createFrom(""), "created");
  EXPECT_EQ(createFrom(""), "rate-limited");
  // 127.0.0.1 is no trusted proxy: a forwarded-for header from it is not believed.
  EXPECT_EQ(createFrom("203.0.113.9"), "rate-limited");
}

TEST(RendezvousLimits, ForwardedForCountsOnlyBehindATrustedProxy) {
  ServerProcess server({"--rate-limit", "1", "--rate-window", "60", "--trusted-proxies", "127.0.0.1"});
  std::vector<std::unique_ptr<WsClient>> keep;
  auto createFrom = [&](const std::string& forwardedFor) {
    auto c = WsClient::connect(server.port(), "", nullptr, forwardedFor);
    c->send(create());
    auto answer = c->receive();
    keep.push_back(std::move(c));
    return answer ? (*answer)["type"] == "error" ? (*answer)["code"].get<std::string>()
                                                 : (*answer)["type"].get<std::string>()
                  : std::string("nothing");
  };
  EXPECT_EQ(createFrom("203.0.113.9"), "created");
  EXPECT_EQ(createFrom("203.0.113.9"), "rate-limited");
  EXPECT_EQ(createFrom("198.51.100.7"), "created");
  // One IPv6 /64 is one network.
  EXPECT_EQ(createFrom("2001:db8:1:2::1"), "created");
  EXPECT_EQ(createFrom("2001:db8:1:2:ffff::9"), "rate-limited");
  EXPECT_EQ(createFrom("2001:db8:1:3::1"), "created");
}

// One room and three sockets at most. After b is refused and closed, the 100ms wait lets its slot
// be freed. a, c and d then fill all three, and e, the fourth, is answered busy.
TEST(RendezvousLimits, CapacityAnswersBusy) {
  ServerProcess server({"--max-rooms", "1", "--max-sockets", "3"});
  auto a = WsClient::connect(server.port());
  a->send(create());
  auto created = a->receive();
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["type"], "created");
  auto b = WsClient::connect(server.port());
  b->send(create());
  EXPECT_EQ(*b->receive(), (Json{{"type", "error"}, {"code", "busy"}}));
  EXPECT_TRUE(b->waitClosed());
  std::this_thread::sleep_for(100ms);

  auto c = WsClient::connect(server.port());
  auto d = WsClient::connect(server.port());
  ASSERT_TRUE(c && d);
  auto e = WsClient::connect(server.port());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->receive(), (Json{{"type", "error"}, {"code", "busy"}}));
  EXPECT_TRUE(e->waitClosed());
  // Joining the open room still works: it makes no new room.
  c->send(join((*created)["roomId"]));
  EXPECT_EQ((*c->receive())["type"], "joined");
  EXPECT_EQ((*a->receive())["type"], "peer-joined");
}

// Five messages a second with a burst of ten. Forty sent at once exceed the burst, and the socket
// is closed with 1008, a policy violation, while the other pair on the server still relays.
TEST(RendezvousLimits, ASocketSendingTooFastIsClosed) {
  ServerProcess server({"--message-rate", "5", "--message-burst", "10"});
  Pair bystanders = pairUp(server.port());
  auto flood = WsClient::connect(server.port());
  for (int i = 0; i < 40; ++i) flood->send(R"({"type":"nonsense"})");
  EXPECT_TRUE(flood->waitClosed());
  EXPECT_EQ(flood->closeCode(), 1008u);
  bystanders.joiner->send(signal(Json{{"sdp", {{"type", "answer"}, {"sdp", "x"}}}}));
  EXPECT_EQ((*bystanders.creator->receive())["signal"]["sdp"]["sdp"], "x");
}

// The idle timeout is one second. The raw socket completes the upgrade by hand but never reads or
// answers pings, while the WsClient answers pings.
TEST(RendezvousLimits, SilentSocketsAreClosedWhileAnsweringOnesStay) {
  ServerProcess server({"--idle-timeout", "1"});
  // A client that answers pings (as browsers do) but sends nothing else.
  auto answering = WsClient::connect(server.port());
  ASSERT_TRUE(answering);
  // A client that completes the handshake and then never reads or answers.
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::write(silent, asio::buffer(upgrade));
  // 2.5 seconds is well past the timeout, so the silent socket should already be closed while the
  // answering one is still open.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(answering->waitClosed(0ms));
  // The silent one's connection is over: after the 101 and a ping or two,
  // the stream ends.
  pollfd p{silent.native_handle(), POLLIN, 0};
  std::string seen;
  char buf[512];
  bool ended = false;
  // Polls for at most 50 × 100ms. A read returning 0 (end of stream) or an error ends the loop;
  // anything else is collected.
  for (int i = 0; i < 50 && !ended; ++i) {
    if (poll(&p, 1, 100) <= 0) continue;
    const auto n = ::read(silent.native_handle(), buf, sizeof buf);
    if (n <= 0) {
      ended = true;
    } else {
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  // rfind with position 0 tests that the collected bytes start with the 101 status line.
  EXPECT_EQ(seen.rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_TRUE(ended);
  answering->send(create());
  EXPECT_EQ((*answering->receive())["type"], "created");
}

// A WebSocket end that says what it came for and then reads nothing: its
// receive window is kept small, so what the service sends it piles up on the
// service's side.
class StalledClient {
 public:
  // The receive buffer is set before connecting, so the small window applies from the start. The
  // handshake is blocking, and since ioc_ is not run afterwards, nothing is read until drain.
  explicit StalledClient(unsigned short port) : ws_(ioc_) {
    auto& s = beast::get_lowest_layer(ws_).socket();
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    // 4 MiB allows drain to accept the 60 KiB frames the service forwards.
    ws_.read_message_max(4 * 1024 * 1024);
  }
  void send(const Json& j) { ws_.write(asio::buffer(j.dump())); }

  // Starts reading at last: takes every frame until the stream ends (or
  // `limit` passes) and gives the close code received, 0 for none.
  unsigned drain(std::chrono::milliseconds limit) {
    // Chains asynchronous reads, each discarding what it read and starting the next. The first
    // error records the received close code, which stays 0 when no close frame came. `next` is
    // captured by reference and stays alive until run_for returns.
    unsigned code = 0;
    std::function<void()> next = [&] {
      ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
        buffer_.consume(buffer_.size());
        if (ec) {
          code = ws_.reason().code;
          return;
        }
        next();
      });
    };
    next();
    ioc_.run_for(limit);
    return code;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

Json healthOf(unsigned short port, const std::string& from = "") {
  return Json::parse(httpRequest(port, http::verb::get, "/healthz", {}, from).body());
}

// Waits until /healthz counts `sockets` WebSockets; false if it never does.
bool waitForSockets(unsigned short port, int sockets, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (healthOf(port)["sockets"] == sockets) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Json bigSignal(std::size_t bytes) {
  return signal(Json{{"sdp", {{"type", "offer"}, {"sdp", std::string(bytes, 'x')}}}});
}

// 80 × 60 KiB is about 4.7 MiB, well over the 1 MiB queue and the socket buffers. The creator is
// told the peer left, and the stalled joiner's close, once it reads, carries 1008.
TEST(RendezvousLimits, AnEndThatStopsReadingIsClosedWithAPolicyErrorOnceItsQueueIsFull) {
  ServerProcess server({"--message-rate", "1000", "--message-burst", "2000"});
  auto creator = WsClient::connect(server.port());
  creator->send(create());
  const std::string id = (*creator->receive())["roomId"];
  StalledClient joiner(server.port());
  joiner.send(join(id));
  ASSERT_EQ((*creator->receive())["type"], "peer-joined");

  // Far more than the socket buffers on both sides and the 1 MiB queue hold.
  for (int i = 0; i < 80; ++i) creator->send(bigSignal(60 * 1024));
  auto left = creator->receive(10s);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (Json{{"type", "peer-left"}}));
  // What was already on its way still arrives, then the close says why.
  EXPECT_EQ(joiner.drain(10s), 1008u);
  creator->close();
  EXPECT_TRUE(waitForSockets(server.port(), 0, 5s));
}

// --max-queued of 64 MiB holds all of about 4.7 MiB, so only the one-second write deadline can
// close the joiner. The 200ms pause lets the frames reach the queue before the creator is dropped.
TEST(RendezvousLimits, AnEndWhoseRoomIsGoneIsClosedEvenIfItNeverReads) {
  // A queue large enough to hold everything: only the write deadline acts.
  ServerProcess server(
      {"--message-rate", "1000", "--message-burst", "2000", "--write-timeout", "1", "--max-queued", "67108864"});
  auto creator = WsClient::connect(server.port());
  creator->send(create());
  const std::string id = (*creator->receive())["roomId"];
  StalledClient joiner(server.port());
  joiner.send(join(id));
  ASSERT_EQ((*creator->receive())["type"], "peer-joined");
  for (int i = 0; i < 80; ++i) creator->send(bigSignal(60 * 1024));
  std::this_thread::sleep_for(200ms);
  creator.reset();  // the room ends; the joiner still reads nothing
  EXPECT_TRUE(waitForSockets(server.port(), 0, 5s)) << healthOf(server.port()).dump();
}

// --hello-timeout 1: a socket that sends no request within a second is closed with 1008. The
// creator that did send one stays open, and health counts just that one socket.
TEST(RendezvousLimits, ASocketMustSayWhatItIsForSoon) {
  ServerProcess server({"--hello-timeout", "1"});
  // Both answer pings; only one asks for anything.
  auto idle = WsClient::connect(server.port());
  auto creator = WsClient::connect(server.port());
  ASSERT_TRUE(idle && creator);
  creator->send(create());
  EXPECT_EQ((*creator->receive())["type"], "created");
  EXPECT_TRUE(idle->waitClosed(4s));
  EXPECT_EQ(idle->closeCode(), 1008u);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(creator->waitClosed(0ms));
  EXPECT_EQ(healthOf(server.port())["sockets"], 1);
}

TEST(RendezvousLimits, OneAddressHoldsOnlySoManyConnections) {
  ServerProcess server({"--max-per-address", "3", "--trusted-proxies", "127.0.0.3"});
  std::vector<std::unique_ptr<WsClient>> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(WsClient::connect(server.port()));
    ASSERT_TRUE(mine.back());
  }
  EXPECT_FALSE(WsClient::connect(server.port()));
  // Plain HTTP from the same address counts too; another address is served.
  EXPECT_ANY_THROW(httpRequest(server.port(), http::verb::get, "/healthz"));
  EXPECT_EQ(healthOf(server.port(), "127.0.0.2")["sockets"], 3);
  // A connection that ends gives its place back.
  mine.pop_back();
  std::this_thread::sleep_for(200ms);
  // The new connection is a temporary and closes at once, so `mine` goes back to two.
  EXPECT_TRUE(WsClient::connect(server.port()));

  // Behind a trusted proxy each client the proxy names counts on its own.
  std::vector<std::unique_ptr<WsClient>> proxied;
  for (int i = 0; i < 3; ++i) {
    // Three connections through the proxy for one named client fill its limit. A fourth for the
    // same client fails, and one naming another client succeeds.
    proxied.push_back(WsClient::connect(server.port(), "", nullptr, "198.51.100.7", "127.0.0.3"));
    ASSERT_TRUE(proxied.back());
  }
  EXPECT_FALSE(WsClient::connect(server.port(), "", nullptr, "198.51.100.7", "127.0.0.3"));
  EXPECT_TRUE(WsClient::connect(server.port(), "", nullptr, "198.51.100.8", "127.0.0.3"));
}

// Expected numbers: 2 rooms (the pair and the waiting one) and 2 created, 1 paired, 1 signal
// relayed and 1 rate-limit refusal. There are 3 sockets, because the refused socket is closed and
// given 100ms to be gone.
TEST(RendezvousMetrics, CountsInPrometheusTextAndNothingAboutOneChat) {
  ServerProcess server({"--rate-limit", "1", "--trusted-proxies", "127.0.0.1"});
  Pair p = pairUp(server.port());
  p.creator->send(signal(Json{{"candidate", {{"candidate", "c"}, {"sdpMid", "0"}}}}));
  ASSERT_TRUE(p.joiner->receive());
  auto waiting = WsClient::connect(server.port(), "", nullptr, "198.51.100.23");
  waiting->send(create());
  EXPECT_EQ((*waiting->receive())["type"], "created");
  auto refused = WsClient::connect(server.port(), "", nullptr, "198.51.100.23");
  refused->send(create());
  EXPECT_EQ((*refused->receive())["code"], "rate-limited");
  EXPECT_TRUE(refused->waitClosed());
  std::this_thread::sleep_for(100ms);

  const auto res = httpRequest(server.port(), http::verb::get, "/metrics");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  const std::string text = res.body();
  // Finds a line that begins with the name and a space. The value starts two characters past the
  // name (the newline and the space); -1 when there is no such line.
  auto value = [&](const std::string& name) -> long {
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stol(text.substr(at + name.size() + 2));
  };
  EXPECT_EQ(value("quillo_rooms"), 2);
  EXPECT_EQ(value("quillo_rooms_created_total"), 2);
  EXPECT_EQ(value("quillo_rooms_paired_total"), 1);
  EXPECT_EQ(value("quillo_signals_relayed_total"), 1);
  EXPECT_EQ(value("quillo_refused_rate_limited_total"), 1);
  EXPECT_EQ(value("quillo_sockets"), 3);
  EXPECT_NE(text.find("# TYPE quillo_rooms_created_total counter\n"), std::string::npos);
  // Nothing that names a chat or a client.
  EXPECT_EQ(text.find(p.roomId), std::string::npos);
  EXPECT_EQ(text.find("127.0.0"), std::string::npos);
  EXPECT_EQ(text.find("198.51.100"), std::string::npos);
}

// With no options, an empty Origin (a non-browser client), the server's own origin and the app
// scheme are accepted, and each refused origin gets 403. The own origin with a suffix appended
// must fail, so origins are compared whole rather than by prefix.
TEST(RendezvousOrigins, OnlyAllowedPageOriginsMayOpenTheSocket) {
  ServerProcess plain({});
  const std::string own = "http://127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", true},  // not a browser page
      {own, true},     {"quillo-app://localhost", true}, {"http://127.0.0.1:1", false}, {"https://evil.example", false},
      {"null", false}, {own + ".evil.example", false},
  };
  for (const auto& c : cases) {
    WsClient::Refused refused;
    auto client = WsClient::connect(plain.port(), c.origin, &refused);
    EXPECT_EQ(bool(client), c.allowed) << c.origin;
    if (!c.allowed) {
      EXPECT_EQ(refused.status, 403u) << c.origin;
    }
  }

  // Configured origins replace the defaults: the server's own origin and the app scheme are then
  // refused.
  ServerProcess configured({"--allowed-origins", "http://127.0.0.1:5555", "--public-origin", "https://quillo.example"});
  EXPECT_TRUE(WsClient::connect(configured.port(), "http://127.0.0.1:5555"));
  EXPECT_TRUE(WsClient::connect(configured.port(), "https://quillo.example"));
  EXPECT_FALSE(WsClient::connect(configured.port(), "http://127.0.0.1:" + std::to_string(configured.port())));
  EXPECT_FALSE(WsClient::connect(configured.port(), "quillo-app://localhost"));
}

// The expected TURN credential: base64 of an HMAC-SHA1 over the username, keyed with the secret.
std::string hmacBase64(const std::string& secret, const std::string& name) {
  return quillo::server::base64(quillo::server::hmacSha1(secret, name));
}

// The secret comes through the environment. The creator asked for the relay, but "created" carries
// only STUN, and the joiner, which did not ask, also gets only STUN. The creator's TURN entry
// arrives with "peer-joined".
TEST(RendezvousRelay, RelayCredentialsGoOnlyToEndsThatAskAndTheCreatorsComeWithPeerJoined) {
  const std::string secret = "s3cret-for-turn-only";
  ServerProcess server({"--stun", "stun:127.0.0.1:3478", "--turn",
                        "turn:127.0.0.1:3478?transport=udp,turns:127.0.0.1:5349", "--turn-ttl", "3600"},
                       {"QUILLO_TURN_SECRET=" + secret});
  auto creator = WsClient::connect(server.port());
  auto joiner = WsClient::connect(server.port());
  creator->send(create(true));
  auto created = creator->receive();
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["iceServers"].size(), 1u) << created->dump();
  joiner->send(join((*created)["roomId"], false));
  auto joined = joiner->receive();
  auto peerJoined = creator->receive();
  ASSERT_TRUE(joined && peerJoined);
  EXPECT_EQ((*joined)["iceServers"], Json::array({Json{{"urls", {"stun:127.0.0.1:3478"}}}}));

  const Json& servers = (*peerJoined)["iceServers"];
  ASSERT_EQ(servers.size(), 2u) << peerJoined->dump();
  const Json& turn = servers[1];
  // The comma-separated --turn value becomes two URLs in one entry.
  EXPECT_EQ(turn["urls"], Json::array({"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}));
  const std::string username = turn["username"];
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  // The username is "<expiry>:<suffix>". The expiry must be within five seconds of now plus the
  // 3600-second --turn-ttl, and the suffix must be at least eight characters.
  const long long expiry = std::stoll(username.substr(0, colon));
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(expiry - now), 3600.0, 5.0);
  EXPECT_GE(username.size() - colon - 1, 8u);
  EXPECT_EQ(turn["credential"], hmacBase64(secret, username));

  // The secret is never written out.
  creator.reset();
  joiner.reset();
  // The process must exit with 0, and its collected output must not contain the secret.
  EXPECT_EQ(server.terminate(5s), 0);
  EXPECT_EQ(server.output().find(secret), std::string::npos);
}

// The credential matching "file-secret" shows the trailing newline in the file is not part of the
// key. With no STUN configured, the creator, which did not ask for the relay, gets an empty list.
TEST(RendezvousRelay, TheJoinerAskingForTheRelayGetsItsOwnCredential) {
  const std::string dir = ::testing::TempDir() + "/quillo-turn-secret";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/secret") << "file-secret\n"; }
  ServerProcess server({"--turn", "turn:127.0.0.1:3478", "--turn-secret-file", dir + "/secret"});
  Pair p;
  p.creator = WsClient::connect(server.port());
  p.joiner = WsClient::connect(server.port());
  p.creator->send(create(false));
  const std::string id = (*p.creator->receive())["roomId"];
  p.joiner->send(join(id, true));
  auto joined = p.joiner->receive();
  auto peerJoined = p.creator->receive();
  ASSERT_TRUE(joined && peerJoined);
  EXPECT_EQ((*peerJoined)["iceServers"], Json::array());
  ASSERT_EQ((*joined)["iceServers"].size(), 1u);
  const Json& turn = (*joined)["iceServers"][0];
  EXPECT_EQ(turn["credential"], hmacBase64("file-secret", turn["username"]));
}

// Each option list must make the binary exit with status 2. The child sends stdout and stderr to
// /dev/null, and exits with 127 if execv fails so that case fails the status check.
TEST(RendezvousStart, BadOptionsStopWithAMessage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--listen", "nonsense"}, {"--room-ttl", "-1"}, {"--turn", "turn:x"}, {"--turn-secret", "x"}}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      dup2(devnull, 1);
      std::vector<std::string> all{QUILLO_SERVER_BINARY};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << args[0];
  }
}

// On termination, exit status is 0, sockets are closed and the waiting one gets 1001 (going away).
// The log carries the room counts but no room id.
TEST(RendezvousStart, TerminationClosesEverySocketAndExitsCleanly) {
  ServerProcess server({});
  Pair p = pairUp(server.port());
  auto waiting = WsClient::connect(server.port());
  waiting->send(create());
  ASSERT_TRUE(waiting->receive());
  EXPECT_EQ(server.terminate(5s), 0);
  EXPECT_TRUE(p.creator->waitClosed(1s));
  EXPECT_TRUE(waiting->waitClosed(1s));
  EXPECT_EQ(waiting->closeCode(), 1001u);
  const std::string out = server.output();
  EXPECT_NE(out.find("2 rooms created, 1 paired"), std::string::npos) << out;
  // Counts only: no room id reaches the log.
  EXPECT_EQ(out.find(p.roomId), std::string::npos);
}

// --- HTTP ---------------------------------------------------------------

class WebSite : public ::testing::Test {
 protected:
  // Lays out a web root and a downloads folder next to a file outside both. Two symlinks point out
  // of them, along with a hidden file. remove_all first clears a folder left from an earlier run
  // with the same pid, where create_symlink would throw on an existing link.
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("quillo-site-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "web/js");
    std::filesystem::create_directories(root_ / "downloads");
    std::ofstream(root_ / "web/index.html") << "<!doctype html><title>start</title>";
    std::ofstream(root_ / "web/about.html") << "about page";
    std::ofstream(root_ / "web/js/app.js") << "export const x = 1;";
    std::ofstream(root_ / "web/.hidden") << "hidden";
    std::ofstream(root_ / "secret.txt") << "outside";
    std::ofstream(root_ / "downloads/update.json") << R"({"version":"1.2.3"})";
    std::filesystem::create_symlink(root_ / "secret.txt", root_ / "web/link.txt");
    std::filesystem::create_symlink(root_ / "secret.txt", root_ / "downloads/escape.json");
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--web-root", (root_ / "web").string(),
                                                                       "--downloads", (root_ / "downloads").string()});
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(root_);
  }
  // Sends any method, not only GET, to the server for this test.
  http::response<http::string_body> get(const std::string& target, http::verb method = http::verb::get) {
    return httpRequest(server_->port(), method, target);
  }
  std::filesystem::path root_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(WebSite, ServesTheSiteWithItsSecurityPolicy) {
  auto res = get("/");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "<!doctype html><title>start</title>");
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  const std::string csp(res["Content-Security-Policy"]);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:" + std::to_string(server_->port())), std::string::npos) << csp;
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");

  auto js = get("/js/app.js?v=2");
  EXPECT_EQ(js.result_int(), 200u);
  EXPECT_EQ(js.body(), "export const x = 1;");
  EXPECT_EQ(js[http::field::content_type], "text/javascript; charset=utf-8");

  EXPECT_EQ(get("/about").body(), "about page");

  auto head = get("/js/app.js", http::verb::head);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::content_length], "19");
  EXPECT_TRUE(head.body().empty());
}

// Every target must get 404 and none may show the outside file. The list covers plain and
// percent-encoded "..", encoded slashes and backslashes, hidden files, symlinks out of either
// folder, a missing file and an encoded NUL.
TEST_F(WebSite, NoPathLeavesItsFolder) {
  for (const std::string target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/js/%2E%2E/%2E%2E/secret.txt", "/.hidden", "/link.txt",
        "/js/..%2f..%2fsecret.txt", "/%5c..%5csecret.txt", "/downloads/../secret.txt", "/downloads/%2e%2e/secret.txt",
        "/downloads/escape.json", "/missing.html", "/js/app.js%00.html"}) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 404u) << target;
    EXPECT_EQ(res.body().find("outside"), std::string::npos) << target;
  }
}

// Methods other than GET and HEAD get 405 with an Allow header. A plain GET of /ws without an
// upgrade gets 426.
TEST_F(WebSite, ServesDownloadsHealthAndOnlyGetOrHead) {
  auto feed = get("/downloads/update.json");
  EXPECT_EQ(feed.result_int(), 200u);
  EXPECT_EQ(feed.body(), R"({"version":"1.2.3"})");
  EXPECT_EQ(feed[http::field::content_type], "application/json");

  auto health = get("/healthz");
  EXPECT_EQ(health.result_int(), 200u);
  const Json h = Json::parse(health.body());
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["rooms"], 0);

  for (auto verb : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
    auto res = get("/", verb);
    EXPECT_EQ(res.result_int(), 405u);
    EXPECT_EQ(res[http::field::allow], "GET, HEAD");
  }
  EXPECT_EQ(get("/ws").result_int(), 426u);
}

// Skipped when the build has no front end. A client accepting br gets a non-empty br body
// different from the plain one, and "br;q=0" refuses br, so the plain body comes back.
TEST(WebSiteBuiltIn, ServesTheBuiltInFrontEndCompressedOrPlain) {
  ServerProcess server({});
  auto plainRes = httpRequest(server.port(), http::verb::get, "/index.html");
  if (plainRes.result_int() == 404) GTEST_SKIP() << "this build carries no front end";
  EXPECT_EQ(plainRes.result_int(), 200u);
  EXPECT_NE(plainRes.body().find("<html"), std::string::npos);
  EXPECT_TRUE(plainRes[http::field::content_encoding].empty());
  auto br = httpRequest(server.port(), http::verb::get, "/index.html", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br[http::field::content_encoding], "br");
  EXPECT_NE(br.body(), plainRes.body());
  EXPECT_FALSE(br.body().empty());
  auto refused = httpRequest(server.port(), http::verb::get, "/index.html", {{"Accept-Encoding", "br;q=0, gzip"}});
  EXPECT_TRUE(refused[http::field::content_encoding].empty());
  EXPECT_EQ(refused.body(), plainRes.body());
}

}  // namespace
}  // namespace quillo::test
