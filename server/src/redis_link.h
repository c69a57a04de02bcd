// One connection to Redis through hiredis's asynchronous interface, driven by
// the service's own Asio event loop: hiredis's read and write interest becomes
// waits on the connection's descriptor, all on that loop's one thread, so no
// thread waits for any reply. The link reconnects by itself and gives every
// command a deadline; a command that meets a lost or slow Redis fails.
//
// A link can also be one whose commands nobody needs an answer to (PUBLISH):
// it asks Redis for no replies at all (CLIENT REPLY OFF), so neither Redis nor
// the service writes, reads or parses one, and it only watches its connection
// for the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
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

  // Whether Redis answers the link's commands.
  enum class Replies { read, none };

  // `ioc` is run by one thread: the link's handlers run there, and a call
  // made on that thread is carried out at once.
  static std::shared_ptr<RedisLink> make(boost::asio::io_context& ioc, RedisAddress address,
                                         std::chrono::milliseconds timeout, Replies replies = Replies::read);
  ~RedisLink();

  // Connects, and keeps reconnecting until stop().
  void start(StateHandler onState);
  void stop();

  // Runs one command (on a link that reads replies); `done` is called once,
  // on the link's loop: with the reply, or with kind `failed` when the link
  // is down or the reply is late.
  // A command given while the connection is being made is sent once it is up
  // (or fails when that takes longer than the command's deadline).
  // Safe from any thread.
  void command(std::vector<std::string> args, Callback done);

  // Sends one command on a link without replies. Commands leave in the order
  // given; one given while the connection is being made is sent once it is
  // up, within the link's deadline. Safe from any thread.
  void send(std::initializer_list<std::string_view> words);
  // Told, on the link's loop, how many commands given to send() never left:
  // given with no connection, held past their deadline while one was being
  // made, or not yet written out when the connection was lost. (One written
  // out is not heard of again: Redis says nothing either way.)
  void onUnsent(std::function<void(std::size_t)> handler);

  // Makes this a subscriber link for `channels` (subscribed again after each
  // reconnect); messages go to `handler` on the link's loop.
  void subscribe(std::vector<std::string> channels, MessageHandler handler);

  bool up() const;

  struct Impl;

 private:
  RedisLink() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillo::server
