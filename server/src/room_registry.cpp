/*
 * Keeps the rooms in three structures under one mutex: rooms_ by id, roomOf_ from each end's
 * address to its room id, and deadlines_ ordered by time and then id, so the earliest deadline
 * comes first. Every public method holds mutex_ for its whole body. removeLocked runs only with
 * the lock held and takes a room out of all three structures at once, keeping waiting_ in step. A
 * room starts out waiting (create) or already paired (adopt), becomes paired in join, and ends
 * through leave or expire. Ends are held weakly, so an end that is gone makes join fail and is
 * skipped by peerOf and expire.
 */
#include "room_registry.h"

#include "credentials.h"

namespace quillo::server {

RoomRegistry::RoomRegistry(Limits limits, IdMaker makeId)
    : limits_(limits), makeId_(makeId ? std::move(makeId) : IdMaker(&makeRoomId)) {}

RoomRegistry::CreateResult RoomRegistry::create(const std::shared_ptr<Endpoint>& creator, bool relay,
                                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (roomOf_.count(creator.get())) return {CreateResult::alreadyInRoom, {}};
  // The limit counts waiting and paired rooms alike.
  if (rooms_.size() >= limits_.maxRooms) return {CreateResult::busy, {}};
  std::string id = makeId_();
  // A collision of 122 random bits does not happen; an id maker under test may.
  for (int tries = 0; rooms_.count(id); ++tries) {
    if (tries > 8) return {CreateResult::busy, {}};
    id = makeId_();
  }
  Room room;
  room.creator = creator;
  room.creatorKey = creator.get();
  room.creatorRelay = relay;
  room.deadline = now + limits_.waitLimit;
  // The entry is keyed by the exact pair, so room.deadline must always match it; every later
  // change erases the old pair first.
  deadlines_.emplace(room.deadline, id);
  rooms_.emplace(id, std::move(room));
  roomOf_.emplace(creator.get(), id);
  ++waiting_;
  return {CreateResult::created, id};
}

bool RoomRegistry::startWait(const std::string& roomId, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(roomId);
  if (it == rooms_.end() || it->second.paired) return false;
  Room& room = it->second;
  // Without this erase, a stale entry would make expire end the room at its old time.
  deadlines_.erase({room.deadline, roomId});
  room.deadline = now + limits_.waitLimit;
  deadlines_.emplace(room.deadline, roomId);
  return true;
}

std::optional<RoomRegistry::Joined> RoomRegistry::join(const std::shared_ptr<Endpoint>& joiner,
                                                       const std::string& roomId, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (roomOf_.count(joiner.get())) return std::nullopt;
  auto it = rooms_.find(roomId);
  if (it == rooms_.end()) return std::nullopt;
  Room& room = it->second;
  // A room past its deadline that no sweep has removed yet is refused here.
  if (room.paired || now >= room.deadline) return std::nullopt;
  auto creator = room.creator.lock();
  // A room whose creator is gone stays in place until leave or expire removes it.
  if (!creator) return std::nullopt;

  deadlines_.erase({room.deadline, roomId});
  room.paired = true;
  room.joiner = joiner;
  room.joinerKey = joiner.get();
  // The paired limit replaces what is left of the wait: with the defaults, a creator who waited 9
  // minutes gets 5 more from the join.
  room.deadline = now + limits_.pairedLimit;
  deadlines_.emplace(room.deadline, roomId);
  roomOf_.emplace(joiner.get(), roomId);
  --waiting_;
  return Joined{std::move(creator), room.creatorRelay};
}

std::shared_ptr<Endpoint> RoomRegistry::peerOf(const Endpoint* endpoint) const {
  std::lock_guard lock(mutex_);
  auto at = roomOf_.find(endpoint);
  if (at == roomOf_.end()) return nullptr;
  auto it = rooms_.find(at->second);
  if (it == rooms_.end() || !it->second.paired) return nullptr;
  const Room& room = it->second;
  // The raw keys outlive the weak pointers, so an end is still matched to its side after its
  // object is gone.
  return endpoint == room.creatorKey ? room.joiner.lock() : room.creator.lock();
}

void RoomRegistry::removeLocked(std::unordered_map<std::string, Room>::iterator it) {
  Room& room = it->second;
  // waiting_ counts unpaired rooms only, as create and join keep it.
  if (!room.paired) --waiting_;
  deadlines_.erase({room.deadline, it->first});
  if (room.creatorKey) roomOf_.erase(room.creatorKey);
  if (room.joinerKey) roomOf_.erase(room.joinerKey);
  rooms_.erase(it);
}

std::shared_ptr<Endpoint> RoomRegistry::leave(const Endpoint* endpoint) {
  std::lock_guard lock(mutex_);
  auto at = roomOf_.find(endpoint);
  if (at == roomOf_.end()) return nullptr;
  auto it = rooms_.find(at->second);
  if (it == rooms_.end()) {
    // A roomOf_ entry with no room is dropped, so a second call returns at once.
    roomOf_.erase(at);
    return nullptr;
  }
  std::shared_ptr<Endpoint> other;
  if (it->second.paired) {
    other = endpoint == it->second.creatorKey ? it->second.joiner.lock() : it->second.creator.lock();
  }
  removeLocked(it);
  return other;
}

RoomRegistry::Expired RoomRegistry::expire(Clock::time_point now) {
  Expired out;
  std::lock_guard lock(mutex_);
  // Each pass erases the front entry, either directly or through removeLocked, so the loop always
  // advances.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const std::string id = deadlines_.begin()->second;
    auto it = rooms_.find(id);
    if (it == rooms_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    Room& room = it->second;
    if (room.paired) {
      if (auto c = room.creator.lock()) out.pairedEnds.push_back(std::move(c));
      if (auto j = room.joiner.lock()) out.pairedEnds.push_back(std::move(j));
    } else if (auto c = room.creator.lock()) {
      out.waitingCreators.push_back(std::move(c));
    }
    removeLocked(it);
  }
  return out;
}

bool RoomRegistry::adopt(const std::string& roomId, const std::shared_ptr<Endpoint>& creator,
                         const std::shared_ptr<Endpoint>& joiner, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // waiting_ is left unchanged because the room is paired from the start.
  if (rooms_.count(roomId) || roomOf_.count(creator.get()) || roomOf_.count(joiner.get())) return false;
  Room room;
  room.creator = creator;
  room.creatorKey = creator.get();
  room.joiner = joiner;
  room.joinerKey = joiner.get();
  room.paired = true;
  room.deadline = now + limits_.pairedLimit;
  deadlines_.emplace(room.deadline, roomId);
  rooms_.emplace(roomId, std::move(room));
  roomOf_.emplace(creator.get(), roomId);
  roomOf_.emplace(joiner.get(), roomId);
  return true;
}

std::shared_ptr<Endpoint> RoomRegistry::endOf(const std::string& roomId, bool creatorSide) const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(roomId);
  // Null for a room that is still waiting, even on the creator's side.
  if (it == rooms_.end() || !it->second.paired) return nullptr;
  return creatorSide ? it->second.creator.lock() : it->second.joiner.lock();
}

std::size_t RoomRegistry::roomCount() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

std::size_t RoomRegistry::waitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::optional<RoomRegistry::Clock::time_point> RoomRegistry::nextDeadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

}  // namespace quillo::server
