// Rooms shared by several instances of the service through Redis.
//
// Each instance keeps the rooms it takes part in in its own registry, as the
// single-instance service does; Redis adds what the instances must share:
//   - room:<id> → the instance whose creator waits (expiring with the wait),
//     taken atomically by the one join that pairs the room;
//   - rate:<hashed client network> → rooms made in the current window, counted
//     by every instance;
//   - alive:<instance> → refreshed twice a second, so that the others learn
//     when an instance has died;
//   - one pub/sub channel per instance, carrying the join, the frames for an
//     end held there and the end of a room, in the order they were sent.
// An end on another instance is an Endpoint like a local socket (RemoteEnd),
// so a room that crosses instances is paired in both registries and its
// signals take the same path as local ones. Chats whose two ends share an
// instance never touch Redis once paired; while Redis is gone or slow, new
// rooms and joins are answered "busy" and such chats carry on.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "redis_link.h"
#include "rooms.h"

namespace quillo::server {

class RedisRooms : public Rooms, public std::enable_shared_from_this<RedisRooms> {
 public:
  RedisRooms(boost::asio::io_context& ioc, const Options& options, Counters& counters, RedisAddress address);
  ~RedisRooms() override;

  void start() override;
  void stop() override;

  void create(const std::shared_ptr<Endpoint>& creator, bool relay, const std::string& network) override;
  void join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) override;
  void signal(const Endpoint* from, std::string_view signal) override;
  void leave(const Endpoint* end) override;
  void sweep(Clock::time_point now) override;
  std::size_t roomCount() const override { return registry_.roomCount(); }
  std::size_t waitingCount() const override { return registry_.waitingCount(); }
  bool available() const override { return commands_->up() && subscriber_->up(); }

  const std::string& instance() const { return instance_; }

 private:
  class RemoteEnd;
  struct PendingJoin {
    std::weak_ptr<Endpoint> joiner;
    bool relay = false;
    Clock::time_point deadline;
  };
  // Another instance and the stand-ins for its ends of rooms shared with it
  // (held here: the registry only refers to its ends).
  struct Peer {
    std::map<std::string, std::shared_ptr<Endpoint>> rooms;
    int misses = 0;
  };

  void send(const std::string& instance, const Json& message);
  void send(const std::string& instance, std::string message);
  void onFrame(const std::string& room, bool end, bool creatorSide, const Frame& frame);
  void onMessage(const std::string& payload);
  void onRemoteJoin(const std::string& roomId, const std::string& from);
  void onRemoteJoined(const std::string& roomId, const std::string& from);
  void endLocal(const std::string& roomId, bool creatorSide, const Frame& last);
  void heartbeat();
  void checkPeers();
  void peerGone(const std::string& instance);
  void joinedHere(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay);

  const Options& options_;
  Counters& counters_;
  const std::string instance_;
  RoomRegistry registry_;
  std::shared_ptr<RedisLink> commands_;
  std::shared_ptr<RedisLink> subscriber_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;

  std::mutex mutex_;
  std::unordered_map<std::string, PendingJoin> pending_;  // by room id
  std::map<std::string, Peer> peers_;                     // instances that hold the other end of a room
};

}  // namespace quillo::server
