// Rooms held in this process's memory: the single-instance service.
#pragma once

#include "rate_limiter.h"
#include "rooms.h"

namespace quillo::server {

class LocalRooms : public Rooms {
 public:
  LocalRooms(const Options& options, Counters& counters);

  void create(const std::shared_ptr<Endpoint>& creator, bool relay, const std::string& network) override;
  void join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) override;
  void signal(const Endpoint* from, std::string_view signal) override;
  void leave(const Endpoint* end) override;
  void sweep(Clock::time_point now) override;
  std::size_t roomCount() const override { return registry_.roomCount(); }
  std::size_t waitingCount() const override { return registry_.waitingCount(); }

 private:
  const Options& options_;
  Counters& counters_;
  RoomRegistry registry_;
  WindowLimiter createLimiter_;
  Clock::time_point lastPrune_ = Clock::now();
};

// What both kinds of rooms do once a room is known to be expired.
void endExpired(RoomRegistry::Expired expired, Counters& counters);

// Pairs `joiner` with the creator waiting in `roomId`, both held by this
// process, and tells both ends; "unavailable" when no such room waits here.
void pairHere(RoomRegistry& registry, Counters& counters, const IceConfig& ice, const std::shared_ptr<Endpoint>& joiner,
              const std::string& roomId, bool relay);

// Hands a signal to the other end of the sender's room, when it has one.
void relaySignal(RoomRegistry& registry, Counters& counters, const Endpoint* from, std::string_view signal);

}  // namespace quillo::server
