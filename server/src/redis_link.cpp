#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

// Runs the callbacks of the replies hiredis's reader holds. Part of hiredis's
// asynchronous interface (what redisAsyncHandleRead runs after its read) and
// exported by the library, but not declared in the headers of every version.
extern "C" void redisProcessCallbacks(redisAsyncContext* ac);

namespace quillo::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReconnectDelay = std::chrono::milliseconds(300);
constexpr auto kTick = std::chrono::milliseconds(100);

RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::nil;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::integer;
      out.number = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::text;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::array;
      for (std::size_t i = 0; i < r->elements; ++i) out.items.push_back(copyReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// Bytes taken from the connection at a time.
constexpr std::size_t kReadChunk = 16 * 1024;

// Whether `fd` is ready for `events` right now.
bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

}  // namespace

bool parseRedisUrl(const std::string& url, RedisAddress& out) {
  RedisAddress a;
  if (url.rfind("unix:", 0) == 0) {
    a.unixPath = url.substr(url.rfind("unix://", 0) == 0 ? 7 : 5);
    if (a.unixPath.empty() || a.unixPath.front() != '/') return false;
    out = a;
    return true;
  }
  if (url.rfind("redis://", 0) != 0) return false;
  std::string rest = url.substr(8);
  if (rest.find('@') != std::string::npos) return false;
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    const std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      if (db.size() > 2 || db.find_first_not_of("0123456789") != std::string::npos) return false;
      a.database = std::stoi(db);
    }
  }
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return false;
    a.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return false;
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    a.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    a.host = rest;
  }
  if (a.host.empty() || a.host.find_first_of(" \t/?#") != std::string::npos) return false;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    a.port = std::stoi(port);
    if (a.port < 1 || a.port > 65535) return false;
  }
  if (a.host == "localhost") a.host = "127.0.0.1";
  out = a;
  return true;
}

// A command's words as hiredis takes them: their addresses and lengths, on the
// stack for every command this service gives (the longest has nine words).
struct CommandWords {
  template <typename Words>
  explicit CommandWords(const Words& all) {
    for (const auto& w : all) {
      words.push_back(w.data());
      lengths.push_back(w.size());
    }
  }
  int count() const { return static_cast<int>(words.size()); }
  boost::container::small_vector<const char*, 16> words;
  boost::container::small_vector<size_t, 16> lengths;
};

// A command formatted by hiredis, in the buffer hiredis made for it.
struct FormattedCommand {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> text;
  std::size_t size = 0;
};

struct RedisLink::Impl : std::enable_shared_from_this<RedisLink::Impl> {
  Impl(asio::io_context& ioc, RedisAddress address, std::chrono::milliseconds timeout, Replies replies)
      : loop(ioc.get_executor()), address(std::move(address)), timeout(timeout), replies(replies), ticker(loop) {}

  ~Impl() {
    if (!ac) return;
    pending.clear();  // nobody is told any more
    onMessage = nullptr;
    ac->onDisconnect = nullptr;
    redisAsyncFree(ac);
  }

  // The descriptor of the current connection and hiredis's interest in it.
  struct Watch {
    explicit Watch(asio::io_context::executor_type e, int fd) : descriptor(e, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool alive = true;
    bool wantWrite = false;
    bool reading = false, writeArmed = false, flushPosted = false;
    std::unique_ptr<char[]> chunk;  // what a read takes, once connected
  };

  struct Pending {
    Clock::time_point deadline;
    Callback done;
  };
  // A command given while the connection is being made, sent once it is up.
  struct Held {
    std::uint64_t id;
    std::vector<std::string> args;
  };
  // The same on a link without replies, with its own deadline.
  struct HeldSend {
    Clock::time_point deadline;
    FormattedCommand command;
  };

