#include "redis_rooms.h"

#include <openssl/sha.h>

#include <boost/asio/post.hpp>

#include "instance_message.h"
#include "local_rooms.h"

namespace quillo::server {

namespace asio = boost::asio;

namespace {

constexpr auto kBeat = std::chrono::milliseconds(500);
constexpr auto kAliveFor = std::chrono::milliseconds(2500);
constexpr int kMissesUntilGone = 4;  // consecutive answers that the key is gone
constexpr auto kJoinAnswerWithin = std::chrono::seconds(3);

const std::string kPrefix = "quillo:";

std::string roomKey(const std::string& id) { return kPrefix + "room:" + id; }
std::string aliveKey(const std::string& instance) { return kPrefix + "alive:" + instance; }
std::string channelOf(const std::string& instance) { return kPrefix + "instance:" + instance; }
// The store sees no client address, only a keyed hash of its network.
std::string rateKey(const std::string& network) {
  return kPrefix + "rate:" + base64(hmacSha1("quillo rooms per network", network));
}

// Counts the room against its network's window, then records where its
// creator waits. 1: made; 0: the network has used up its window.
const char* const kCreateScript = R"lua(
local limit = tonumber(ARGV[3])
if limit > 0 then
  local n = redis.call('INCR', KEYS[2])
  if n == 1 then redis.call('PEXPIRE', KEYS[2], ARGV[4]) end
  if n > limit then return 0 end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Takes the room for the one join that pairs it: the instance where its
// creator waits, or nil when the room is unknown, taken, expired, or its
// instance is gone.
const char* const kJoinScript = R"lua(
local owner = redis.call('GET', KEYS[1])
if not owner then return false end
redis.call('DEL', KEYS[1])
if redis.call('EXISTS', ARGV[1] .. owner) == 0 then return false end
return owner
)lua";

// What Redis answers to a script it does not know by its digest.
bool unknownScript(const RedisReply& r) { return r.kind == RedisReply::error && r.str.rfind("NOSCRIPT", 0) == 0; }

const Frame& peerLeft() {
  static const Frame f = frameOf(Json{{"type", "peer-left"}});
  return f;
}

}  // namespace

// The end of a room that another instance holds: what is delivered to it is
// published on that instance's channel.
class RedisRooms::RemoteEnd : public Endpoint {
 public:
  RemoteEnd(std::weak_ptr<RedisRooms> rooms, std::string instance, std::string roomId, bool creatorSide)
      : rooms_(std::move(rooms)),
        instance_(std::move(instance)),
        channel_(channelOf(instance_)),
        roomId_(std::move(roomId)),
        creatorSide_(creatorSide) {}

  void deliver(Frame text) override { send("frame", text); }
  void deliverAndFinish(Frame text) override { send("end", text); }
  void finish() override { send("end", nullptr); }
  const std::string& instance() const { return instance_; }

 private:
  void send(const char* kind, const Frame& text) {
    auto rooms = rooms_.lock();
    if (!rooms) return;
    rooms->publish(rooms->here(), channel_,
                   writeInstanceFrame(std::string_view(kind) == "end", roomId_, creatorSide_, text.get()));
  }

  std::weak_ptr<RedisRooms> rooms_;
  std::string instance_;
  std::string channel_;  // named once: every frame of the room goes there
  std::string roomId_;
  bool creatorSide_;
};

RedisRooms::Script::Script(const char* t) : text(t) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : digest) {
    sha += kHex[b >> 4];
    sha += kHex[b & 15];
  }
}

RedisRooms::RedisRooms(std::vector<asio::io_context*> loops, const Options& options, Counters& counters,
                       RedisAddress address)
    : options_(options),
      counters_(counters),
      registry_(RoomRegistry::Limits{options.maxRooms, options.roomWait, options.pairedLimit}),
      createScript_(kCreateScript),
      joinScript_(kJoinScript),
      strand_(asio::make_strand(*loops.at(0))),
      timer_(strand_) {
  const std::string base = randomHex(16);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    Loop l;
    l.ioc = loops[i];
    l.name = loops.size() == 1 ? base : base + "-" + std::to_string(i);
    l.commands = RedisLink::make(*l.ioc, address, options.redisTimeout);
    l.subscriber = RedisLink::make(*l.ioc, address, options.redisTimeout);
    l.publisher = RedisLink::make(*l.ioc, address, options.redisTimeout, RedisLink::Replies::none);
    loops_.push_back(std::move(l));
  }
}

RedisRooms::~RedisRooms() = default;

