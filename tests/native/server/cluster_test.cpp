// Several quillo-server instances sharing rooms through one redis-server, all
// on loopback and started here: rooms that cross instances, the shared rate
// limit, an instance that dies, and Redis going away and coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "redis_link.h"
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

// A link whose commands Redis does not answer (the one that publishes to
// other instances), on a loop of its own, against a Redis of its own that is
// killed and started again; a subscriber link on the same loop hears what it
// publishes.
class PublishingLink : public ::testing::Test {
 protected:
  void SetUp() override {
    server::RedisAddress address;
    ASSERT_TRUE(server::parseRedisUrl(redis_.url(), address));
    publisher_ = server::RedisLink::make(ioc_, address, 500ms, server::RedisLink::Replies::none);
    subscriber_ = server::RedisLink::make(ioc_, address, 500ms);
    publisher_->onUnsent([this](std::size_t n) { unsent_ += n; });
    subscriber_->subscribe({kChannel}, [this](std::string_view, std::string_view payload) {
      std::lock_guard lock(mutex_);
      heard_.emplace_back(payload);
    });
    publisher_->start([](bool) {});
    subscriber_->start([](bool) {});
    loop_ = std::thread([this] { ioc_.run(); });
    ASSERT_TRUE(bothUp());
  }
  void TearDown() override {
    // Both let go of their connections, and the loop runs out of work.
    onLoop([&] {
      publisher_->stop();
      subscriber_->stop();
    });
    work_.reset();
    loop_.join();
  }

  bool bothUp() {
    return waitFor([&] { return publisher_->up() && subscriber_->up(); });
  }
  template <class Check>
  static bool waitFor(Check check) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!check()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void publish(const std::string& text) { publisher_->send({"PUBLISH", kChannel, text}); }
  // Runs `f` on the link's loop and waits until it has run.
  template <class F>
  void onLoop(F f) {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // The messages heard that start with `tag`, in the order heard.
  std::vector<std::string> heardWith(const std::string& tag) {
    std::vector<std::string> out;
    for (auto& h : heard())
      if (h.rfind(tag, 0) == 0) out.push_back(h);
    return out;
  }
  static std::vector<std::string> numbered(const std::string& tag, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(tag + std::to_string(i));
    return out;
  }

  static constexpr const char* kChannel = "quillo:test:publishing-link";
  RedisProcess redis_;
  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  std::thread loop_;
  std::shared_ptr<server::RedisLink> publisher_, subscriber_;
  std::atomic<std::size_t> unsent_{0};
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(PublishingLink, MessagesArriveInTheOrderGivenFromTheLoopAndFromOtherThreads) {
  const int n = 3000;
  // Given on the loop itself (sent at once) and from this thread (handed to
  // the loop), both at the same time: each stream stays in its order.
  std::promise<void> loopDone;
  asio::post(ioc_, [&] {
    for (const auto& m : numbered("loop-", 0, n)) publish(m);
    loopDone.set_value();
  });
  for (const auto& m : numbered("thread-", 0, n)) publish(m);
  loopDone.get_future().wait();
  ASSERT_TRUE(waitFor([&] { return heard().size() >= 2u * n; }));
  EXPECT_EQ(heardWith("loop-"), numbered("loop-", 0, n));
  EXPECT_EQ(heardWith("thread-"), numbered("thread-", 0, n));
  EXPECT_EQ(heard().size(), 2u * n);
  EXPECT_EQ(unsent_, 0u);
}

TEST_F(PublishingLink, RedisKilledUnderItsWritesIsCountedAndTheLinkComesBack) {
  publish("before");
  ASSERT_TRUE(waitFor([&] { return heard().size() == 1; }));

  // Redis dies while the link still takes it for up: what is given then is
  // written into a connection nobody holds any more, turn after turn, until
  // the link learns of it. Nothing of that may bring the process down, and
  // what could not be written counts as never sent.
  const int perTurn = 200, turns = 20;
  const std::string large(64 * 1024, 'x');
  onLoop([&] {
    redis_.stop();
    // More than the connection's buffers take: the rest waits for the
    // connection to take more, and is then written into the reset one.
    for (int i = 0; i < 100; ++i) publish("lost-large-" + large);
    for (int t = 0; t < turns; ++t) {
      asio::post(ioc_, [this, t] {
        for (const auto& m : numbered("lost-" + std::to_string(t) + "-", 0, perTurn)) publish(m);
      });
    }
  });
  EXPECT_TRUE(waitFor([&] { return !publisher_->up(); }));
  // (Large messages that reached the dying connection's buffer before its
  // end was known are gone without a word.)
  EXPECT_TRUE(waitFor([&] { return unsent_ >= std::size_t{perTurn} * turns; })) << unsent_;
  EXPECT_LE(unsent_, std::size_t{perTurn} * turns + 100);

  // While Redis is away, every message given counts at once or once its
  // deadline passes.
  const std::size_t unsentBefore = unsent_;
  for (int i = 0; i < 50; ++i) publish("away");
  EXPECT_TRUE(waitFor([&] { return unsent_ == unsentBefore + 50; })) << unsent_;

  // Back: the link connects again by itself and publishes in order.
  redis_.start();
  ASSERT_TRUE(bothUp());
  const std::size_t unsentAfter = unsent_;
  for (const auto& m : numbered("after-", 0, 500)) publish(m);
  ASSERT_TRUE(waitFor([&] { return heardWith("after-").size() >= 500; }));
  EXPECT_EQ(heardWith("after-"), numbered("after-", 0, 500));
  EXPECT_EQ(heardWith("lost-").size(), 0u);
  EXPECT_EQ(heardWith("away").size(), 0u);
  EXPECT_EQ(unsent_, unsentAfter);
}

}  // namespace
}  // namespace quillo::test