  // Run by one thread: everything here happens on it.
  asio::io_context::executor_type loop;
  RedisAddress address;
  std::chrono::milliseconds timeout;
  Replies replies;
  asio::steady_timer ticker;
  redisAsyncContext* ac = nullptr;
  std::shared_ptr<Watch> watch;
  std::map<std::uint64_t, Pending> pending;
  std::vector<Held> held;  // their callbacks wait in `pending`, with their deadlines
  std::uint64_t nextId = 0;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> isUp{false};
  Clock::time_point reconnectAt{};
  StateHandler onState;
  std::vector<std::string> channels;
  MessageHandler onMessage;
  // Without replies: commands held while connecting, where each command
  // given to the current connection ends in the bytes given to it so far
  // (oldest first, until written out), and who hears of commands that never left.
  std::vector<HeldSend> heldSends;
  std::deque<std::uint64_t> sentEnds;
  std::uint64_t appended = 0;
  std::function<void(std::size_t)> onUnsent;

  // --- hiredis's event hooks ------------------------------------------------

  // Once connected, the connection is read for as long as it lasts (replies
  // and subscribed messages can come at any time), so hiredis's wish to read
  // only starts that.
  static void addRead(void* p) {
    auto* self = static_cast<Impl*>(p);
    if (self->watch && self->ac && (self->ac->c.flags & REDIS_CONNECTED)) self->readOn(self->watch);
  }
  static void delRead(void*) {}
  // Commands given during one turn of the loop go out together at its end,
  // written at once; only a connection that does not take them all (or one
  // still being made) is waited on until it can take more.
  static void addWrite(void* p) {
    auto* self = static_cast<Impl*>(p);
    if (!self->watch) return;
    self->watch->wantWrite = true;
    if (!self->ac || !(self->ac->c.flags & REDIS_CONNECTED) || self->watch->writeArmed) {
      self->armWrite(self->watch);
      return;
    }
    if (self->watch->flushPosted) return;
    self->watch->flushPosted = true;
    asio::post(self->loop, [self = self->shared_from_this(), w = self->watch] {
      w->flushPosted = false;
      if (!w->alive || !w->wantWrite || !self->ac || w->writeArmed) return;
      redisAsyncHandleWrite(self->ac);
      if (w->alive && w->wantWrite && self->ac) self->armWrite(w);
      self->settle();
    });
  }
  static void delWrite(void* p) {
    auto* self = static_cast<Impl*>(p);
    if (self->watch) self->watch->wantWrite = false;
  }
  // The context is being freed: stop watching its descriptor, which hiredis
  // closes itself.
  static void cleanup(void* p) {
    auto* self = static_cast<Impl*>(p);
    if (!self->watch) return;
    self->watch->alive = false;
    boost::system::error_code ignored;
    self->watch->descriptor.cancel(ignored);
    self->watch->descriptor.release();
    self->watch.reset();
  }

  // Reads what the connection has into hiredis's reader and runs the
  // callbacks of every whole reply, then reads on. The read is the socket
  // layer's own: it tries the descriptor first and waits only when nothing
  // is there, where waiting for readiness and then reading would re-arm the
  // descriptor's registration (a system call) before every read, and ask
  // once more whether more is waiting after it.
  void readOn(const std::shared_ptr<Watch>& w) {
    if (w->reading || !w->alive) return;
    if (!w->chunk) w->chunk = std::make_unique<char[]>(kReadChunk);
    w->reading = true;
    w->descriptor.async_read_some(asio::buffer(w->chunk.get(), kReadChunk),
                                  [self = shared_from_this(), w](boost::system::error_code ec, std::size_t n) {
                                    w->reading = false;
                                    if (!w->alive || !self->ac) return;
                                    if (ec || n == 0) {
                                      // The end of the stream or an error: hiredis reads the descriptor
                                      // itself, finds out the same, and disconnects.
                                      if (ec != asio::error::operation_aborted) redisAsyncHandleRead(self->ac);
                                      return;
                                    }
                                    // Without replies nothing should come; whatever does (a Redis that
                                    // does not know CLIENT REPLY answers every command) is let go unread.
                                    if (self->replies == Replies::read) {
                                      // A reader in error makes the callbacks' run disconnect.
                                      redisReaderFeed(self->ac->c.reader, w->chunk.get(), n);
                                      redisProcessCallbacks(self->ac);
                                    }
                                    if (w->alive && self->ac) self->readOn(w);
                                  });
  }