void RedisRooms::start() {
  std::weak_ptr<RedisRooms> weak = shared_from_this();
  for (auto& l : loops_) {
    Loop* loop = &l;
    l.subscriber->subscribe({channelOf(l.name)}, [weak, loop](std::string_view, std::string_view payload) {
      if (auto self = weak.lock()) self->onMessage(*loop, payload);
    });
    l.subscriber->start([](bool) {});
    // A message that never left counts as a failed command, like a command
    // that Redis failed.
    l.publisher->onUnsent([weak](std::size_t n) {
      if (auto self = weak.lock()) self->counters_.redisFailures += n;
    });
    l.publisher->start([](bool) {});
    l.commands->start([weak, loop](bool up) {
      if (!up) return;
      if (auto self = weak.lock()) self->heartbeat(*loop);  // at once, so that joins find this loop
    });
  }
  asio::post(strand_, [self = shared_from_this()] { self->checkPeers(); });
}

void RedisRooms::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
  for (auto& l : loops_) {
    l.commands->command({"DEL", aliveKey(l.name)}, [](RedisReply) {});
    l.commands->stop();
    l.publisher->stop();
    l.subscriber->stop();
  }
}

void RedisRooms::refuseBusy(const std::shared_ptr<Endpoint>& end, bool storeFailed) {
  if (storeFailed) ++counters_.redisFailures;
  ++counters_.refusedBusy;
  end->deliverAndFinish(errorFrame("busy"));
}

bool RedisRooms::available() const {
  for (const auto& l : loops_) {
    if (!l.commands->up() || !l.publisher->up() || !l.subscriber->up()) return false;
  }
  return true;
}

RedisRooms::Loop& RedisRooms::here() {
  for (auto& l : loops_) {
    if (l.ioc->get_executor().running_in_this_thread()) return l;
  }
  return loops_.front();
}

bool RedisRooms::ours(const std::string& name) const {
  for (const auto& l : loops_) {
    if (l.name == name) return true;
  }
  return false;
}

void RedisRooms::runScript(Loop& loop, const Script& script, std::vector<std::string> keysAndArgs, int keys,
                           RedisLink::Callback done) {
  std::vector<std::string> command{"EVALSHA", script.sha, std::to_string(keys)};
  command.insert(command.end(), keysAndArgs.begin(), keysAndArgs.end());
  loop.commands->command(std::move(command), [link = loop.commands, &script, keys, keysAndArgs = std::move(keysAndArgs),
                                              done = std::move(done)](RedisReply r) mutable {
    if (!unknownScript(r)) {
      done(std::move(r));
      return;
    }
    // Redis has not seen the script since it started: sent whole once, which
    // also makes it known by its digest from now on.
    std::vector<std::string> again{"EVAL", script.text, std::to_string(keys)};
    again.insert(again.end(), std::make_move_iterator(keysAndArgs.begin()), std::make_move_iterator(keysAndArgs.end()));
    link->command(std::move(again), std::move(done));
  });
}

void RedisRooms::send(const std::string& instance, const Json& message) { send(here(), instance, message.dump()); }

void RedisRooms::send(const std::string& instance, std::string message) { send(here(), instance, std::move(message)); }

void RedisRooms::send(Loop& loop, const std::string& instance, std::string message) {
  publish(loop, channelOf(instance), std::move(message));
}

void RedisRooms::publish(Loop& loop, const std::string& channel, std::string message) {
  ++counters_.crossInstanceMessages;
  // Nothing in the reply (how many instances took it) is needed: the far end
  // that is gone is found by its liveness key.
  loop.publisher->send({"PUBLISH", channel, message});
}

void RedisRooms::create(const std::shared_ptr<Endpoint>& creator, bool relay, const std::string& network) {
  if (!available()) {
    refuseBusy(creator);
    return;
  }
  // The creator's wait starts once Redis has recorded the room and the
  // creator is told of it, never earlier: a room must not expire before its
  // creator had it. Until then its deadline only backs up the command's own
  // (which always ends in an answer or a failure).
  const auto result = registry_.create(creator, relay, Clock::now() + options_.redisTimeout);
  if (result.status == RoomRegistry::CreateResult::busy) {
    refuseBusy(creator);
    return;
  }
  if (result.status != RoomRegistry::CreateResult::created) return;
  // The room is recorded as this loop's, the creator's.
  Loop& loop = here();
  runScript(loop, createScript_,
            {roomKey(result.roomId), rateKey(network), loop.name, std::to_string(options_.roomWait.count()),
             std::to_string(options_.rateLimit), std::to_string(options_.rateWindow.count())},
            2, [self = shared_from_this(), creator, id = result.roomId](RedisReply r) {
              if (r.kind == RedisReply::integer && r.number == 1) {
                // (The creator left meanwhile: nobody to tell; its key expires.)
                if (!self->registry_.startWait(id, Clock::now())) return;
                ++self->counters_.roomsCreated;
                creator->deliver(createdFrame(self->options_.ice, id));
                return;
              }
              self->registry_.leave(creator.get());
              if (r.kind == RedisReply::integer) {
                ++self->counters_.refusedRateLimited;
                creator->deliverAndFinish(errorFrame("rate-limited"));
              } else {
                self->refuseBusy(creator, true);
              }
            });
}

