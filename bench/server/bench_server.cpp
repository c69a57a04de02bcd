// bench-server: starts quillo-server as a child process on a free loopback
// port and measures it from this separate process.
//   1. chats: K concurrent workers each pair a creator and a joiner, relay S
//      signals each way, and leave; chats per second, signals per second and
//      the time from "create" to both ends paired.
//      Run three ways: one instance alone; one instance whose rooms live in
//      Redis; two instances sharing Redis, every chat's creator on one and its
//      joiner on the other. Also the service's CPU time per chat.
//   2. idle: M WebSockets opened and held; the service's resident memory
//      before and after, per socket; then again after each sent one 60 KiB
//      frame.
// Bounded in count and time; every socket goes to 127.0.0.1. The Redis runs
// need redis-server on the PATH (a throwaway one is started on a free port).
//   bench-server [--chats N] [--concurrency K] [--signals S] [--idle M] [--seconds T]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <algorithm>
#include <utility>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

struct Settings {
  int chats = 3000;
  int concurrency = 100;
  int signals = 10;
  int idle = 5000;
  double seconds = 30;
};

struct Server {
  pid_t pid = -1;
  unsigned short port = 0;
};

unsigned short freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A redis-server with no persistence on a free loopback port.
struct Redis {
  pid_t pid = -1;
  std::string url;
  std::string dir;
};

Redis startRedis() {
  Redis r;
  const auto port = freePort();
  char dir[] = "/tmp/bench-redis-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  r.dir = dir;
  std::ofstream(r.dir + "/redis.conf") << "bind 127.0.0.1\nport " << port
                                       << "\nsave \"\"\nappendonly no\ndaemonize no\nloglevel warning\ndir "
                                       << r.dir << "\n";
  r.pid = fork();
  if (r.pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("redis-server", "redis-server", (r.dir + "/redis.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  r.url = "redis://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return r;
    usleep(25000);
  }
  throw std::runtime_error("redis-server did not start");
}

void stopRedis(const Redis& r) {
  kill(r.pid, SIGKILL);
  waitpid(r.pid, nullptr, 0);
  std::filesystem::remove_all(r.dir);
}

Server startServer(const std::string& redis = "") {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<const char*> argv{QUILLO_SERVER_BINARY, "--listen", "127.0.0.1:0", "--rate-limit", "0",
                                  "--message-rate", "1000", "--message-burst", "1000", "--max-sockets", "50000",
                                  "--max-rooms", "50000", "--max-per-address", "0", "--hello-timeout", "3600"};
    if (!redis.empty()) {
      argv.push_back("--redis");
      argv.push_back(redis.c_str());
    }
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("quillo-server did not start");
  return Server{pid, static_cast<unsigned short>(std::stoi(line.substr(colon + 1)))};
}

void stopServer(const Server& s) {
  kill(s.pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) return;
    usleep(50000);
  }
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::getline(in, key);
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Json health(unsigned short port) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return Json::parse(res.body());
}

std::string typeOf(const Json& j) {
  return j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : std::string();
}

// Built outside the coroutines (GCC 12 cannot keep brace-initialised JSON
// temporaries in a coroutine frame).
std::string joinText(const Json& created) {
  return Json{{"type", "join"}, {"roomId", created["roomId"]}, {"relay", false}}.dump();
}

std::string offerText() {
  return Json{{"type", "signal"}, {"signal", {{"sdp", {{"type", "offer"}, {"sdp", std::string(2500, 'o')}}}}}}.dump();
}

awaitable<std::unique_ptr<Ws>> openSocket(unsigned short port) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));  // as browsers do
  co_await ws->async_handshake("127.0.0.1", "/ws", use_awaitable);
  co_return ws;
}

awaitable<Json> receive(Ws& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_awaitable);
  co_return Json::parse(beast::buffers_to_string(buffer.data()));
}

awaitable<void> sendText(Ws& ws, const std::string& text) {
  co_await ws.async_write(asio::buffer(text), use_awaitable);
}

const char* const kCandidate =
    R"({"type":"signal","signal":{"candidate":{"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 50000 typ srflx raddr 0.0.0.0 rport 0 generation 0","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}}})";
