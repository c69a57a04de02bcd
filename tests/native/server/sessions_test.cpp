// The WebSocket sessions on the service's own event loops, in this process,
// with rooms that can act between two steps of a pairing: what one socket is
// sent arrives in the order it was sent, whichever loop sent it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "listener.h"
#include "local_rooms.h"
#include "options.h"
#include "shared_state.h"
#include "test_support.h"

namespace quillo::server {
namespace {

using quillo::test::WsClient;
using TestJson = quillo::test::Json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// This process's rooms, except that the moment a joiner is paired, while the
// joiner's own handler is still running, the creator's first signal is
// relayed from another thread: what the creator's loop does when its page
// answers "peer-joined" at once and the joiner's loop is slow to finish (a
// busy machine).
class EagerCreatorRooms : public Rooms {
 public:
  EagerCreatorRooms(const Options& options, Counters& counters) : inner_(options, counters) {}

  void create(const std::shared_ptr<Endpoint>& creator, bool relay, const std::string& network) override {
    creator_ = creator.get();
    inner_.create(creator, relay, network);
  }
  void join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) override {
    inner_.join(joiner, roomId, relay);
    std::thread([this] { inner_.signal(creator_.load(), R"({"sdp":{"type":"offer","sdp":"first"}})"); }).join();
  }
  void signal(const Endpoint* from, std::string_view signal) override { inner_.signal(from, signal); }
  void leave(const Endpoint* end) override { inner_.leave(end); }
  void sweep(Clock::time_point now) override { inner_.sweep(now); }
  std::size_t roomCount() const override { return inner_.roomCount(); }
  std::size_t waitingCount() const override { return inner_.waitingCount(); }

 private:
  LocalRooms inner_;
  std::atomic<const Endpoint*> creator_{nullptr};
};

// The service's listener and sessions on two loops, each run by a thread of
// its own as in the service, with the rooms above.
class TwoLoops {
 public:
  TwoLoops() {
    const char* argv[] = {"quillo-server", "--rate-limit", "0"};
    auto parsed = parseOptions(3, argv, {});
    if (!parsed.options) throw std::runtime_error("options");
    shared_ = std::make_shared<SharedState>(*parsed.options);
    shared_->rooms = std::make_shared<EagerCreatorRooms>(shared_->options, shared_->counters);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    std::make_shared<Listener>(first_, acceptor_, shared_, std::vector<asio::io_context*>{&first_, &second_})->start();
    for (auto* loop : {&first_, &second_}) threads_.emplace_back([loop] { loop->run(); });
  }
  ~TwoLoops() {
    for (auto& s : shared_->liveSessions()) s->shutdown();
    asio::post(first_, [this] { acceptor_.close(); });
    first_.stop();
    second_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context first_{1};
  asio::io_context second_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keepFirst_ = asio::make_work_guard(first_);
  asio::executor_work_guard<asio::io_context::executor_type> keepSecond_ = asio::make_work_guard(second_);
  asio::ip::tcp::acceptor acceptor_{first_};
  std::shared_ptr<SharedState> shared_;
  std::vector<std::thread> threads_;
};

// The page takes signals only once it has been told "joined": a signal ahead
// of it is dropped, and the chat never opens.
TEST(Sessions, TheJoinerIsToldJoinedBeforeTheCreatorsFirstSignalHoweverSoonThatComes) {
  TwoLoops service;
  for (int round = 0; round < 4; ++round) {
    auto creator = WsClient::connect(service.port());
    ASSERT_TRUE(creator);
    creator->send(TestJson{{"type", "create"}, {"relay", false}});
    const auto created = creator->receive();
    ASSERT_TRUE(created && created->value("type", "") == "created");
    auto joiner = WsClient::connect(service.port());
    ASSERT_TRUE(joiner);
    joiner->send(TestJson{{"type", "join"}, {"roomId", (*created)["roomId"]}, {"relay", false}});
    const auto first = joiner->receive();
    const auto second = joiner->receive();
    ASSERT_TRUE(first && second) << round;
    EXPECT_EQ(first->value("type", ""), "joined") << round;
    EXPECT_EQ(*second, (TestJson{{"type", "signal"}, {"signal", {{"sdp", {{"type", "offer"}, {"sdp", "first"}}}}}}))
        << round;
    const auto told = creator->receive();
    ASSERT_TRUE(told) << round;
    EXPECT_EQ(told->value("type", ""), "peer-joined") << round;
  }
}

}  // namespace
}  // namespace quillo::server
