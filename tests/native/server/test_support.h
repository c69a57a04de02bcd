// Test helpers: the real quillo-server as a child process, and a Beast
// WebSocket / HTTP client that speaks to it over loopback.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace quillo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A free port on 127.0.0.1 (free when asked; taken by whoever binds next).
inline unsigned short freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A throwaway redis-server on loopback: its own configuration in a temporary
// folder, no persistence, in the foreground as a child of the test. It can be
// stopped, paused and started again on the same port.
class RedisProcess {
 public:
  RedisProcess() : port_(freePort()) {
    char dir[] = "/tmp/quillo-redis-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    std::FILE* f = std::fopen((dir_ + "/redis.conf").c_str(), "w");
    if (!f) throw std::runtime_error("redis.conf");
    std::fprintf(f,
                 "bind 127.0.0.1\nport %u\nsave \"\"\nappendonly no\ndaemonize no\nprotected-mode yes\n"
                 "dir %s\nlogfile \"\"\nloglevel warning\n",
                 port_, dir_.c_str());
    std::fclose(f);
    start();
  }
  ~RedisProcess() {
    stop();
    std::filesystem::remove_all(dir_);
  }

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("redis-server", "redis-server", (dir_ + "/redis.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it takes connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      tcp::socket s(ioc);
      beast::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("redis-server did not start");
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Runs one command given as its words; true when Redis answered "+OK".
  bool command(const std::vector<std::string>& words) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    std::string request = "*" + std::to_string(words.size()) + "\r\n";
    for (const auto& w : words) request += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    asio::write(s, asio::buffer(request));
    std::string reply;
    char buf[256];
    while (reply.find("\r\n") == std::string::npos) reply.append(buf, s.read_some(asio::buffer(buf)));
    return reply.rfind("+OK\r\n", 0) == 0;
  }
  // Empties database `db` (its rooms, counters and liveness keys).
  void flushDb(int db) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const std::string command = "SELECT " + std::to_string(db) + "\r\nFLUSHDB\r\n";
    asio::write(s, asio::buffer(command));
    std::string replies;
    char buf[64];
    while (replies.size() < 10) replies.append(buf, s.read_some(asio::buffer(buf)));
  }

  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

 private:
  unsigned short port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// With QUILLO_TEST_WITH_REDIS=1 every ServerProcess keeps its rooms in one
// redis-server that lives as long as the test program: the same tests then
// run against the Redis-backed rooms. Each server gets the next of Redis's
// sixteen databases, emptied first, so that no counts carry over between
// tests.
inline std::string sharedTestRedis() {
  const char* with = getenv("QUILLO_TEST_WITH_REDIS");
  if (!with || std::string(with) != "1") return {};
  static RedisProcess redis;
  static int next = 0;
  const int db = next++ % 16;
  redis.flushDb(db);
  return redis.url() + "/" + std::to_string(db);
}

// quillo-server started with `args` plus "--listen 127.0.0.1:0"; the port it
// bound is read from its first line of output.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    if (const auto redis = sharedTestRedis();
        !redis.empty() && std::find(args.begin(), args.end(), "--redis") == args.end()) {
      args.insert(args.begin(), {"--redis", redis});
    }
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      // QUILLO_TEST_SERVER_BINARY runs the tests against another build (a
      // sanitizer build, say).
      const char* binary = getenv("QUILLO_TEST_SERVER_BINARY");
      std::vector<std::string> all{binary && *binary ? binary : QUILLO_SERVER_BINARY, "--listen", "127.0.0.1:0",
                                   "--threads", "2"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) putenv(e.data());
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    const std::string line = readLine(outFd_, 10s);
    const auto colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
      throw std::runtime_error("quillo-server did not start: " + line);
    }
    port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
    if (std::find(args.begin(), args.end(), "--redis") != args.end()) waitForStore();
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(outFd_);
    close(errFd_);
  }

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits until the instance has reached its Redis (it refuses rooms before).
  void waitForStore();

  // Sends SIGTERM and waits up to `limit` for the exit; the exit status, or
  // -1 when the process was still running.
  int terminate(std::chrono::milliseconds limit) {
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Everything the process wrote so far to its standard output and error.
  std::string output() { return drain(outFd_) + drain(errFd_); }

 private:
  static std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  static std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      const auto n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  unsigned short port_ = 0;
};

// A WebSocket client with a reader thread; received text frames wait in an
// inbox.
class WsClient {
 public:
  struct Refused {
    unsigned status = 0;
  };