void RedisRooms::join(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) {
  if (!isRoomId(roomId)) {
    ++counters_.refusedUnavailable;
    joiner->deliverAndFinish(errorFrame("unavailable"));
    return;
  }
  if (!available()) {
    refuseBusy(joiner);
    return;
  }
  // The joiner's loop asks, and is named as where the joiner is.
  Loop& loop = here();
  runScript(loop, joinScript_, {roomKey(roomId), kPrefix + "alive:"}, 1,
            [self = shared_from_this(), &loop, joiner, roomId, relay](RedisReply r) {
              if (r.kind == RedisReply::text && self->ours(r.str)) {
                self->joinedHere(joiner, roomId, relay);
              } else if (r.kind == RedisReply::text) {
                {
                  std::lock_guard lock(self->mutex_);
                  self->pending_[roomId] = PendingJoin{joiner, relay, Clock::now() + kJoinAnswerWithin};
                }
                self->send(loop, r.str, Json{{"t", "join"}, {"r", roomId}, {"from", loop.name}}.dump());
              } else if (r.kind == RedisReply::nil) {
                ++self->counters_.refusedUnavailable;
                joiner->deliverAndFinish(errorFrame("unavailable"));
              } else {
                self->refuseBusy(joiner, true);
              }
            });
}

// Both ends on this instance: paired here, as without Redis.
void RedisRooms::joinedHere(const std::shared_ptr<Endpoint>& joiner, const std::string& roomId, bool relay) {
  pairHere(registry_, counters_, options_.ice, joiner, roomId, relay);
}

void RedisRooms::signal(const Endpoint* from, std::string_view signal) {
  relaySignal(registry_, counters_, from, signal);
}

void RedisRooms::leave(const Endpoint* end) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      auto j = it->second.joiner.lock();
      if (!j || j.get() == end) {
        pending_.erase(it);
        break;
      }
    }
  }
  if (auto other = registry_.leave(end)) other->deliverAndFinish(peerLeft());
}

void RedisRooms::sweep(Clock::time_point now) {
  endExpired(registry_.expire(now), counters_);
  std::vector<std::shared_ptr<Endpoint>> unanswered;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      if (auto j = it->second.joiner.lock()) unanswered.push_back(std::move(j));
      it = pending_.erase(it);
    }
  }
  for (auto& j : unanswered) {
    ++counters_.refusedUnavailable;
    j->deliverAndFinish(errorFrame("unavailable"));
  }
}

// --- messages from other instances -------------------------------------------

void RedisRooms::onMessage(Loop& loop, std::string_view payload) {
  // Frames, by far the most, are read without building a tree.
  if (auto f = readInstanceFrame(payload)) {
    if (!isRoomId(f->room)) return;
    Frame frame;
    if (f->frame) frame = std::make_shared<const std::string>(std::move(*f->frame));
    onFrame(f->room, f->end, f->creatorSide, frame);
    return;
  }
  const Json m = Json::parse(payload, nullptr, false);
  if (!m.is_object()) return;
  const auto t = m.value("t", std::string());
  const auto room = m.value("r", std::string());
  if (!isRoomId(room)) return;
  if (t == "join") {
    onRemoteJoin(loop, room, m.value("from", std::string()));
  } else if (t == "joined") {
    onRemoteJoined(room, m.value("from", std::string()));
  } else if (t == "refused") {
    std::shared_ptr<Endpoint> joiner;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(room);
      if (it == pending_.end()) return;
      joiner = it->second.joiner.lock();
      pending_.erase(it);
    }
    if (joiner) {
      ++counters_.refusedUnavailable;
      joiner->deliverAndFinish(errorFrame("unavailable"));
    }
  } else if (t == "frame" || t == "end") {
    const bool creatorSide = m.value("to", std::string()) == "c";
    Frame frame;
    if (auto f = m.find("f"); f != m.end() && f->is_string())
      frame = std::make_shared<const std::string>(f->get<std::string>());
    onFrame(room, t == "end", creatorSide, frame);
  }
}

// A frame for an end here (the last one, when `end`).
void RedisRooms::onFrame(const std::string& room, bool end, bool creatorSide, const Frame& frame) {
  if (end) {
    endLocal(room, creatorSide, frame);
    return;
  }
  auto local = registry_.endOf(room, creatorSide);
  if (local && frame && !dynamic_cast<RemoteEnd*>(local.get())) local->deliver(frame);
}

