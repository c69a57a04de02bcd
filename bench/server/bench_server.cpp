// bench-server: starts quillo-server as a child process on a free loopback
// port and measures it from this separate process.
//   1. chats: many chats in flight at once, spread over one event loop per
//      core of this load generator. Each chat pairs a creator and a joiner,
//      relays S signals each way, and leaves. Printed: chats per second,
//      signals per second, the time from "create" to both ends paired (p50,
//      p99), the service's CPU time per chat, the load generator's own CPU,
//      and how busy the rest of the machine was meanwhile.
//      Run three ways: one instance alone; one instance whose rooms live in
//      Redis; two instances sharing Redis, every chat's creator on one and its
//      joiner on the other.
//   2. idle: M WebSockets opened and held; the service's resident memory
//      before and after, per socket; then again after each sent one 60 KiB
//      frame.
// Bounded in count and time; every socket goes to 127.0.0.1. The Redis runs
// need redis-server on the PATH (a throwaway one is started on a free port).
//   bench-server [--chats N] [--concurrency K] [--signals S] [--threads T]
//                [--idle M] [--large KiB] [--seconds T]
//                [--only chats|alone|redis|crossing|idle]
// QUILLO_BENCH_SERVER_WRAPPER (e.g. "heaptrack -o /tmp/quillo") runs each
// service under that command, for a profile.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
  int chats = 20000;
  int concurrency = 400;
  int signals = 10;
  int threads = 0;  // 0: one per core
  int lightConcurrency = 4;
  double lightSeconds = 3;
  int idle = 10000;
  int largeKiB = 60;  // 0: no large frame
  double seconds = 20;
  std::string only;
};

struct Server {
  pid_t pid = -1;      // the service, measured and stopped
  pid_t started = -1;  // our child: the service itself or the wrapper running it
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
                                       << "\nsave \"\"\nappendonly no\ndaemonize no\nloglevel warning\ndir " << r.dir
                                       << "\n";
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

std::vector<std::string> wrapperWords() {
  std::vector<std::string> words;
  if (const char* w = std::getenv("QUILLO_BENCH_SERVER_WRAPPER")) {
    std::istringstream in(w);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) found.push_back(child);
  return found;
}

pid_t serviceUnder(pid_t root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto binary = fs::canonical(QUILLO_SERVER_BINARY, ec);
  std::vector<pid_t> todo = childrenOf(root);
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == binary) return pid;
    for (pid_t child : childrenOf(pid)) todo.push_back(child);
  }
  return -1;
}

Server startServer(const std::string& redis = "") {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const auto wrapper = wrapperWords();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<const char*> argv;
    for (const auto& w : wrapper) argv.push_back(w.c_str());
    for (const char* a : {QUILLO_SERVER_BINARY, "--listen", "127.0.0.1:0", "--rate-limit", "0", "--message-rate",
                          "1000", "--message-burst", "1000", "--max-sockets", "50000", "--max-rooms", "50000",
                          "--max-per-address", "0", "--hello-timeout", "3600"}) {
      argv.push_back(a);
    }
    if (!redis.empty()) {
      argv.push_back("--redis");
      argv.push_back(redis.c_str());
    }
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  // The line that names the port (a wrapper may print lines of its own).
  std::string line;
  for (char c; read(out[0], &c, 1) == 1;) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.find("listening on") != std::string::npos) break;
    line.clear();
  }
  close(out[0]);
  const auto colon = line.rfind(':');
  if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
    throw std::runtime_error("quillo-server did not start");
  }
  // With a wrapper, the service is one of its descendants (heaptrack starts
  // its own reader first): the process running the service's binary.
  const pid_t service = wrapper.empty() ? pid : serviceUnder(pid);
  if (service < 0) throw std::runtime_error("the service under the wrapper was not found");
  return Server{service, pid, static_cast<unsigned short>(std::stoi(line.substr(colon + 1)))};
}

// Stops the service and waits for our child (a wrapper writes its profile
// after the service ends), so nothing of a run outlives it.
void stopServer(const Server& s) {
  kill(s.pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(s.started, nullptr, WNOHANG) == s.started) return;
    usleep(50000);
  }
  kill(s.pid, SIGKILL);
  if (s.started != s.pid) kill(s.started, SIGKILL);
  waitpid(s.started, nullptr, 0);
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

// CPU seconds the whole machine spent busy (every core), from /proc/stat.
double machineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double busy = 0;
  double v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    if (i != 3 && i != 4) busy += v;  // all but idle and iowait
  }
  return busy / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

std::string httpGet(unsigned short port, const char* target) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res.body();
}

