// Several quillo-server instances sharing rooms through one redis-server, all
// on loopback and started here: rooms that cross instances, the shared rate
// limit, an instance that dies, and Redis going away and coming back.
#include <gtest/gtest.h>

#include "test_support.h"

namespace quillo::test {
namespace {

Json create(bool relay = false) { return Json{{"type", "create"}, {"relay", relay}}; }
Json join(const std::string& id, bool relay = false) {
  return Json{{"type", "join"}, {"roomId", id}, {"relay", relay}};
}
Json candidate(int n) {
  return Json{{"type", "signal"},
              {"signal", {{"candidate", {{"candidate", "c" + std::to_string(n)}, {"sdpMid", "0"}}}}}};
}
const Json kPeerLeft{{"type", "peer-left"}};

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisProcess(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  // An instance on the shared Redis.
  static std::unique_ptr<ServerProcess> instance(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--redis", redis_->url()};
    if (std::find(extra.begin(), extra.end(), "--rate-limit") == extra.end())
      extra.insert(extra.end(), {"--rate-limit", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerProcess>(args);
  }
  static Json health(unsigned short port) { return Json::parse(httpRequest(port, http::verb::get, "/healthz").body()); }
  // One figure of an instance's /metrics; -1 when it is not there.
  static long long metric(unsigned short port, const std::string& name) {
    const auto metrics = httpRequest(port, http::verb::get, "/metrics").body();
    const auto at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(metrics.substr(at + name.size() + 2));
  }
  // Waits up to `limit` for `check` to hold.
  template <class Check>
  static bool eventually(Check check, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // A creator on `a` and a joiner on `b`, paired; the room id in `id`.
  static std::pair<std::unique_ptr<WsClient>, std::unique_ptr<WsClient>> pairAcross(unsigned short a, unsigned short b,
                                                                                    std::string* id = nullptr) {
    auto creator = WsClient::connect(a);
    auto joiner = WsClient::connect(b);
    if (!creator || !joiner) throw std::runtime_error("cannot connect");
    creator->send(create());
    auto created = creator->receive();
    if (!created || (*created)["type"] != "created") throw std::runtime_error("no created");
    joiner->send(join((*created)["roomId"]));
    auto joined = joiner->receive();
    auto peerJoined = creator->receive();
    if (!joined || (*joined)["type"] != "joined" || !peerJoined || (*peerJoined)["type"] != "peer-joined") {
      throw std::runtime_error("not paired across instances");
    }
    if (id) *id = (*created)["roomId"];
    return {std::move(creator), std::move(joiner)};
  }
  static RedisProcess* redis_;
};
RedisProcess* Cluster::redis_ = nullptr;

TEST_F(Cluster, ARoomMadeOnOneInstanceIsJoinedOnAnotherAndSignalsCrossInOrder) {
  auto a = instance();
  auto b = instance();
  auto c = instance();
  std::string id;
  auto [creator, joiner] = pairAcross(a->port(), b->port(), &id);

  // A third end, on a third instance, finds the room taken.
  auto late = WsClient::connect(c->port());
  late->send(join(id));
  EXPECT_EQ(*late->receive(), (Json{{"type", "error"}, {"code", "unavailable"}}));
  EXPECT_TRUE(late->waitClosed());

  // Both ways at once, each in order and unchanged.
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    creator->send(candidate(i));
    joiner->send(candidate(1000 + i));
  }
  for (int i = 0; i < n; ++i) {
    auto toJoiner = joiner->receive();
    auto toCreator = creator->receive();
    ASSERT_TRUE(toJoiner && toCreator) << i;
    EXPECT_EQ(*toJoiner, (Json{{"type", "signal"}, {"signal", candidate(i)["signal"]}}));
    EXPECT_EQ(*toCreator, (Json{{"type", "signal"}, {"signal", candidate(1000 + i)["signal"]}}));
  }
  EXPECT_EQ(health(a->port())["rooms"], 1);
  EXPECT_EQ(health(b->port())["rooms"], 1);

  // The joiner leaves: the creator on the other instance is told, and the
  // room is gone from both.
  joiner.reset();
  auto left = creator->receive(5s);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, kPeerLeft);
  EXPECT_TRUE(creator->waitClosed());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(health(a->port())["rooms"], 0);
  EXPECT_EQ(health(b->port())["rooms"], 0);

  // And the other way round: the creator leaves.
  auto [creator2, joiner2] = pairAcross(c->port(), a->port());
  creator2->close();
  auto left2 = joiner2->receive(5s);
  ASSERT_TRUE(left2);
  EXPECT_EQ(*left2, kPeerLeft);
}

// Each instance here runs two event loops, each with its own channel and
// connections: a room is addressed to the loop that holds its socket, so the
// rooms here land on every pairing of loops.
TEST_F(Cluster, RoomsOnEveryLoopOfTwoInstancesGetTheirOwnSignalsInOrder) {
  auto a = instance();
  auto b = instance();
  const int rooms = 8;
  std::vector<std::pair<std::unique_ptr<WsClient>, std::unique_ptr<WsClient>>> chats;
  for (int r = 0; r < rooms; ++r)
    chats.push_back(pairAcross(r % 2 ? a->port() : b->port(), r % 2 ? b->port() : a->port()));
  // Also both ends on one instance, likely on two of its loops.
  for (int r = 0; r < 2; ++r) chats.push_back(pairAcross(a->port(), a->port()));

  const int n = 30;
  auto tagged = [](int room, int side, int i) { return candidate(room * 10000 + side * 1000 + i); };
  for (int i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < chats.size(); ++r) {
      chats[r].first->send(tagged(static_cast<int>(r), 0, i));
      chats[r].second->send(tagged(static_cast<int>(r), 1, i));
    }
  }
  for (std::size_t r = 0; r < chats.size(); ++r) {
    for (int i = 0; i < n; ++i) {
      auto toJoiner = chats[r].second->receive();
      auto toCreator = chats[r].first->receive();
      ASSERT_TRUE(toJoiner && toCreator) << r << " " << i;
      EXPECT_EQ((*toJoiner)["signal"], tagged(static_cast<int>(r), 0, i)["signal"]) << r << " " << i;
      EXPECT_EQ((*toCreator)["signal"], tagged(static_cast<int>(r), 1, i)["signal"]) << r << " " << i;
    }
  }
  // Every room's end reaches the other instance's loop that holds the end.
  for (auto& [creator, joiner] : chats) {
    creator.reset();
    auto left = joiner->receive(5s);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, kPeerLeft);
  }
}

// Scripts run by their digest; a Redis that has forgotten them (restarted,
// or its script cache flushed) is sent them whole again and rooms go on.
TEST_F(Cluster, RoomsAreMadeAndJoinedAgainAfterRedisForgetsItsScripts) {
  auto a = instance();
  auto b = instance();
  auto failures = [](unsigned short port) { return metric(port, "quillo_store_failures_total"); };
  { auto [creator, joiner] = pairAcross(a->port(), b->port()); }
  const long long failedBefore = failures(a->port()) + failures(b->port());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(redis_->command({"SCRIPT", "FLUSH"}));
    auto [creator, joiner] = pairAcross(round ? b->port() : a->port(), round ? a->port() : b->port());
    creator->send(candidate(round));
    EXPECT_EQ((*joiner->receive())["signal"], candidate(round)["signal"]);
  }
  // Not one command failed on the way.
  EXPECT_EQ(failures(a->port()) + failures(b->port()), failedBefore);
}

