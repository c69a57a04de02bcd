// What every session of one service shares: its settings, its rooms, its
// files, its limits, its counts, and the sessions still open (so that
// stopping can close them).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "options.h"
#include "rate_limiter.h"
#include "rooms.h"
#include "site_files.h"

namespace quillo::server {

inline constexpr const char* kServerName = "quillo-server";

// A session that stopping can close.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void shutdown() = 0;
};

class SharedState {
 public:
  explicit SharedState(Options options);

  const Options options;
  Counters counters;
  std::shared_ptr<Rooms> rooms;
  SiteFiles files;
  ConnectionCounter connections;
  std::atomic<std::size_t> sockets{0};
  std::atomic<bool> stopping{false};

  // A socket gave back a large read buffer: the sweeper hands free memory
  // back to the system soon.
  void noteLargeBufferFreed() { largeBufferFreed_.store(true, std::memory_order_relaxed); }
  bool takeLargeBufferFreed() { return largeBufferFreed_.exchange(false, std::memory_order_relaxed); }

  void track(const void* key, std::weak_ptr<Closable> c);
  void untrack(const void* key);
  std::vector<std::shared_ptr<Closable>> liveSessions();

  // Whether a page from `originHeader` may open the socket on a request for
  // `host`.
  bool originAllowed(std::string_view originHeader, std::string_view host) const;
  // The socket origins the site's pages may connect to.
  std::string socketOriginsFor(std::string_view host) const;

 private:
  std::atomic<bool> largeBufferFreed_{false};
  std::mutex liveMutex_;
  std::unordered_map<const void*, std::weak_ptr<Closable>> live_;
};

}  // namespace quillo::server