// The service's count of WebSocket messages read.
long messagesReceived(unsigned short port) {
  const std::string text = httpGet(port, "/metrics");
  const std::string key = "\nquillo_messages_received_total ";
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
}

// The "type" of a frame, read without parsing the rest.
std::string_view typeOf(std::string_view frame) {
  constexpr std::string_view key = "\"type\":\"";
  const auto at = frame.find(key);
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  const auto end = frame.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : frame.substr(start, end - start);
}

std::string offerText() {
  return Json{{"type", "signal"}, {"signal", {{"sdp", {{"type", "offer"}, {"sdp", std::string(2500, 'o')}}}}}}.dump();
}

const std::string kCandidate =
    R"({"type":"signal","signal":{"candidate":{"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 50000 typ srflx raddr 0.0.0.0 rport 0 generation 0","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}}})";
const std::string kCreate = R"({"type":"create","relay":false})";

// One end of a chat: its socket and the buffer its frames arrive in.
struct End {
  explicit End(asio::any_io_executor ex) : ws(std::move(ex)) {}
  Ws ws;
  beast::flat_buffer buffer;

  awaitable<void> open(unsigned short port) {
    auto& tcpStream = beast::get_lowest_layer(ws);
    co_await tcpStream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    tcpStream.socket().set_option(tcp::no_delay(true));  // as browsers do
    co_await ws.async_handshake("127.0.0.1", "/ws", use_awaitable);
  }

  // The next frame's text, valid until the next receive.
  awaitable<std::string_view> receive() {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, use_awaitable);
    co_return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  }

  awaitable<void> send(const std::string& text) { co_await ws.async_write(asio::buffer(text), use_awaitable); }
};

std::string joinText(std::string_view created) {
  const Json j = Json::parse(created);
  return Json{{"type", "join"}, {"roomId", j.at("roomId")}, {"relay", false}}.dump();
}

// What one load-generator thread counted.
struct ChatTotals {
  int done = 0;
  int failed = 0;
  long signals = 0;
  std::vector<double> pairMs;
  std::string firstError;
};

struct ChatPlan {
  unsigned short creatorPort = 0;
  unsigned short joinerPort = 0;
  int signals = 0;
  int chats = 0;
  Clock::time_point deadline;
  std::atomic<int> started{0};
};

void expect(std::string_view got, std::string_view want) {
  if (got != want) throw std::runtime_error("expected \"" + std::string(want) + "\", got \"" + std::string(got) + "\"");
}

// One chat as two pages would run it: create, join, signals both ways, leave.
awaitable<void> oneChat(const ChatPlan& plan, const std::string& offer, ChatTotals& totals) {
  const auto ex = co_await asio::this_coro::executor;
  End creator(ex);
  End joiner(ex);
  co_await creator.open(plan.creatorPort);
  co_await joiner.open(plan.joinerPort);

  const auto t0 = Clock::now();
  co_await creator.send(kCreate);
  const auto created = co_await creator.receive();
  expect(typeOf(created), "created");
  co_await joiner.send(joinText(created));
  expect(typeOf(co_await joiner.receive()), "joined");
  expect(typeOf(co_await creator.receive()), "peer-joined");
  totals.pairMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  for (int i = 0; i < plan.signals; ++i) co_await creator.send(i == 0 ? offer : kCandidate);
  for (int i = 0; i < plan.signals; ++i) expect(typeOf(co_await joiner.receive()), "signal");
  for (int i = 0; i < plan.signals; ++i) co_await joiner.send(i == 0 ? offer : kCandidate);
  for (int i = 0; i < plan.signals; ++i) expect(typeOf(co_await creator.receive()), "signal");
  totals.signals += 2L * plan.signals;

  co_await creator.ws.async_close(websocket::close_code::normal, use_awaitable);
  // The joiner hears that the creator left, then the service closes it.
  expect(typeOf(co_await joiner.receive()), "peer-left");
  try {
    co_await joiner.receive();
  } catch (const boost::system::system_error&) {
    // closed by the service, as expected
  }
}

