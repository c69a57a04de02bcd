// The rooms of the service: which socket waits as a creator, which two sockets
// are paired, and when each room runs out of time. Pure bookkeeping under one
// mutex; the sockets themselves are reached through the Endpoint interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillo::server {

// One end of a room: a WebSocket here, or one held by another instance.
// Each call is safe from any thread and never waits.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues a text frame for the end.
  virtual void deliver(std::shared_ptr<const std::string> text) = 0;
  // Queues a frame and then closes the end normally.
  virtual void deliverAndFinish(std::shared_ptr<const std::string> text) = 0;
  // Closes the end normally once what is queued is sent.
  virtual void finish() = 0;
};

class RoomRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using IdMaker = std::function<std::string()>;

  struct Limits {
    std::size_t maxRooms = 10000;
    std::chrono::milliseconds waitLimit{std::chrono::minutes(10)};   // creator alone
    std::chrono::milliseconds pairedLimit{std::chrono::minutes(5)};  // both ends, setting up
  };

  explicit RoomRegistry(Limits limits, IdMaker makeId = {});

  // A new room waiting for a joiner; refused when the service holds as many
  // rooms as it may, or when the endpoint already belongs to a room.
  struct CreateResult {
    enum Status { created, busy, alreadyInRoom } status;
    std::string roomId;
  };
  CreateResult create(const std::shared_ptr<Endpoint>& creator, bool relay, Clock::time_point now);

  // Starts the creator's wait afresh at `now`: for a room recorded elsewhere
  // first, whose creator learns of it only then. False when the room is gone
  // (its creator left, or its backstop deadline passed) or already paired.
  bool startWait(const std::string& roomId, Clock::time_point now);

  // Pairs `joiner` with the creator waiting in `roomId`. Fails ("unavailable")
  // for an unknown room, one already paired, one whose creator left or whose
  // time ran out, and for an endpoint that already belongs to a room.
  struct Joined {
    std::shared_ptr<Endpoint> creator;
    bool creatorRelay = false;
  };
  std::optional<Joined> join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, Clock::time_point now);

  // The other end of the endpoint's paired room; null when it has none.
  std::shared_ptr<Endpoint> peerOf(const Endpoint* endpoint) const;

  // Removes the endpoint's room. Returns the other end when the room was
  // paired and that end is still there (it is to be told "peer-left").
  std::shared_ptr<Endpoint> leave(const Endpoint* endpoint);

  // Ends every room whose time ran out by `now`: waiting creators (to be told
  // "expired") and both ends of rooms paired for longer than the paired limit
  // (to be closed quietly: their chats no longer need the service).
  struct Expired {
    std::vector<std::shared_ptr<Endpoint>> waitingCreators;
    std::vector<std::shared_ptr<Endpoint>> pairedEnds;
  };
  Expired expire(Clock::time_point now);

  // A room that pairs two given ends under an id chosen elsewhere (another
  // instance made the room); false when the id or an end is already in use.
  bool adopt(const std::string& roomId, const std::shared_ptr<Endpoint>& creator,
             const std::shared_ptr<Endpoint>& joiner, Clock::time_point now);

  // The end of a paired room on the given side; null when there is none.
  std::shared_ptr<Endpoint> endOf(const std::string& roomId, bool creatorSide) const;

  std::size_t roomCount() const;
  std::size_t waitingCount() const;
  // The earliest deadline of any room, if there is one.
  std::optional<Clock::time_point> nextDeadline() const;

 private:
  struct Room {
    std::weak_ptr<Endpoint> creator;
    std::weak_ptr<Endpoint> joiner;
    const Endpoint* creatorKey = nullptr;
    const Endpoint* joinerKey = nullptr;
    bool creatorRelay = false;
    bool paired = false;
    Clock::time_point deadline;
  };

  void removeLocked(std::unordered_map<std::string, Room>::iterator it);

  Limits limits_;
  IdMaker makeId_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<const Endpoint*, std::string> roomOf_;
  std::set<std::pair<Clock::time_point, std::string>> deadlines_;
  std::size_t waiting_ = 0;
};

}  // namespace quillo::server
