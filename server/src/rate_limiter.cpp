/*
 * Works out which client a request belongs to and keeps three kinds of limit: room creations per
 * network in fixed windows, open connections per network, and frames per socket. networkKey turns
 * an address into the key that WindowLimiter and ConnectionCounter count under. Those two lock
 * their own mutex around every call. TokenBucket takes no lock. A ConnectionCounter::Slot gives
 * its count back through release when it is destroyed or moved over.
 */
#include "rate_limiter.h"

#include <algorithm>

namespace quillo::server {

namespace asio = boost::asio;

std::string networkKey(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // Only the first 8 bytes, the /64 prefix, survive, so 2001:db8:1:2:a:b:c:d becomes
  // "2001:db8:1:2::/64".
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool trusted(const asio::ip::address& a, const std::vector<asio::ip::address>& proxies) {
  return std::find(proxies.begin(), proxies.end(), a) != proxies.end();
}

}  // namespace

asio::ip::address clientAddress(const asio::ip::address& peer, std::string_view forwardedFor,
                                const std::vector<asio::ip::address>& trustedProxies) {
  if (!trusted(peer, trustedProxies)) return peer;
  asio::ip::address client = peer;
  std::string_view rest = forwardedFor;
  while (!rest.empty()) {
    // Entries are taken from the right. With "a, b, c" and c trusted, c is read first, then b.
    const auto comma = rest.rfind(',');
    const std::string_view item = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(std::string(item), ec);
    if (ec) return client;  // malformed: keep the last address known for sure
    client = a;
    // If every listed address is trusted, the loop ends and the leftmost one read is returned.
    if (!trusted(a, trustedProxies)) return a;
  }
  return client;
}

bool WindowLimiter::allow(const std::string& key, Clock::time_point now) {
  if (limit_ == 0) return true;
  std::lock_guard lock(mutex_);
  Entry& e = entries_[key];
  // A count of 0 marks an entry that operator[] has just made, so its window starts now. For
  // example, with limit 2, a third event inside the window is refused, and the first one after the
  // window starts a fresh count.
  if (e.count == 0 || now - e.start >= window_) {
    e.start = now;
    e.count = 0;
  }
  if (e.count >= limit_) return false;
  ++e.count;
  return true;
}

void WindowLimiter::prune(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.start >= window_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t WindowLimiter::keyCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool TokenBucket::take(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // With rate 50 and burst 200, an empty bucket refills to 5 tokens after 0.1 s.
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

std::optional<ConnectionCounter::Slot> ConnectionCounter::acquire(const std::string& key) {
  std::lock_guard lock(mutex_);
  // operator[] adds a zero count for a network not seen before.
  auto& n = open_[key];
  if (limit_ && n >= limit_) {
    if (n == 0) open_.erase(key);
    return std::nullopt;
  }
  ++n;
  return Slot(this, key);
}

void ConnectionCounter::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(key);
  if (it == open_.end()) return;
  // Erasing at zero keeps keyCount equal to the number of networks with open connections.
  if (--it->second == 0) open_.erase(it);
}

std::size_t ConnectionCounter::count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second;
}

std::size_t ConnectionCounter::keyCount() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace quillo::server