awaitable<void> chatWorker(ChatPlan& plan, const std::string& offer, ChatTotals& totals) {
  while (Clock::now() < plan.deadline && plan.started.fetch_add(1) < plan.chats) {
    try {
      co_await oneChat(plan, offer, totals);
      ++totals.done;
    } catch (const std::exception& e) {
      if (totals.failed++ == 0) totals.firstError = e.what();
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
  if (redis) {
    // Each instance has announced itself once /healthz answers and Redis is up.
    for (const auto& sv : servers) {
      for (int i = 0; i < 100 && httpGet(sv.port, "/metrics").find("quillo_store_up 1") == std::string::npos; ++i) {
        usleep(50000);
      }
    }
  }
  const int threads = s.threads > 0 ? s.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string offer = offerText();

  // Runs `concurrency` chats at once for `seconds` (or `chats` in all).
  auto run = [&](int concurrency, double seconds, int chats) {
    ChatPlan plan;
    plan.creatorPort = servers.front().port;
    plan.joinerPort = servers.back().port;
    plan.signals = s.signals;
    plan.chats = chats;
    plan.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const int used = std::min(threads, concurrency);
    std::vector<ChatTotals> totals(static_cast<std::size_t>(used));
    std::vector<std::thread> pool;
    for (int t = 0; t < used; ++t) {
      pool.emplace_back([&, t] {
        asio::io_context ioc(1);
        const int workers = concurrency / used + (t < concurrency % used ? 1 : 0);
        for (int i = 0; i < workers; ++i) {
          asio::co_spawn(ioc, chatWorker(plan, offer, totals[static_cast<std::size_t>(t)]), asio::detached);
        }
        ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds + 20)));
      });
    }
    for (auto& t : pool) t.join();
    ChatTotals all;
    for (auto& t : totals) {
      all.done += t.done;
      all.failed += t.failed;
      all.signals += t.signals;
      all.pairMs.insert(all.pairMs.end(), t.pairMs.begin(), t.pairMs.end());
      if (all.firstError.empty()) all.firstError = t.firstError;
    }
    return all;
  };

  // First a few chats at a time: what one chat waits when the service is
  // not loaded.
  const ChatTotals light = run(s.lightConcurrency, s.lightSeconds, s.chats);

  auto serviceCpu = [&] {
    double total = 0;
    for (const auto& sv : servers) total += cpuSeconds(sv.pid);
    return total;
  };
  const double cpu0 = serviceCpu();
  const double redis0 = redis ? cpuSeconds(redis->pid) : 0;
  const double self0 = cpuSeconds(getpid());
  const double machine0 = machineBusySeconds();
  const auto load = loadAverage();
  const auto start = Clock::now();
  const ChatTotals all = run(s.concurrency, s.seconds, s.chats);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = serviceCpu() - cpu0;
  const double redisCpu = redis ? cpuSeconds(redis->pid) - redis0 : 0;
  const double self = cpuSeconds(getpid()) - self0;
  const double others = machineBusySeconds() - machine0 - cpu - redisCpu - self;
  for (const auto& sv : servers) stopServer(sv);

  const double cores = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("chats, %s: %d signals each way per chat\n", title, s.signals);
  std::printf(
      "  lightly loaded           %d at a time: create to paired p50 %.2f ms, p99 %.2f ms (%d chats, %d failed)\n",
      s.lightConcurrency, percentile(light.pairMs, 0.5), percentile(light.pairMs, 0.99), light.done, light.failed);
  std::printf("  as many as it takes      %d in flight on %d load-generator threads\n", s.concurrency, threads);
  std::printf("  chats completed          %d in %.2f s (%d failed%s%s)\n", all.done, elapsed, all.failed,
              all.firstError.empty() ? "" : "; first: ", all.firstError.c_str());
  std::printf("  chats paired and relayed %.0f per second\n", all.done / elapsed);
  std::printf("  signals relayed          %.0f per second\n", static_cast<double>(all.signals) / elapsed);
  std::printf("  create to paired         p50 %.2f ms, p99 %.2f ms\n", percentile(all.pairMs, 0.5),
              percentile(all.pairMs, 0.99));
  std::printf("  service CPU              %.2f s (%.0f%% of one core), %.3f ms per chat\n", cpu, 100 * cpu / elapsed,
              all.done ? 1000 * cpu / all.done : 0.0);
  if (redis) {
    std::printf("  redis-server CPU         %.2f s (%.0f%% of one core), %.3f ms per chat\n", redisCpu,
                100 * redisCpu / elapsed, all.done ? 1000 * redisCpu / all.done : 0.0);
  }
  std::printf("  load generator CPU       %.2f s (%.0f%% of one core), %.3f ms per chat\n", self, 100 * self / elapsed,
              all.done ? 1000 * self / all.done : 0.0);
  std::printf("  rest of the machine      %.0f%% of its %.0f cores busy (load average before: %s)\n",
              100 * std::max(0.0, others) / (elapsed * cores), cores, load.c_str());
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
        auto end = std::make_unique<Ws>(co_await asio::this_coro::executor);
        co_await beast::get_lowest_layer(*end).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port), use_awaitable);
        co_await end->async_handshake("127.0.0.1", "/ws", use_awaitable);
        held.push_back(std::move(end));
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
  const auto counted = Json::parse(httpGet(server.port, "/healthz")).value("sockets", 0);

  const auto received0 = messagesReceived(server.port);
  // Each sends one large frame (ignored by the service), then idles again.
  const std::string large =
      Json{{"type", "padding"}, {"pad", std::string(static_cast<std::size_t>(s.largeKiB) * 1024, 'p')}}.dump();
  std::size_t sent = s.largeKiB > 0 ? 0 : held.size();
  int written = 0;
  auto sender = [&]() -> awaitable<void> {
    while (sent < held.size()) {
      auto& ws = *held[sent++];
      try {
        co_await ws.async_write(asio::buffer(large), use_awaitable);
        ++written;
      } catch (const std::exception&) {
      }
    }
  };
  ioc.restart();
  for (int i = 0; i < 50; ++i) asio::co_spawn(ioc, sender(), asio::detached);
  ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.seconds)));
  // Once the service has read every frame, it hands the memory back within
  // about a second.
  const auto sentAt = Clock::now();
  while (messagesReceived(server.port) < received0 + written && Clock::now() - sentAt < std::chrono::seconds(60)) {
    usleep(100000);
  }
  const double settleSeconds = std::chrono::duration<double>(Clock::now() - sentAt).count();
  usleep(1500000);
  const long afterLarge = rssKiB(server.pid);
  if (s.largeKiB > 0 && written < static_cast<int>(held.size())) {
    std::printf("  (only %d of %zu large frames were sent in time)\n", written, held.size());
  }
  const auto stillOpen = Json::parse(httpGet(server.port, "/healthz")).value("sockets", 0);
  held.clear();  // closes them all
  stopServer(server);

  std::printf("idle sockets: %zu opened in %.2f s (%d failed), service counts %d open\n",
              static_cast<std::size_t>(next - failed), openSeconds, failed, static_cast<int>(counted));
  std::printf("  service memory           %ld KiB before, %ld KiB holding them\n", before, after);
  if (counted > 0) {
    std::printf("  per idle socket          %.1f KiB\n", static_cast<double>(after - before) / counted);
    if (s.largeKiB > 0) {
      std::printf(
          "  after one %d KiB frame   %.1f KiB per socket (%ld KiB in all, %d still open, all read %.1f s after "
          "sending)\n",
          s.largeKiB, static_cast<double>(afterLarge - before) / counted, afterLarge, static_cast<int>(stillOpen),
          settleSeconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--only") {
      s.only = argv[i + 1];
      continue;
    }
    const double v = std::stod(argv[i + 1]);
    if (k == "--chats")
      s.chats = static_cast<int>(v);
    else if (k == "--concurrency")
      s.concurrency = static_cast<int>(v);
    else if (k == "--signals")
      s.signals = std::max(1, static_cast<int>(v));
    else if (k == "--threads")
      s.threads = static_cast<int>(v);
    else if (k == "--idle")
      s.idle = static_cast<int>(v);
    else if (k == "--seconds")
      s.seconds = v;
    else if (k == "--large")
      s.largeKiB = static_cast<int>(v);
  }
  s.chats = std::clamp(s.chats, 1, 1000000);
  s.concurrency = std::clamp(s.concurrency, 1, 5000);
  s.threads = std::clamp(s.threads, 0, 64);
  s.idle = std::clamp(s.idle, 0, 20000);
  s.seconds = std::clamp(s.seconds, 1.0, 120.0);
  s.largeKiB = std::clamp(s.largeKiB, 0, 63);

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    std::printf("(the load generator shares the machine with the services: see how busy the rest of it was)\n");
    if (s.only.empty() || s.only == "chats" || s.only == "alone") {
      benchChats(s, "one instance alone", 1, nullptr);
    }
    if (s.only.empty() || s.only == "chats" || s.only == "redis" || s.only == "crossing") {
      const Redis redis = startRedis();
      try {
        if (s.only != "crossing") benchChats(s, "one instance with Redis", 1, &redis);
        if (s.only != "redis") benchChats(s, "two instances with Redis, every chat crossing", 2, &redis);
      } catch (...) {
        stopRedis(redis);
        throw;
      }
      stopRedis(redis);
    }
    if ((s.only.empty() || s.only == "idle") && s.idle > 0) benchIdle(s);
  } catch (const std::exception& e) {
    std::cerr << "bench-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
