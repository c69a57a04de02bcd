// Blocking HTTP GETs for the update checker and installer, through libsoup
// with the system's TLS certificates. Each call runs on the calling thread
// with a session of its own; a cancelled `cancel` ends it early.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillo::updates {

// A failed update step; what() is the text the page is given.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the program may fetch `url`: HTTPS, or plain HTTP only on the
// service's own origin when that origin itself is plain HTTP (a development
// build talking to a local service).
bool allowedAddress(const std::string& url, const std::string& serviceOrigin);

// The body of a small resource, at most `limit` bytes. Throws UpdateError.
std::string fetchText(const std::string& url, std::size_t limit, GCancellable* cancel);

// Streams a resource of exactly `size` bytes into `sink`, which is called
// with each piece as it arrives. A longer body is cut off as soon as it
// passes `size`, a shorter one fails at its end. Throws UpdateError.
void fetchExactly(const std::string& url, std::uint64_t size, GCancellable* cancel,
                  const std::function<void(const char*, std::size_t)>& sink);

}  // namespace quillo::updates