// A joiner on instance `from` asks for a room whose creator waits here.
// It came on the channel of the loop where the creator is (`loop`), which
// answers through its own connection: the creator's signals go the same way,
// so "joined" reaches the other instance ahead of the first of them.
void RedisRooms::onRemoteJoin(Loop& loop, const std::string& roomId, const std::string& from) {
  if (from.empty() || from.size() > 64) return;
  auto remote = std::make_shared<RemoteEnd>(weak_from_this(), from, roomId, false);
  auto joined = registry_.join(remote, roomId, Clock::now());
  if (!joined) {
    send(loop, from, Json{{"t", "refused"}, {"r", roomId}}.dump());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    peers_[from].rooms[roomId] = remote;
  }
  ++counters_.roomsPaired;
  // Published before the creator can answer, so that "joined" reaches the
  // other instance ahead of the first signal.
  send(loop, from, Json{{"t", "joined"}, {"r", roomId}, {"from", loop.name}}.dump());
  joined->creator->deliver(peerJoinedFrame(options_.ice, joined->creatorRelay));
}

// The creator's instance paired the room: the joiner here is told.
void RedisRooms::onRemoteJoined(const std::string& roomId, const std::string& from) {
  if (from.empty() || from.size() > 64) return;
  PendingJoin p;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(roomId);
    if (it != pending_.end()) {
      p = it->second;
      pending_.erase(it);
    }
  }
  auto joiner = p.joiner.lock();
  auto remote = std::make_shared<RemoteEnd>(weak_from_this(), from, roomId, true);
  if (!joiner || !registry_.adopt(roomId, remote, joiner, Clock::now())) {
    // Gone in the meantime: the creator's side ends as if it had left.
    send(from, Json{{"t", "end"}, {"r", roomId}, {"to", "c"}, {"f", *peerLeft()}});
    if (joiner) joiner->deliverAndFinish(errorFrame("unavailable"));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    peers_[from].rooms[roomId] = remote;
  }
  joiner->deliver(joinedFrame(options_.ice, p.relay));
}

// The other instance ended the room: its end here gets the last frame (if
// any) and is closed; nothing goes back.
void RedisRooms::endLocal(const std::string& roomId, bool creatorSide, const Frame& last) {
  auto local = registry_.endOf(roomId, creatorSide);
  if (!local || dynamic_cast<RemoteEnd*>(local.get())) return;
  registry_.leave(local.get());
  if (last) {
    local->deliverAndFinish(last);
  } else {
    local->finish();
  }
}

// --- liveness ------------------------------------------------------------------

void RedisRooms::heartbeat(Loop& loop) {
  loop.commands->command({"SET", aliveKey(loop.name), "1", "PX", std::to_string(kAliveFor.count())},
                         [this](RedisReply r) {
                           if (!r.ok()) ++counters_.redisFailures;
                         });
}

// Twice a second: this instance says it is alive, and asks after every
// instance that holds the other end of one of its rooms.
void RedisRooms::checkPeers() {
  if (stopped_) return;
  for (auto& l : loops_) heartbeat(l);
  std::vector<std::string> toAsk;
  {
    std::lock_guard lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto& rooms = it->second.rooms;
      for (auto r = rooms.begin(); r != rooms.end();) {
        r = registry_.endOf(r->first, true) ? std::next(r) : rooms.erase(r);
      }
      if (rooms.empty()) {
        it = peers_.erase(it);
      } else {
        toAsk.push_back(it->first);
        ++it;
      }
    }
  }
  for (const auto& instance : toAsk) {
    loops_.front().commands->command({"EXISTS", aliveKey(instance)},
                                     [self = shared_from_this(), instance](RedisReply r) {
                                       if (r.kind != RedisReply::integer)
                                         return;  // no answer says nothing about the other instance
                                       bool gone = false;
                                       {
                                         std::lock_guard lock(self->mutex_);
                                         auto it = self->peers_.find(instance);
                                         if (it == self->peers_.end()) return;
                                         it->second.misses = r.number ? 0 : it->second.misses + 1;
                                         gone = it->second.misses >= kMissesUntilGone;
                                       }
                                       if (gone)
                                         asio::post(self->strand_, [self, instance] { self->peerGone(instance); });
                                     });
  }
  timer_.expires_after(kBeat);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->checkPeers();
  });
}

// An instance died: every room shared with it ends, and the end here is told
// "peer-left".
void RedisRooms::peerGone(const std::string& instance) {
  std::map<std::string, std::shared_ptr<Endpoint>> rooms;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(instance);
    if (it == peers_.end()) return;
    rooms = std::move(it->second.rooms);
    peers_.erase(it);
  }
  for (const auto& [room, _] : rooms) {
    for (const bool side : {true, false}) endLocal(room, side, peerLeft());
  }
}

}  // namespace quillo::server
