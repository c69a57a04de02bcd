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