  void armWrite(const std::shared_ptr<Watch>& w) {
    if (w->writeArmed || !w->alive) return;
    w->writeArmed = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this(),
                                                                        w](boost::system::error_code ec) {
      w->writeArmed = false;
      if (ec || !w->alive || !w->wantWrite || !self->ac) return;
      int rounds = 0;
      do {
        redisAsyncHandleWrite(self->ac);
      } while (++rounds < 64 && w->alive && w->wantWrite && self->ac && ready(w->descriptor.native_handle(), POLLOUT));
      if (w->alive && w->wantWrite) self->armWrite(w);
      self->settle();
    });
  }

  // --- connection -------------------------------------------------------------

  void connect() {
    if (stopped || ac) return;
    redisAsyncContext* c = address.unixPath.empty() ? redisAsyncConnect(address.host.c_str(), address.port)
                                                    : redisAsyncConnectUnix(address.unixPath.c_str());
    if (!c) {
      reconnectAt = Clock::now() + kReconnectDelay;
      return;
    }
    if (c->err) {
      redisAsyncFree(c);
      reconnectAt = Clock::now() + kReconnectDelay;
      return;
    }
    ac = c;
    ac->data = this;
    watch = std::make_shared<Watch>(loop, ac->c.fd);
    ac->ev.data = this;
    ac->ev.addRead = &Impl::addRead;
    ac->ev.delRead = &Impl::delRead;
    ac->ev.addWrite = &Impl::addWrite;
    ac->ev.delWrite = &Impl::delWrite;
    ac->ev.cleanup = &Impl::cleanup;
    redisAsyncSetConnectCallback(ac, &Impl::onConnected);
    redisAsyncSetDisconnectCallback(ac, &Impl::onDisconnected);
    // Learning that the connection is made needs a write event.
    addWrite(this);
  }

  static void onConnected(const redisAsyncContext* c, int status) {
    auto* self = static_cast<Impl*>(c->data);
    if (status != REDIS_OK) {
      // hiredis frees the context itself after this.
      self->lost();
      return;
    }
    if (self->watch) self->readOn(self->watch);
    if (self->replies == Replies::none) {
      // No replies from here on, not even to the database's choice.
      self->append(format({"CLIENT", "REPLY", "OFF"}), false);
      if (self->address.database) self->append(format({"SELECT", std::to_string(self->address.database)}), false);
      self->becameUp();
      return;
    }
    if (self->address.database) {
      const std::string db = std::to_string(self->address.database);
      const char* argv[] = {"SELECT", db.c_str()};
      const size_t lens[] = {6, db.size()};
      redisAsyncCommandArgv(self->ac, nullptr, nullptr, 2, argv, lens);
    }
    if (self->channels.empty()) {
      self->becameUp();
      return;
    }
    std::vector<const char*> argv{"SUBSCRIBE"};
    std::vector<size_t> lens{9};
    for (const auto& ch : self->channels) {
      argv.push_back(ch.c_str());
      lens.push_back(ch.size());
    }
    redisAsyncCommandArgv(self->ac, &Impl::onSubscribed, nullptr, static_cast<int>(argv.size()), argv.data(),
                          lens.data());
  }

  static void onDisconnected(const redisAsyncContext* c, int) {
    auto* self = static_cast<Impl*>(c->data);
    // What hiredis had not written out yet never reached Redis.
    self->settle();
    self->unsent(self->sentEnds.size());
    self->sentEnds.clear();
    self->appended = 0;
    self->lost();
  }

  void becameUp() {
    if (isUp.exchange(true)) return;
    sendHeld();
    if (onState) onState(true);
  }

  // What was given while connecting goes out now, in order, behind the
  // connection's own set-up (the database's choice, the subscription).
  void sendHeld() {
    auto all = std::move(held);
    held.clear();
    for (auto& h : all) {
      if (pending.count(h.id)) send(h.id, h.args);  // not failed meanwhile for its deadline
    }
    auto sends = std::move(heldSends);
    heldSends.clear();
    for (auto& h : sends) append(std::move(h.command));
  }

  // The connection is gone (hiredis frees the context): try again shortly.
  // (The descriptor is let go by `cleanup`, never closed here.)
  void lost() {
    ac = nullptr;
    reconnectAt = Clock::now() + kReconnectDelay;
    failAll();
    if (isUp.exchange(false) && onState) onState(false);
  }

  void failAll() {
    held.clear();
    unsent(heldSends.size());
    heldSends.clear();
    auto all = std::move(pending);
    pending.clear();
    for (auto& [_, p] : all) p.done(RedisReply{});
  }

  static void onReply(redisAsyncContext* c, void* r, void* privdata) {
    auto* self = static_cast<Impl*>(c->data);
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(privdata));
    auto it = self->pending.find(id);
    if (it == self->pending.end()) return;  // answered already: it was too late
    auto done = std::move(it->second.done);
    self->pending.erase(it);
    done(copyReply(static_cast<redisReply*>(r)));
  }

  static void onSubscribed(redisAsyncContext* c, void* r, void*) {
    auto* self = static_cast<Impl*>(c->data);
    auto* reply = static_cast<redisReply*>(r);
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
    // Read where hiredis holds it: nothing is copied on the way.
    const auto text = [](const redisReply* e) {
      return e->str ? std::string_view(e->str, e->len) : std::string_view();
    };
    const std::string_view kind = text(reply->element[0]);
    if (kind == "subscribe") {
      self->becameUp();
    } else if (kind == "message" && self->onMessage && reply->element[1]->str && reply->element[2]->str) {
      self->onMessage(text(reply->element[1]), text(reply->element[2]));
    }
  }

  // Every tick: late commands fail, and a lost connection is made again.
  void tick() {
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      auto done = std::move(it->second.done);
      it = pending.erase(it);
      done(RedisReply{});
    }
    // Held commands that failed for their deadline are let go (a connection
    // can take long to be made, or refused, when Redis's host does not answer).
    std::erase_if(held, [this](const Held& h) { return !pending.count(h.id); });
    const auto late = std::erase_if(heldSends, [now](const HeldSend& h) { return h.deadline <= now; });
    unsent(late);
    if (!ac && !stopped && now >= reconnectAt) connect();
    if (stopped) return;
    ticker.expires_after(kTick);
    ticker.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->tick();
    });
  }

  // --- a link without replies -----------------------------------------------

  static FormattedCommand format(std::initializer_list<std::string_view> words) {
    CommandWords argv(words);
    char* text = nullptr;
    const int size = redisFormatCommandArgv(&text, argv.count(), argv.words.data(), argv.lengths.data());
    FormattedCommand out;
    out.text.reset(text);
    out.size = size > 0 && text ? static_cast<std::size_t>(size) : 0;
    return out;
  }

  void unsent(std::size_t n) {
    if (n && onUnsent) onUnsent(n);
  }

  // Forgets the commands hiredis has written out.
  void settle() {
    if (!ac || sentEnds.empty()) return;
    const std::uint64_t written = appended - sdslen(ac->c.obuf);
    while (!sentEnds.empty() && sentEnds.front() <= written) sentEnds.pop_front();
  }

  // Queues a formatted command behind the ones before it, to go out at the
  // end of the loop's turn; `counted`: one given to send(), whose loss counts.
  void append(FormattedCommand command, bool counted = true) {
    if (!command.size || redisAppendFormattedCommand(&ac->c, command.text.get(), command.size) != REDIS_OK) {
      if (counted) unsent(1);
      return;
    }
    appended += command.size;
    if (counted) sentEnds.push_back(appended);
    addWrite(this);
  }

  void sendWithoutReply(FormattedCommand command) {
    if (!ac || stopped) {
      unsent(1);
      return;
    }
    if (!isUp) {
      heldSends.push_back(HeldSend{Clock::now() + timeout, std::move(command)});
      return;
    }
    append(std::move(command));
  }

  // A command while the link is up is sent at once. One given while the
  // connection is being made waits for it (within its deadline, like any
  // command): nothing has failed yet, and a service starting up gives its
  // first commands before its links are up. With no connection at all (Redis
  // refused or lost it, and the next attempt is still to come) it fails at once.
  void run(std::vector<std::string> args, Callback done) {
    if (!ac || stopped) {
      done(RedisReply{});
      return;
    }
    const auto id = ++nextId;
    pending.emplace(id, Pending{Clock::now() + timeout, std::move(done)});
    if (!isUp) {
      held.push_back(Held{id, std::move(args)});
      return;
    }
    send(id, args);
  }

  void send(std::uint64_t id, const std::vector<std::string>& args) {
    CommandWords argv(args);
    if (redisAsyncCommandArgv(ac, &Impl::onReply, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)),
                              argv.count(), argv.words.data(), argv.lengths.data()) != REDIS_OK) {
      auto it = pending.find(id);
      if (it != pending.end()) {
        auto cb = std::move(it->second.done);
        pending.erase(it);
        cb(RedisReply{});
      }
    }
  }
};

