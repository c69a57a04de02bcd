// The service's settings: command-line flags, each with an environment
// variable of the same meaning (the flag wins).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "credentials.h"

namespace quillo::server {

struct Options {
  std::string listenHost = "127.0.0.1";
  unsigned short listenPort = 3000;
  std::optional<std::string> webRoot;    // unset: the embedded front end
  std::optional<std::string> downloads;  // unset: "/downloads/" answers 404
  std::string publicOrigin;              // empty: each request's own Host
  std::vector<std::string> allowedOrigins{"quillo-app://localhost"};
  std::vector<boost::asio::ip::address> trustedProxies;
  IceConfig ice;
  std::chrono::milliseconds roomWait{std::chrono::minutes(10)};
  std::chrono::milliseconds pairedLimit{std::chrono::minutes(5)};
  std::size_t rateLimit = 100;  // rooms per client network and window; 0: none
  std::chrono::milliseconds rateWindow{std::chrono::minutes(10)};
  std::size_t maxRooms = 10000;
  std::size_t maxSockets = 20000;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  double messagesPerSecond = 50;
  double messageBurst = 200;
  std::size_t maxFrame = 64 * 1024;
  std::size_t maxPerAddress = 500;                                   // connections per client network; 0: none
  std::chrono::milliseconds helloTimeout{std::chrono::seconds(10)};  // to send "create" or "join"
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(15)};  // per frame, and for a close
  std::size_t maxQueuedBytes = 1024 * 1024;                          // unsent bytes per socket
  unsigned threads = 0;                                              // 0: one per core
  std::string redis;  // empty: rooms in this process only; else the Redis URL shared by every instance
  std::chrono::milliseconds redisTimeout{std::chrono::seconds(1)};  // a later answer counts as none
};

// The outcome of reading the command line and environment.
struct ParseResult {
  std::optional<Options> options;  // absent: stop with `exitCode`
  int exitCode = 0;
  std::string message;  // help text or the error, for the terminal
};

ParseResult parseOptions(int argc, const char* const argv[], const std::vector<std::string>& environment);

// "host:port", "[v6]:port" or a bare port; false when it is none of these.
bool parseListen(const std::string& text, std::string& host, unsigned short& port);

}  // namespace quillo::server