  // Connects to "/ws"; null when the handshake is refused (`refused` gets the
  // HTTP status).
  static std::unique_ptr<WsClient> connect(unsigned short port, const std::string& origin = "",
                                           Refused* refused = nullptr, const std::string& forwardedFor = "",
                                           const std::string& from = "") {
    auto c = std::unique_ptr<WsClient>(new WsClient());
    beast::error_code ec;
    if (!from.empty()) bindTo(beast::get_lowest_layer(c->ws_).socket(), from);
    beast::get_lowest_layer(c->ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return nullptr;
    c->ws_.set_option(websocket::stream_base::decorator([origin, forwardedFor](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (!forwardedFor.empty()) req.set("X-Forwarded-For", forwardedFor);
    }));
    c->ws_.read_message_max(4 * 1024 * 1024);
    websocket::response_type res;
    c->ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) {
      if (refused) refused->status = upgradeStatus(port, origin);
      return nullptr;
    }
    c->ws_.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(raw->mutex_);
      ++raw->pongs_;
      raw->cv_.notify_all();
    });
    c->thread_ = std::thread([raw = c.get()] {
      raw->readLoop();
      raw->ioc_.run();
    });
    return c;
  }

  // Makes `socket` connect from the loopback address `from` (127.0.0.2, …).
  static void bindTo(tcp::socket& socket, const std::string& from) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }

  // The status a bare upgrade request gets (the WebSocket handshake does not
  // hand back the response it refused).
  static unsigned upgradeStatus(unsigned short port, const std::string& origin);

  ~WsClient() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
    });
    if (thread_.joinable()) thread_.join();
  }

  void send(const std::string& text, bool binary = false) {
    asio::post(ioc_, [this, text, binary] {
      outbox_.push_back({text, binary});
      if (!writing_) writeNext();
    });
  }
  void send(const Json& j) { send(j.dump()); }
  void send(const char* text) { send(std::string(text)); }

  // Sends a ping and waits for its pong. The service reads a socket in order
  // and handles each message before reading on, so once the pong is back
  // every message sent before the ping has been handled.
  bool roundTrip(std::chrono::milliseconds limit = 3s) {
    unsigned before;
    {
      std::lock_guard lock(mutex_);
      before = pongs_;
    }
    asio::post(ioc_, [this] { ws_.async_ping({}, [](beast::error_code) {}); });
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pongs_ > before || closed_; }) && pongs_ > before;
  }

  // The next text frame, or nullopt when none comes within `limit`.
  std::optional<std::string> receiveText(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    auto t = std::move(inbox_.front());
    inbox_.pop_front();
    return t;
  }

  // The next frame parsed as JSON (a frame that is not JSON gives a string).
  std::optional<Json> receive(std::chrono::milliseconds limit = 3s) {
    auto t = receiveText(limit);
    if (!t) return std::nullopt;
    Json j = Json::parse(*t, nullptr, false);
    return j.is_discarded() ? Json(*t) : j;
  }

  // Whether the server closed the socket within `limit`.
  bool waitClosed(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }

  // The close code the server sent (0 when none arrived).
  unsigned closeCode() {
    std::lock_guard lock(mutex_);
    return closeCode_;
  }

  // Closes from this side with a normal close handshake.
  void close() {
    asio::post(ioc_, [this] { ws_.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  }

 private:
  WsClient() : ws_(ioc_) {}

  void readLoop() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closeCode_ = ws_.reason().code;
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        inbox_.push_back(beast::buffers_to_string(buffer_.data()));
        cv_.notify_all();
      }
      buffer_.consume(buffer_.size());
      readLoop();
    });
  }

  void writeNext() {
    if (outbox_.empty()) return;
    writing_ = true;
    ws_.binary(outbox_.front().second);
    ws_.async_write(asio::buffer(outbox_.front().first), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      outbox_.pop_front();
      if (ec) {
        outbox_.clear();
        return;
      }
      writeNext();
    });
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::deque<std::pair<std::string, bool>> outbox_;
  bool writing_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  unsigned pongs_ = 0;
  unsigned closeCode_ = 0;
};

// One HTTP request over a fresh connection.
inline http::response<http::string_body> httpRequest(
    unsigned short port, http::verb method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& from = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (!from.empty()) WsClient::bindTo(stream.socket(), from);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  return parser.release();
}

inline void ServerProcess::waitForStore() {
  for (int i = 0; i < 200; ++i) {
    try {
      if (httpRequest(port_, http::verb::get, "/metrics").body().find("\nquillo_store_up 1\n") != std::string::npos) {
        return;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("quillo-server did not reach its Redis");
}

inline unsigned WsClient::upgradeStatus(unsigned short port, const std::string& origin) {
  std::vector<std::pair<std::string, std::string>> headers{{"Connection", "Upgrade"},
                                                           {"Upgrade", "websocket"},
                                                           {"Sec-WebSocket-Version", "13"},
                                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  return httpRequest(port, http::verb::get, "/ws", headers).result_int();
}

}  // namespace quillo::test