TEST_F(Cluster, TheRateLimitCountsRoomsMadeOnEveryInstance) {
  std::vector<std::unique_ptr<ServerProcess>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(instance({"--rate-limit", "3", "--rate-window", "60"}));
  std::vector<std::unique_ptr<WsClient>> creators;
  for (auto& s : instances) {
    creators.push_back(WsClient::connect(s->port()));
    creators.back()->send(create());
    EXPECT_EQ((*creators.back()->receive())["type"], "created");
  }
  for (auto& s : instances) {
    auto over = WsClient::connect(s->port());
    over->send(create());
    EXPECT_EQ(*over->receive(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  }
}

TEST_F(Cluster, AKilledInstanceTakesOnlyItsOwnSocketsAndItsRoomsDisappear) {
  auto a = instance();
  auto b = instance();
  auto c = instance();
  auto [creatorOnA, joinerOnB] = pairAcross(a->port(), b->port());
  auto [creatorOnB, joinerOnA] = pairAcross(b->port(), a->port());
  auto [creatorOnC, joinerOnB2] = pairAcross(c->port(), b->port());
  auto waiting = WsClient::connect(a->port());
  waiting->send(create());
  const std::string waitingId = (*waiting->receive())["roomId"];

  kill(a->pid(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  auto left1 = joinerOnB->receive(8s);
  auto left2 = creatorOnB->receive(8s);
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(left1 && left2);
  EXPECT_EQ(*left1, kPeerLeft);
  EXPECT_EQ(*left2, kPeerLeft);
  EXPECT_LT(took, 7s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(health(b->port())["rooms"], 1);  // only the chat with C is left

  // The dead instance's waiting room cannot be joined anywhere.
  auto lateJoiner = WsClient::connect(c->port());
  lateJoiner->send(join(waitingId));
  EXPECT_EQ(*lateJoiner->receive(), (Json{{"type", "error"}, {"code", "unavailable"}}));

  // The chat between B and C goes on.
  creatorOnC->send(candidate(7));
  EXPECT_EQ((*joinerOnB2->receive())["signal"], candidate(7)["signal"]);
}

TEST_F(Cluster, WithoutRedisNewRoomsAreBusyChatsOnOneInstanceGoOnAndItRecovers) {
  auto a = instance({"--redis-timeout", "0.5"});
  auto b = instance({"--redis-timeout", "0.5"});
  auto [creator, joiner] = pairAcross(a->port(), a->port());

  auto expectBusy = [&](unsigned short port) {
    auto c = WsClient::connect(port);
    c->send(create());
    EXPECT_EQ(*c->receive(), (Json{{"type", "error"}, {"code", "busy"}}));
  };
  auto waitCreated = [&](unsigned short port) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto c = WsClient::connect(port);
      c->send(create());
      auto answer = c->receive();
      if (answer && (*answer)["type"] == "created") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };

  // Slow: Redis stops answering.
  redis_->pause();
  expectBusy(a->port());
  creator->send(candidate(1));
  EXPECT_EQ((*joiner->receive())["signal"], candidate(1)["signal"]);
  redis_->resume();
  EXPECT_TRUE(waitCreated(a->port()));

  // Gone: Redis is stopped.
  redis_->stop();
  std::this_thread::sleep_for(300ms);
  expectBusy(a->port());
  expectBusy(b->port());
  joiner->send(candidate(2));
  EXPECT_EQ((*creator->receive())["signal"], candidate(2)["signal"]);
  EXPECT_NE(httpRequest(a->port(), http::verb::get, "/metrics").body().find("\nquillo_store_up 0\n"),
            std::string::npos);

  // Back: both instances make rooms again, and rooms cross again.
  redis_->start();
  EXPECT_TRUE(waitCreated(a->port()));
  EXPECT_TRUE(waitCreated(b->port()));
  std::this_thread::sleep_for(1s);  // both have said again that they are alive
  auto [creator2, joiner2] = pairAcross(b->port(), a->port());
  creator2->send(candidate(3));
  EXPECT_EQ((*joiner2->receive())["signal"], candidate(3)["signal"]);
}

// A failed command is counted only when Redis really failed: starting up and
// connecting count nothing, a stopped Redis does, and once it is back the
// count stands still again.
TEST_F(Cluster, StoreFailuresAreCountedOnlyWhileRedisIsReallyGone) {
  RedisProcess redis;  // its own, stopped without disturbing the others' tests
  auto instanceOn = [&] {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"--redis", redis.url(), "--redis-timeout", "0.5", "--rate-limit", "0"});
  };
  auto failures = [](unsigned short port) { return metric(port, "quillo_store_failures_total"); };
  auto a = instanceOn();
  auto b = instanceOn();
  // Started and connected (each with two loops, each loop with its own
  // connections and liveness key): nothing failed.
  EXPECT_EQ(failures(a->port()), 0);
  EXPECT_EQ(failures(b->port()), 0);
  // Rooms cross both ways, which needs every creator's loop to have said it
  // is alive; still nothing failed.
  for (int round = 0; round < 2; ++round) {
    auto [creator, joiner] = pairAcross(round ? b->port() : a->port(), round ? a->port() : b->port());
    creator->send(candidate(round));
    EXPECT_EQ((*joiner->receive())["signal"], candidate(round)["signal"]);
  }
  EXPECT_EQ(failures(a->port()), 0);
  EXPECT_EQ(failures(b->port()), 0);

  // Redis stops: new rooms are busy and the liveness writes that find it gone
  // are counted.
  redis.stop();
  EXPECT_TRUE(eventually([&] { return metric(a->port(), "quillo_store_up") == 0; }));
  auto refused = WsClient::connect(a->port());
  refused->send(create());
  EXPECT_EQ(*refused->receive(), (Json{{"type", "error"}, {"code", "busy"}}));
  EXPECT_TRUE(eventually([&] { return failures(a->port()) > 0 && failures(b->port()) > 0; }));

  // Back: rooms are made again, and no more failures are counted.
  redis.start();
  auto created = [](unsigned short port) {
    auto c = WsClient::connect(port);
    c->send(create());
    auto answer = c->receive();
    return answer && (*answer)["type"] == "created";
  };
  ASSERT_TRUE(eventually([&] { return created(a->port()) && created(b->port()); }));
  const long long failedA = failures(a->port());
  const long long failedB = failures(b->port());
  auto [creator, joiner] = pairAcross(b->port(), a->port());
  creator->send(candidate(3));
  EXPECT_EQ((*joiner->receive())["signal"], candidate(3)["signal"]);
  EXPECT_EQ(failures(a->port()), failedA);
  EXPECT_EQ(failures(b->port()), failedB);
}

}  // namespace
}  // namespace quillo::test
