/*
 * Builds the JSON frames sent to the ends of a room and runs the single-instance room service on a
 * RoomRegistry. create checks the per-network rate limiter, then the registry. join and signal
 * hand the work to the free functions pairHere and relaySignal, which take the registry, counters
 * and ICE settings as arguments. sweep ends expired rooms and prunes the limiter at most once
 * every ten seconds. Each counter is bumped before the frame it counts is delivered.
 */
#include "local_rooms.h"

namespace quillo::server {

Frame createdFrame(const IceConfig& ice, const std::string& roomId) {
  // The relay credential, when asked for, comes once the room pairs.
  return frameOf(Json{{"type", "created"},
                      {"roomId", roomId},
                      {"iceServers", iceServers(ice, false, std::chrono::system_clock::now())}});
}

Frame joinedFrame(const IceConfig& ice, bool relay) {
  return frameOf(Json{{"type", "joined"}, {"iceServers", iceServers(ice, relay, std::chrono::system_clock::now())}});
}

// creatorRelay is the relay choice the creator made at create time, so a creator who asked for the
// relay gets its credential with "peer-joined" and not with "created".
Frame peerJoinedFrame(const IceConfig& ice, bool creatorRelay) {
  return frameOf(
      Json{{"type", "peer-joined"}, {"iceServers", iceServers(ice, creatorRelay, std::chrono::system_clock::now())}});
}

// The signal is spliced in raw, not escaped, so it must already be a JSON value: {"sdp":"x"} gives
// {"type":"signal","signal":{"sdp":"x"}}. The reserve is the exact final length, so the string
// allocates once.
Frame signalFrame(std::string_view signal) {
  constexpr std::string_view head = R"({"type":"signal","signal":)";
  std::string out;
  out.reserve(head.size() + signal.size() + 1);
  out.append(head).append(signal).push_back('}');
  return std::make_shared<const std::string>(std::move(out));
}

// The "expired" frame is built only when some creator waits, and that one frame object is shared
// by all of them. Each waiting creator adds one to roomsExpired. Paired ends are finished with no
// frame and are not counted.
void endExpired(RoomRegistry::Expired expired, Counters& counters) {
  if (!expired.waitingCreators.empty()) {
    const auto message = errorFrame("expired");
    for (auto& e : expired.waitingCreators) {
      ++counters.roomsExpired;
      e->deliverAndFinish(message);
    }
  }
  for (auto& e : expired.pairedEnds) e->finish();
}

LocalRooms::LocalRooms(const Options& options, Counters& counters)
    : options_(options),
      counters_(counters),
      registry_(RoomRegistry::Limits{options.maxRooms, options.roomWait, options.pairedLimit}),
      createLimiter_(options.rateLimit, options.rateWindow) {}

// The rate limit is checked before the registry, so a refused request takes no room slot. A status
// other than busy or created returns with no frame and no count.
void LocalRooms::create(const std::shared_ptr<Endpoint>& creator, bool relay, const std::string& network) {
  const auto now = Clock::now();
  if (!createLimiter_.allow(network, now)) {
    ++counters_.refusedRateLimited;
    creator->deliverAndFinish(errorFrame("rate-limited"));
    return;
  }
  const auto result = registry_.create(creator, relay, now);
  if (result.status == RoomRegistry::CreateResult::busy) {
    ++counters_.refusedBusy;
    creator->deliverAndFinish(errorFrame("busy"));
    return;
  }
  if (result.status != RoomRegistry::CreateResult::created) return;
  ++counters_.roomsCreated;
  creator->deliver(createdFrame(options_.ice, result.roomId));
}

void pairHere(RoomRegistry& registry, Counters& counters, const IceConfig& ice, const std::shared_ptr<Endpoint>& joiner,
              const std::string& roomId, bool relay) {
  std::optional<RoomRegistry::Joined> joined;
  // A malformed id never reaches the registry, and it gets the same "unavailable" answer as a room
  // that does not exist or is not waiting.
  if (isRoomId(roomId)) joined = registry.join(joiner, roomId, RoomRegistry::Clock::now());
  if (!joined) {
    ++counters.refusedUnavailable;
    joiner->deliverAndFinish(errorFrame("unavailable"));
    return;
  }
  ++counters.roomsPaired;
  // The joiner is told before the creator. Each frame carries ICE servers built for that end's own
  // relay choice.
  joiner->deliver(joinedFrame(ice, relay));
  joined->creator->deliver(peerJoinedFrame(ice, joined->creatorRelay));
}

void relaySignal(RoomRegistry& registry, Counters& counters, const Endpoint* from, std::string_view signal) {
  // With no peer (the sender is unpaired or unknown), the signal is dropped silently and not
  // counted.
  auto peer = registry.peerOf(from);
  if (!peer) return;
  ++counters.signalsRelayed;
  peer->deliver(signalFrame(signal));
}

void LocalRooms::join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) {
  pairHere(registry_, counters_, options_.ice, joiner, roomId, relay);
}

void LocalRooms::signal(const Endpoint* from, std::string_view signal) {
  relaySignal(registry_, counters_, from, signal);
}

void LocalRooms::leave(const Endpoint* end) {
  // Only the other end, when the registry returns one, gets "peer-left" and is finished. The
  // leaving end is sent nothing here.
  if (auto other = registry_.leave(end)) other->deliverAndFinish(frameOf(Json{{"type", "peer-left"}}));
}

void LocalRooms::sweep(Clock::time_point now) {
  endExpired(registry_.expire(now), counters_);
  // lastPrune_ starts at construction. With sweeps every 3 s, the prune first runs at 12 s, then
  // at 24 s: at most once per ten seconds, however often sweep is called.
  if (now - lastPrune_ > std::chrono::seconds(10)) {
    createLimiter_.prune(now);
    lastPrune_ = now;
  }
}

}  // namespace quillo::server