std::shared_ptr<RedisLink> RedisLink::make(asio::io_context& ioc, RedisAddress address,
                                           std::chrono::milliseconds timeout, Replies replies) {
  // hiredis writes with write(), which on a connection Redis has reset (Redis
  // killed with a command still to go) raises SIGPIPE, whose default ends
  // the process. The failed write is an error like any other here: the
  // signal is ignored, unless the program already handles it.
  static std::once_flag quietPipes;
  std::call_once(quietPipes, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
  auto link = std::shared_ptr<RedisLink>(new RedisLink());
  link->impl_ = std::make_shared<Impl>(ioc, std::move(address), timeout, replies);
  return link;
}

// stop() is for a running loop; at the very end the context is only freed.
RedisLink::~RedisLink() = default;

// Everything is done on the link's loop: at once when called there, else
// handed to it.
void RedisLink::start(StateHandler onState) {
  asio::dispatch(impl_->loop, [impl = impl_, onState = std::move(onState)]() mutable {
    if (impl->started) return;
    impl->started = true;
    impl->onState = std::move(onState);
    impl->connect();
    impl->tick();
  });
}

void RedisLink::stop() {
  if (!impl_) return;
  asio::dispatch(impl_->loop, [impl = impl_] {
    if (impl->stopped) return;
    impl->stopped = true;
    impl->ticker.cancel();
    impl->onState = nullptr;
    // Commands that wait for no reply go out now, as far as the connection
    // takes them without waiting.
    if (impl->ac && impl->replies == Replies::none && sdslen(impl->ac->c.obuf) &&
        !(impl->ac->c.flags & REDIS_IN_CALLBACK))
      redisAsyncHandleWrite(impl->ac);
    if (impl->ac) {
      // Commands already given are sent and answered; then the link closes.
      redisAsyncDisconnect(impl->ac);
    }
    impl->failAll();
    impl->isUp = false;
  });
}

void RedisLink::command(std::vector<std::string> args, Callback done) {
  asio::dispatch(impl_->loop, [impl = impl_, args = std::move(args), done = std::move(done)]() mutable {
    impl->run(std::move(args), std::move(done));
  });
}

void RedisLink::send(std::initializer_list<std::string_view> words) {
  // Formatted here, on whichever thread: the loop only appends it.
  asio::dispatch(impl_->loop, [impl = impl_, command = Impl::format(words)]() mutable {
    impl->sendWithoutReply(std::move(command));
  });
}

void RedisLink::onUnsent(std::function<void(std::size_t)> handler) {
  asio::dispatch(impl_->loop,
                 [impl = impl_, handler = std::move(handler)]() mutable { impl->onUnsent = std::move(handler); });
}

void RedisLink::subscribe(std::vector<std::string> channels, MessageHandler handler) {
  asio::dispatch(impl_->loop, [impl = impl_, channels = std::move(channels), handler = std::move(handler)]() mutable {
    impl->channels = std::move(channels);
    impl->onMessage = std::move(handler);
  });
}

bool RedisLink::up() const { return impl_->isUp; }

}  // namespace quillo::server
