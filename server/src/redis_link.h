// One connection to Redis through hiredis's asynchronous interface, driven by
// the service's own Asio event loop: hiredis's read and write interest becomes
// waits on the connection's descriptor, all on one strand, so no thread waits
// for any reply. The link reconnects by itself and gives every command a
// deadline; a command that meets a lost or slow Redis fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quillo::server {

// A reply, copied out of hiredis's.
struct RedisReply {
  enum Kind { failed, nil, integer, text, error, array, status } kind = failed;
  long long number = 0;
  std::string str;
  std::vector<RedisReply> items;

  bool ok() const { return kind != failed && kind != error; }
};

// Where Redis is: "redis://host:port[/db]" or "unix:/path/to/socket".
struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string unixPath;
  int database = 0;
};
// Reads a Redis URL; false for anything else (a password in it is refused:
// it would show in the process list; use a socket or a local address).
bool parseRedisUrl(const std::string& url, RedisAddress& out);

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using Callback = std::function<void(RedisReply)>;
  // Messages on subscribed channels: the channel and the payload, valid
  // during the call.
  using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;
  // Told true when the link is up (and subscribed), false when it goes down.
  using StateHandler = std::function<void(bool up)>;

  static std::shared_ptr<RedisLink> make(boost::asio::io_context& ioc, RedisAddress address,
                                         std::chrono::milliseconds timeout);
  ~RedisLink();

  // Connects, and keeps reconnecting until stop().
  void start(StateHandler onState);
  void stop();

  // Runs one command; `done` is called once, on the link's strand: with the
  // reply, or with kind `failed` when the link is down or the reply is late.
  // A command given while the connection is being made is sent once it is up
  // (or fails when that takes longer than the command's deadline).
  // Safe from any thread.
  void command(std::vector<std::string> args, Callback done);

  // Makes this a subscriber link for `channels` (subscribed again after each
  // reconnect); messages go to `handler` on the link's strand.
  void subscribe(std::vector<std::string> channels, MessageHandler handler);

  bool up() const;

  struct Impl;

 private:
  RedisLink() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillo::server
