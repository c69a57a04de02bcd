// The native command layer: named commands that the page calls through the
// shell bridge, with a JSON argument object (or a raw byte body and call
// headers) and a JSON or raw-bytes answer, or an error text.
//
// This header is the seam between the shell's transport (which receives calls
// from the web view and checks the access list) and the components that
// implement commands (settings, tray, bridge, ...). It has no GTK dependency,
// so components and their tests can use it on their own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillo::shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A command failure; what() is the text the page's call rejects with.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument object the command cannot read (missing, mistyped or unknown
// field). The text starts with "invalid args".
class ArgumentError : public CommandError {
 public:
  explicit ArgumentError(const std::string& detail);
};

// Ordered JSON messages from the native side to the page on a channel that the
// page created and passed in a command's arguments. send() may be called from
// any thread; messages reach the page in the order of the calls, numbered from
// 0. A message that cannot be delivered (page gone, reloaded) is dropped.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual void send(Json message) = 0;
};

// One call from the page.
struct Call {
  std::string command;
  Json args = Json::object();                  // the argument object
  Bytes body;                                  // raw-body calls: the body
  std::map<std::string, std::string> headers;  // raw-body calls: headers, names lower case
  // Set by the transport: turns the page's channel reference (the JSON value
  // the page put in the arguments) into a channel, or throws ArgumentError.
  std::function<std::shared_ptr<EventChannel>(const Json& reference)> openChannel;

  // The channel whose reference is args[key]; ArgumentError when absent or invalid.
  std::shared_ptr<EventChannel> channel(std::string_view key) const;
};

// A command's answer: a JSON value (null for "nothing") or raw bytes.
using Reply = std::variant<Json, Bytes>;

// Answers one call exactly once, from any thread. Answers after the first are
// ignored. A responder dropped without an answer rejects with "command dropped".
class Responder {
 public:
  // The sink receives either the reply or the error text, once.
  using Sink = std::function<void(std::variant<Reply, std::string>)>;
  explicit Responder(Sink sink);

  void resolve(Reply reply) const;
  void reject(std::string error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Commands registered by name. Synchronous commands run on the thread that
// dispatches (the main thread); asynchronous ones are started on a pool thread
// and answer through their responder whenever they finish.
class Dispatcher {
 public:
  using SyncHandler = std::function<Reply(const Call&)>;
  using AsyncHandler = std::function<void(Call, Responder)>;

  explicit Dispatcher(unsigned poolThreads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void addSync(std::string name, SyncHandler handler);
  void addAsync(std::string name, AsyncHandler handler);
  bool has(std::string_view name) const;

  // Runs a call. An unknown command rejects with "unknown command <name>".
  // A handler's CommandError (or any other exception) becomes the rejection
  // text; nothing thrown by a handler passes the dispatcher.
  void dispatch(Call call, Responder responder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::shell
