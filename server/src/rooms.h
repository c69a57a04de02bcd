// The rooms of the service as the WebSocket sessions see them: one interface,
// with the rooms held in this process's memory (LocalRooms) or shared by
// several instances through Redis (RedisRooms). A session hands each of its
// "create", "join" and "signal" messages to the rooms, and says when it is
// gone; the rooms answer every end through its Endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials.h"
#include "options.h"
#include "room_registry.h"

namespace quillo::server {

using Json = nlohmann::ordered_json;
using Frame = std::shared_ptr<const std::string>;

inline Frame frameOf(const Json& j) { return std::make_shared<const std::string>(j.dump()); }
inline Frame errorFrame(const char* code) { return frameOf(Json{{"type", "error"}, {"code", code}}); }

// Counts only: nothing about any one chat. Shown at /metrics.
struct Counters {
  std::atomic<std::uint64_t> roomsCreated{0}, roomsPaired{0}, signalsRelayed{0}, socketsAccepted{0};
  std::atomic<std::uint64_t> refusedBusy{0}, refusedRateLimited{0}, refusedUnavailable{0}, roomsExpired{0};
  std::atomic<std::uint64_t> closedSlowReader{0}, closedSilent{0}, refusedPerAddress{0};
  std::atomic<std::uint64_t> crossInstanceMessages{0}, redisFailures{0};
  std::atomic<std::uint64_t> messagesReceived{0};
};

class Rooms {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Rooms() = default;

  // Starts background work (a shared store's connections); called once the
  // event loop runs.
  virtual void start() {}
  virtual void stop() {}

  // "create" from an end of the client network `network`: the creator is
  // answered "created", or refused ("rate-limited", "busy") and closed.
  virtual void create(const std::shared_ptr<Endpoint>& creator, bool relay, const std::string& network) = 0;
  // "join" for `roomId`: the joiner is answered "joined" and the creator told
  // "peer-joined", or the joiner is refused ("unavailable", "busy") and closed.
  virtual void join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) = 0;
  // A "signal" from `from` (the JSON text of its `signal` object), forwarded
  // in order to the other end of its room.
  virtual void signal(const Endpoint* from, std::string_view signal) = 0;
  // `end` is gone: its room ends, and a paired other end is told "peer-left".
  virtual void leave(const Endpoint* end) = 0;
  // Ends rooms whose time ran out.
  virtual void sweep(Clock::time_point now) = 0;

  virtual std::size_t roomCount() const = 0;
  virtual std::size_t waitingCount() const = 0;
  // Whether new rooms can be made now (false while a shared store is gone).
  virtual bool available() const { return true; }
};

// The "created", "joined" and "peer-joined" answers, with the ICE servers
// each end gets.
Frame createdFrame(const IceConfig& ice, const std::string& roomId);
Frame joinedFrame(const IceConfig& ice, bool relay);
Frame peerJoinedFrame(const IceConfig& ice, bool creatorRelay);
// `signal`: the JSON text of the signal object, as the sender wrote it.
Frame signalFrame(std::string_view signal);

}  // namespace quillo::server