const char* const kCreate = R"({"type":"create","relay":false})";

struct ChatTotals {
  int started = 0;
  int done = 0;
  int failed = 0;
  long signals = 0;
  std::vector<double> pairMs;
};

// One chat as two pages would run it: create, join, signals both ways, leave.
awaitable<void> oneChat(unsigned short port, unsigned short joinerPort, int signals, ChatTotals& totals) {
  auto creator = co_await openSocket(port);
  auto joiner = co_await openSocket(joinerPort);
  const auto t0 = Clock::now();
  co_await sendText(*creator, kCreate);
  const Json created = co_await receive(*creator);
  if (typeOf(created) != "created") throw std::runtime_error("no room: " + created.dump());
  co_await sendText(*joiner, joinText(created));
  const Json joined = co_await receive(*joiner);
  const Json peerJoined = co_await receive(*creator);
  if (typeOf(joined) != "joined" || typeOf(peerJoined) != "peer-joined") {
    throw std::runtime_error("not paired");
  }
  totals.pairMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  const std::string offer = offerText();
  const std::string candidate = kCandidate;
  for (int i = 0; i < signals; ++i) co_await sendText(*creator, i == 0 ? offer : candidate);
  for (int i = 0; i < signals; ++i) {
    const Json s = co_await receive(*joiner);
    if (typeOf(s) != "signal") throw std::runtime_error("lost signal");
  }
  for (int i = 0; i < signals; ++i) co_await sendText(*joiner, i == 0 ? offer : candidate);
  for (int i = 0; i < signals; ++i) {
    const Json s = co_await receive(*creator);
    if (typeOf(s) != "signal") throw std::runtime_error("lost signal");
  }
  totals.signals += 2L * signals;
  co_await creator->async_close(websocket::close_code::normal, use_awaitable);
  // The joiner hears that the creator left, then the service closes it.
  const Json left = co_await receive(*joiner);
  if (typeOf(left) != "peer-left") throw std::runtime_error("no peer-left");
  try {
    co_await receive(*joiner);
  } catch (const boost::system::system_error&) {
    // closed by the service, as expected
  }
}

awaitable<void> chatWorker(unsigned short port, unsigned short joinerPort, const Settings& s, ChatTotals& totals,
                           Clock::time_point deadline) {
  while (totals.started < s.chats && Clock::now() < deadline) {
    ++totals.started;
    try {
      co_await oneChat(port, joinerPort, s.signals, totals);
      ++totals.done;
    } catch (const std::exception& e) {
      if (totals.failed++ < 3) std::cerr << "chat failed: " << e.what() << "\n";
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// `instances` services (sharing `redis` when given); a chat's creator uses
// the first and its joiner the last.
void benchChats(const Settings& s, const char* title, int instances, const Redis* redis) {
  std::vector<Server> servers;
  for (int i = 0; i < instances; ++i) servers.push_back(startServer(redis ? redis->url : ""));
  usleep(300000);  // the instances have announced themselves
  asio::io_context ioc(1);
  ChatTotals totals;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  auto serviceCpu = [&] {
    double total = redis ? cpuSeconds(redis->pid) : 0;
    for (const auto& sv : servers) total += cpuSeconds(sv.pid);
    return total;
  };
  const double cpu0 = serviceCpu();
  const double self0 = cpuSeconds(getpid());
  for (int i = 0; i < s.concurrency; ++i) {
    asio::co_spawn(ioc, chatWorker(servers.front().port, servers.back().port, s, totals, deadline), asio::detached);
  }
  ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.seconds + 10)));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = serviceCpu() - cpu0;
  const double self = cpuSeconds(getpid()) - self0;
  for (const auto& sv : servers) stopServer(sv);

  std::printf("chats, %s: %d concurrent, %d signals each way per chat\n", title, s.concurrency, s.signals);
  std::printf("  chats completed          %d in %.2f s (%d failed)\n", totals.done, elapsed, totals.failed);
  std::printf("  chats paired and relayed %.0f per second\n", totals.done / elapsed);
  std::printf("  signals relayed          %.0f per second\n", static_cast<double>(totals.signals) / elapsed);
  std::printf("  create to paired         p50 %.2f ms, p99 %.2f ms\n", percentile(totals.pairMs, 0.5),
              percentile(totals.pairMs, 0.99));
  std::printf("  service CPU%s %.2f s (%.0f%% of one core), %.3f ms per chat\n",
              redis ? " (with Redis)" : "             ", cpu, 100 * cpu / elapsed,
              totals.done ? 1000 * cpu / totals.done : 0.0);
  std::printf("  load generator CPU       %.2f s (%.0f%% of one core)\n", self, 100 * self / elapsed);
}

