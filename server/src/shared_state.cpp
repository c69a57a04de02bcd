/*
 * Keeps the registry of open sessions as weak pointers under one mutex, so stopping can reach
 * those still alive without keeping any alive. It also answers Origin checks and gives the socket
 * origins for the site's policy, preferring the configured public origin, else the request's Host
 * when that passes the character check.
 */
#include "shared_state.h"

#include <algorithm>
#include <cctype>

namespace quillo::server {

namespace {

// Casting to unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A Host header value that is safe to repeat in a header: a host name or
// address literal and an optional port.
bool plausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

// options is declared before files and connections, so it is already moved in when they read it.
SharedState::SharedState(Options o)
    : options(std::move(o)),
      files(options.webRoot ? std::optional<std::filesystem::path>(*options.webRoot) : std::nullopt,
            options.downloads ? std::optional<std::filesystem::path>(*options.downloads) : std::nullopt),
      connections(options.maxPerAddress) {}

void SharedState::track(const void* key, std::weak_ptr<Closable> c) {
  std::lock_guard lock(liveMutex_);
  // emplace keeps the first entry when a key is already tracked.
  live_.emplace(key, std::move(c));
}

void SharedState::untrack(const void* key) {
  std::lock_guard lock(liveMutex_);
  live_.erase(key);
}

std::vector<std::shared_ptr<Closable>> SharedState::liveSessions() {
  std::vector<std::shared_ptr<Closable>> out;
  std::lock_guard lock(liveMutex_);
  for (auto& [_, w] : live_) {
    // Expired sessions are skipped, not erased; callers get strong references they can use after
    // the lock drops.
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool SharedState::originAllowed(std::string_view originHeader, std::string_view host) const {
  if (originHeader.empty()) return true;  // not a browser page: nothing to protect against
  const std::string origin = lower(originHeader);
  if (!options.publicOrigin.empty()) {
    // With a public origin set, the Host is not consulted; the allowed list below still is.
    if (origin == lower(options.publicOrigin)) return true;
  } else if (plausibleHost(host)) {
    const std::string h = lower(host);
    if (origin == "http://" + h || origin == "https://" + h) return true;
  }
  return std::any_of(options.allowedOrigins.begin(), options.allowedOrigins.end(),
                     [&](const std::string& a) { return lower(a) == origin; });
}

std::string SharedState::socketOriginsFor(std::string_view host) const {
  if (!options.publicOrigin.empty()) {
    std::string o = options.publicOrigin;
    return "ws" + o.substr(4);  // http… → ws…, https… → wss…
  }
  if (!plausibleHost(host)) return {};
  const std::string h(host);
  return "ws://" + h + " wss://" + h;
}

}  // namespace quillo::server
