// Limits on clients: how many rooms one client network may create in a time
// window, and which address a request counts against.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quillo::server {

// The network a client address counts for: the address itself for IPv4 (and
// IPv4-mapped IPv6), its /64 prefix for IPv6, since one IPv6 subscriber
// usually holds a whole /64.
std::string networkKey(const boost::asio::ip::address& address);

// The client's address for a request that came from `peer`. When `peer` is
// one of the trusted proxies, the X-Forwarded-For list is read from its right
// end, skipping further trusted proxies; the first other address is the
// client. A missing or malformed header leaves `peer`.
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                                       const std::vector<boost::asio::ip::address>& trustedProxies);

// At most `limit` events per key in each window of `window` (fixed windows
// that start at a key's first event). A limit of 0 means unlimited.
class WindowLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  WindowLimiter(std::size_t limit, std::chrono::milliseconds window) : limit_(limit), window_(window) {}

  // Counts one event for `key`; false when the key has used up its window.
  bool allow(const std::string& key, Clock::time_point now);
  // Forgets keys whose windows have ended.
  void prune(Clock::time_point now);
  std::size_t keyCount() const;

 private:
  struct Entry {
    Clock::time_point start;
    std::size_t count = 0;
  };
  std::size_t limit_;
  std::chrono::milliseconds window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Open connections per client network (see networkKey): at most `limit` at
// once, 0 for no limit. A slot is held for a connection's whole life, from the
// accepted socket through its WebSocket, and given back when it ends.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(std::size_t limit) : limit_(limit) {}

  class Slot {
   public:
    Slot() = default;
    Slot(ConnectionCounter* counter, std::string key) : counter_(counter), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        counter_ = std::exchange(o.counter_, nullptr);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    bool held() const { return counter_ != nullptr; }

   private:
    void release() {
      if (counter_) counter_->release(key_);
      counter_ = nullptr;
    }
    ConnectionCounter* counter_ = nullptr;
    std::string key_;
  };

  // A slot for one more connection from `key`'s network; nullopt when that
  // network holds as many as it may.
  std::optional<Slot> acquire(const std::string& key);
  std::size_t count(const std::string& key) const;
  std::size_t keyCount() const;

 private:
  void release(const std::string& key);
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
};

// A token bucket for the frames of one socket (used from that socket's strand
// only): `burst` frames at once, refilled at `perSecond`.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double perSecond, double burst, Clock::time_point now)
      : rate_(perSecond), burst_(burst), tokens_(burst), last_(now) {}
  bool take(Clock::time_point now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace quillo::server