void benchIdle(const Settings& s) {
  const Server server = startServer();
  usleep(200000);
  const long before = rssKiB(server.pid);
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> held;
  held.reserve(static_cast<std::size_t>(s.idle));
  int failed = 0;
  int next = 0;
  const auto start = Clock::now();
  auto opener = [&]() -> awaitable<void> {
    while (next < s.idle) {
      ++next;
      try {
        held.push_back(co_await openSocket(server.port));
      } catch (const std::exception&) {
        ++failed;
      }
    }
  };
  for (int i = 0; i < 50; ++i) asio::co_spawn(ioc, opener(), asio::detached);
  ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.seconds)));
  const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  usleep(500000);
  const long after = rssKiB(server.pid);
  const auto counted = health(server.port).value("sockets", 0);

  // Each sends one large frame (ignored by the service), then idles again.
  const std::string large = Json{{"type", "padding"}, {"pad", std::string(60 * 1024, 'p')}}.dump();
  std::size_t sent = 0;
  auto sender = [&]() -> awaitable<void> {
    while (sent < held.size()) {
      auto& ws = *held[sent++];
      try {
        co_await ws.async_write(asio::buffer(large), use_awaitable);
      } catch (const std::exception&) {
      }
    }
  };
  ioc.restart();
  for (int i = 0; i < 50; ++i) asio::co_spawn(ioc, sender(), asio::detached);
  ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.seconds)));
  usleep(11000000);  // the service hands freed memory back every 10 s
  const long afterLarge = rssKiB(server.pid);
  held.clear();  // closes them all
  stopServer(server);

  std::printf("idle sockets: %zu opened in %.2f s (%d failed), service counts %d open\n",
              static_cast<std::size_t>(next - failed), openSeconds, failed, static_cast<int>(counted));
  std::printf("  service memory           %ld KiB before, %ld KiB holding them\n", before, after);
  if (counted > 0) {
    std::printf("  per idle socket          %.1f KiB\n", static_cast<double>(after - before) / counted);
    std::printf("  after one 60 KiB frame   %.1f KiB per socket (%ld KiB in all)\n",
                static_cast<double>(afterLarge - before) / counted, afterLarge);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const double v = std::stod(argv[i + 1]);
    if (k == "--chats") s.chats = static_cast<int>(v);
    else if (k == "--concurrency") s.concurrency = static_cast<int>(v);
    else if (k == "--signals") s.signals = std::max(1, static_cast<int>(v));
    else if (k == "--idle") s.idle = static_cast<int>(v);
    else if (k == "--seconds") s.seconds = v;
  }
  s.chats = std::clamp(s.chats, 1, 100000);
  s.concurrency = std::clamp(s.concurrency, 1, 2000);
  s.idle = std::clamp(s.idle, 0, 15000);
  s.seconds = std::clamp(s.seconds, 1.0, 120.0);

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    std::printf("(figures from a shared, busy machine: compare runs made together, not with other machines)\n");
    benchChats(s, "one instance alone", 1, nullptr);
    const Redis redis = startRedis();
    try {
      benchChats(s, "one instance with Redis", 1, &redis);
      benchChats(s, "two instances with Redis, every chat crossing", 2, &redis);
    } catch (...) {
      stopRedis(redis);
      throw;
    }
    stopRedis(redis);
    if (s.idle > 0) benchIdle(s);
  } catch (const std::exception& e) {
    std::cerr << "bench-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
