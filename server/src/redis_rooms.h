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
// Each event loop of this process counts as an instance of its own there: it
// has its own name, its own connections to Redis (one for commands, one that
// publishes to other instances' channels and is sent no replies, one that
// subscribes to its channel) and its own liveness key, and a room is
// addressed to the loop that holds its socket. A message from another
// instance then arrives on the thread that writes to the socket, and what a
// socket sends leaves through its own loop's connection, in order, with no
// hand-off between threads either way. To other instances, old or new, these
// are simply more instances.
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
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "redis_link.h"
#include "rooms.h"

namespace quillo::server {

class RedisRooms : public Rooms, public std::enable_shared_from_this<RedisRooms> {
 public:
  // One name, channel and pair of Redis connections for each loop in `loops`
  // (each run by one thread).
  RedisRooms(std::vector<boost::asio::io_context*> loops, const Options& options, Counters& counters,
             RedisAddress address);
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
  bool available() const override;

 private:
  // "busy" to `end`, counted; `storeFailed` when Redis failed the command.
  void refuseBusy(const std::shared_ptr<Endpoint>& end, bool storeFailed = false);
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

  // One event loop: its name among the instances and its own connections.
  struct Loop {
    boost::asio::io_context* ioc = nullptr;
    std::string name;
    std::shared_ptr<RedisLink> commands;
    std::shared_ptr<RedisLink> subscriber;
    std::shared_ptr<RedisLink> publisher;  // PUBLISH only, with no replies
  };
  // A Lua script, run by its digest once Redis knows it.
  struct Script {
    explicit Script(const char* text);
    std::string text;
    std::string sha;
  };

  // The loop running this thread (the first one on any other thread).
  Loop& here();
  bool ours(const std::string& name) const;
  // Runs `script` through `loop`'s connection: by its digest, and by its text
  // when Redis does not know it (after a restart, or on a new Redis).
  void runScript(Loop& loop, const Script& script, std::vector<std::string> keysAndArgs, int keys,
                 RedisLink::Callback done);
  // Publishes on `instance`'s channel through `loop`'s connection (by
  // default the one of this thread's loop, the one its sockets send through).
  void send(Loop& loop, const std::string& instance, std::string message);
  void send(const std::string& instance, const Json& message);
  void send(const std::string& instance, std::string message);
  void publish(Loop& loop, const std::string& channel, std::string message);
  void onFrame(const std::string& room, bool end, bool creatorSide, const Frame& frame);
  void onMessage(Loop& loop, std::string_view payload);
  void onRemoteJoin(Loop& loop, const std::string& roomId, const std::string& from);
  void onRemoteJoined(const std::string& roomId, const std::string& from);
  void endLocal(const std::string& roomId, bool creatorSide, const Frame& last);
  void heartbeat(Loop& loop);
  void checkPeers();
  void peerGone(const std::string& instance);
  void joinedHere(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay);

  const Options& options_;
  Counters& counters_;
  RoomRegistry registry_;
  std::vector<Loop> loops_;  // never resized: its elements are referred to
  const Script createScript_;
  const Script joinScript_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;

  std::mutex mutex_;
  std::unordered_map<std::string, PendingJoin> pending_;  // by room id
  std::map<std::string, Peer> peers_;                     // instances that hold the other end of a room
};

}  // namespace quillo::server
