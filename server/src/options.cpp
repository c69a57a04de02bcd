/*
 * Turns the command line and the environment into Options. Every flag is declared once in one
 * boost program_options description. Environment variables found in kEnvironment are rewritten as
 * "--flag=value" and parsed with that same description after the command line. The TURN secret is
 * taken only from QUILLO_TURN_SECRET or from a file, never from a flag. Each value is then checked
 * and converted, durations through seconds(), and any error becomes exit code 2 with a message.
 */
#include "options.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/program_options.hpp>

#include "redis_link.h"

namespace quillo::server {

namespace po = boost::program_options;

namespace {

// Environment variables and the flags they stand for.
const std::map<std::string, std::string> kEnvironment = {
    {"QUILLO_LISTEN", "listen"},
    {"QUILLO_WEB_ROOT", "web-root"},
    {"QUILLO_DOWNLOADS", "downloads"},
    {"QUILLO_PUBLIC_ORIGIN", "public-origin"},
    {"QUILLO_ALLOWED_ORIGINS", "allowed-origins"},
    {"QUILLO_TRUSTED_PROXIES", "trusted-proxies"},
    {"QUILLO_STUN_URLS", "stun"},
    {"QUILLO_TURN_URLS", "turn"},
    {"QUILLO_TURN_SECRET_FILE", "turn-secret-file"},
    {"QUILLO_TURN_TTL", "turn-ttl"},
    {"QUILLO_ROOM_TTL", "room-ttl"},
    {"QUILLO_PAIRED_TTL", "paired-ttl"},
    {"QUILLO_RATE_LIMIT", "rate-limit"},
    {"QUILLO_RATE_WINDOW", "rate-window"},
    {"QUILLO_MAX_ROOMS", "max-rooms"},
    {"QUILLO_MAX_SOCKETS", "max-sockets"},
    {"QUILLO_IDLE_TIMEOUT", "idle-timeout"},
    {"QUILLO_MESSAGE_RATE", "message-rate"},
    {"QUILLO_MESSAGE_BURST", "message-burst"},
    {"QUILLO_MAX_PER_ADDRESS", "max-per-address"},
    {"QUILLO_HELLO_TIMEOUT", "hello-timeout"},
    {"QUILLO_WRITE_TIMEOUT", "write-timeout"},
    {"QUILLO_MAX_QUEUED", "max-queued"},
    {"QUILLO_THREADS", "threads"},
    {"QUILLO_REDIS", "redis"},
    {"QUILLO_REDIS_TIMEOUT", "redis-timeout"},
};

// Commas, spaces, tabs and newlines all separate items, and runs of them yield no empty items: "a,
// b,,c\n" gives {"a","b","c"}. Empty text, or text made only of separators, gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  auto flush = [&] {
    if (!item.empty()) out.push_back(item);
    item.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else {
      item.push_back(c);
    }
  }
  flush();
  return out;
}

// Rejects NaN, infinities, zero, negatives and anything over 366 days. The cap keeps value * 1000
// far inside long long's range. The result is rounded to the nearest millisecond: 1.5 gives 1500
// ms, 0.0006 gives 1 ms.
std::chrono::milliseconds seconds(double value, const char* name) {
  if (!std::isfinite(value) || value <= 0 || value > 366.0 * 24 * 3600) {
    throw std::invalid_argument(std::string("--") + name + " must be a positive number of seconds");
  }
  return std::chrono::milliseconds(static_cast<long long>(std::llround(value * 1000)));
}

// Strips only trailing newlines, carriage returns and spaces, not tabs or leading whitespace, so a
// secret file saved with "\r\n" yields the same secret as one without.
std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool parseListen(const std::string& text, std::string& host, unsigned short& port) {
  std::string h;
  std::string p;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Requires ']' followed by ':'. "[::1]" fails here, and "[::1]:" passes this test but fails
    // the empty-port check below.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
  } else {
    h = "127.0.0.1";
    p = text;
  }
  // Digits only and at most five of them, so stoul cannot throw. "70000" passes this test and is
  // then refused as over 65535. "0" is allowed.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(p);
  if (n > 65535) return false;
  // "localhost" is the only name accepted. Any other host name fails make_address.
  if (h == "localhost") h = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  host = h;
  port = static_cast<unsigned short>(n);
  return true;
}

ParseResult parseOptions(int argc, const char* const argv[], const std::vector<std::string>& environment) {
  po::options_description desc(
      "quillo-server: the Quillo rendezvous service (pairs two ends, relays their connection set-up,\n"
      "serves the web site). Every option can also be set by the environment variable shown.\n\nOptions");
  // clang-format off
  desc.add_options()
    ("help,h", "show this help and stop")
    ("listen", po::value<std::string>(), "address and port to listen on: 127.0.0.1:3000, [::1]:3000, 0.0.0.0:80; port 0 picks a free one [QUILLO_LISTEN] (default 127.0.0.1:3000)")
    ("web-root", po::value<std::string>(), "folder of the web site's files [QUILLO_WEB_ROOT] (default: the front end built into this program)")
    ("downloads", po::value<std::string>(), "folder served under /downloads/ (update.json and packages) [QUILLO_DOWNLOADS] (default: none)")
    ("public-origin", po::value<std::string>(), "the service's own origin as browsers see it, e.g. https://quillo.chat [QUILLO_PUBLIC_ORIGIN] (default: taken from each request's Host)")
    ("allowed-origins", po::value<std::string>(), "further origins whose pages may open the WebSocket, comma-separated [QUILLO_ALLOWED_ORIGINS] (default quillo-app://localhost)")
    ("trusted-proxies", po::value<std::string>(), "addresses of proxies whose X-Forwarded-For is believed, comma-separated [QUILLO_TRUSTED_PROXIES]")
    ("stun", po::value<std::string>(), "STUN URLs handed to every end, comma-separated [QUILLO_STUN_URLS]")
    ("turn", po::value<std::string>(), "TURN URLs handed to ends that ask for the relay, comma-separated [QUILLO_TURN_URLS]")
    ("turn-secret-file", po::value<std::string>(), "file holding the TURN shared secret (or set QUILLO_TURN_SECRET) [QUILLO_TURN_SECRET_FILE]")
    ("turn-ttl", po::value<double>(), "seconds a relay credential stays valid [QUILLO_TURN_TTL] (default 43200)")
    ("room-ttl", po::value<double>(), "seconds a creator waits for the other end [QUILLO_ROOM_TTL] (default 600)")
    ("paired-ttl", po::value<double>(), "seconds a paired room is kept for connection set-up [QUILLO_PAIRED_TTL] (default 300)")
    ("rate-limit", po::value<std::size_t>(), "rooms one client network may create per window, 0 for no limit [QUILLO_RATE_LIMIT] (default 100)")
    ("rate-window", po::value<double>(), "the rate limit's window in seconds [QUILLO_RATE_WINDOW] (default 600)")
    ("max-rooms", po::value<std::size_t>(), "rooms held at once [QUILLO_MAX_ROOMS] (default 10000)")
    ("max-sockets", po::value<std::size_t>(), "WebSockets held at once [QUILLO_MAX_SOCKETS] (default 20000)")
    ("idle-timeout", po::value<double>(), "seconds of silence (pings unanswered) before a socket is closed [QUILLO_IDLE_TIMEOUT] (default 60)")
    ("message-rate", po::value<double>(), "messages per second one socket may send on average [QUILLO_MESSAGE_RATE] (default 50)")
    ("message-burst", po::value<double>(), "messages one socket may send at once [QUILLO_MESSAGE_BURST] (default 200)")
    ("max-per-address", po::value<std::size_t>(), "connections (HTTP and WebSocket) one client address may hold at once, IPv6 counted per /64; 0 for no limit [QUILLO_MAX_PER_ADDRESS] (default 500)")
    ("hello-timeout", po::value<double>(), "seconds a new WebSocket has to send \"create\" or \"join\" [QUILLO_HELLO_TIMEOUT] (default 10)")
    ("write-timeout", po::value<double>(), "seconds one outgoing frame, or a closing socket's last frames, may take [QUILLO_WRITE_TIMEOUT] (default 15)")
    ("max-queued", po::value<std::size_t>(), "bytes waiting to be sent to one socket before it is closed [QUILLO_MAX_QUEUED] (default 1048576)")
    ("threads", po::value<unsigned>(), "worker threads [QUILLO_THREADS] (default: one per core)")
    ("redis", po::value<std::string>(), "share rooms with every instance using this Redis: redis://host:port[/db] or unix:/path [QUILLO_REDIS] (default: rooms in this process only)")
    ("redis-timeout", po::value<double>(), "seconds Redis may take to answer before new rooms are refused as busy [QUILLO_REDIS_TIMEOUT] (default 1)");
  // clang-format on

  ParseResult result;
  po::variables_map vm;
  std::string turnSecret;
  try {
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    std::vector<std::string> fromEnvironment;
    for (const auto& entry : environment) {
      const auto eq = entry.find('=');
      // Entries without '=' are skipped. The value is everything after the first '=', so a value
      // may itself contain '='.
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      // The secret is never turned into a flag, so it cannot be given on the command line and
      // never passes through the variables map.
      if (name == "QUILLO_TURN_SECRET") {
        turnSecret = trimLineEnd(entry.substr(eq + 1));
        continue;
      }
      auto it = kEnvironment.find(name);
      // Variables not listed in kEnvironment are ignored.
      if (it != kEnvironment.end()) fromEnvironment.push_back("--" + it->second + "=" + entry.substr(eq + 1));
    }
    // Values already stored from the command line take precedence.
    po::store(po::command_line_parser(fromEnvironment).options(desc).run(), vm);
    po::notify(vm);

    // Help is checked only after both stores, so "--help --bogus" still ends in the parse error,
    // with exit code 2.
    if (vm.count("help")) {
      std::ostringstream out;
      out << desc << "\nThe TURN shared secret is never taken from the command line and never logged.\n";
      result.message = out.str();
      return result;
    }

    Options o;
    if (vm.count("listen") && !parseListen(vm["listen"].as<std::string>(), o.listenHost, o.listenPort)) {
      throw std::invalid_argument("--listen wants an address and a port, such as 127.0.0.1:3000 or [::1]:3000");
    }
    if (vm.count("web-root")) o.webRoot = vm["web-root"].as<std::string>();
    if (vm.count("downloads")) o.downloads = vm["downloads"].as<std::string>();
    if (vm.count("public-origin")) {
      o.publicOrigin = vm["public-origin"].as<std::string>();
      while (!o.publicOrigin.empty() && o.publicOrigin.back() == '/') o.publicOrigin.pop_back();
      if (o.publicOrigin.rfind("http://", 0) != 0 && o.publicOrigin.rfind("https://", 0) != 0) {
        throw std::invalid_argument("--public-origin must begin with http:// or https://");
      }
    }
    // The assignment replaces whatever list Options starts with rather than adding to it.
    if (vm.count("allowed-origins")) o.allowedOrigins = splitList(vm["allowed-origins"].as<std::string>());
    if (vm.count("trusted-proxies")) {
      for (const auto& a : splitList(vm["trusted-proxies"].as<std::string>())) {
        boost::system::error_code ec;
        o.trustedProxies.push_back(boost::asio::ip::make_address(a, ec));
        if (ec) throw std::invalid_argument("--trusted-proxies: not an address: " + a);
      }
    }
    if (vm.count("stun")) o.ice.stunUrls = splitList(vm["stun"].as<std::string>());
    if (vm.count("turn")) o.ice.turnUrls = splitList(vm["turn"].as<std::string>());
    // Only the file's first line is used, and a readable file overrides a secret set in
    // QUILLO_TURN_SECRET.
    if (vm.count("turn-secret-file")) {
      std::ifstream in(vm["turn-secret-file"].as<std::string>());
      if (!in) throw std::invalid_argument("--turn-secret-file cannot be read");
      std::getline(in, turnSecret);
      turnSecret = trimLineEnd(turnSecret);
    }
    o.ice.turnSecret = turnSecret;
    // Checked after both secret sources have been read, so either source satisfies it.
    if (!o.ice.turnUrls.empty() && o.ice.turnSecret.empty()) {
      throw std::invalid_argument("TURN URLs are set but no shared secret (QUILLO_TURN_SECRET or --turn-secret-file)");
    }
    if (vm.count("turn-ttl")) {
      o.ice.turnLifetime =
          std::chrono::duration_cast<std::chrono::seconds>(seconds(vm["turn-ttl"].as<double>(), "turn-ttl"));
      // duration_cast truncates to whole seconds: 0.4 becomes 400 ms, then 0 s, then is raised to
      // 1 s; 1.9 becomes 1 s.
      if (o.ice.turnLifetime.count() < 1) o.ice.turnLifetime = std::chrono::seconds(1);
    }
    if (vm.count("room-ttl")) o.roomWait = seconds(vm["room-ttl"].as<double>(), "room-ttl");
    if (vm.count("paired-ttl")) o.pairedLimit = seconds(vm["paired-ttl"].as<double>(), "paired-ttl");
    if (vm.count("rate-limit")) o.rateLimit = vm["rate-limit"].as<std::size_t>();
    if (vm.count("rate-window")) o.rateWindow = seconds(vm["rate-window"].as<double>(), "rate-window");
    if (vm.count("max-rooms")) o.maxRooms = vm["max-rooms"].as<std::size_t>();
    if (vm.count("max-sockets")) o.maxSockets = vm["max-sockets"].as<std::size_t>();
    if (vm.count("idle-timeout")) o.idleTimeout = seconds(vm["idle-timeout"].as<double>(), "idle-timeout");
    if (vm.count("message-rate")) o.messagesPerSecond = vm["message-rate"].as<double>();
    if (vm.count("message-burst")) o.messageBurst = vm["message-burst"].as<double>();
    // Runs even when neither flag is given, so the defaults must pass too. The negated comparisons
    // also reject NaN.
    if (!(o.messagesPerSecond > 0) || !(o.messageBurst >= 1)) {
      throw std::invalid_argument("--message-rate must be positive and --message-burst at least 1");
    }
    if (vm.count("max-per-address")) o.maxPerAddress = vm["max-per-address"].as<std::size_t>();
    if (vm.count("hello-timeout")) o.helloTimeout = seconds(vm["hello-timeout"].as<double>(), "hello-timeout");
    if (vm.count("write-timeout")) o.writeTimeout = seconds(vm["write-timeout"].as<double>(), "write-timeout");
    if (vm.count("max-queued")) o.maxQueuedBytes = vm["max-queued"].as<std::size_t>();
    // Checked whether or not --max-queued is given: the queue limit may not be below o.maxFrame.
    if (o.maxQueuedBytes < o.maxFrame) throw std::invalid_argument("--max-queued is at least 65536");
    if (vm.count("threads")) o.threads = vm["threads"].as<unsigned>();
    if (vm.count("redis")) {
      o.redis = vm["redis"].as<std::string>();
      RedisAddress address;
      // The URL is parsed only to validate it. The string is what gets stored, and the parsed
      // address is discarded.
      if (!parseRedisUrl(o.redis, address)) {
        throw std::invalid_argument("--redis wants redis://host:port[/db] or unix:/path (no password in it)");
      }
    }
    if (vm.count("redis-timeout")) o.redisTimeout = seconds(vm["redis-timeout"].as<double>(), "redis-timeout");
    // Only the upper bound is checked here, so 0 passes.
    if (o.threads > 256) throw std::invalid_argument("--threads is at most 256");
    result.options = std::move(o);
  } catch (const std::exception& e) {
    // Parse errors from boost (unknown option, bad value) and the checks above all end here.
    // result.options is assigned only as the last step of the try block, so a partly filled
    // Options never reaches the caller.
    result.exitCode = 2;
    result.message = std::string("quillo-server: ") + e.what() + "\n(see --help)\n";
  }
  return result;
}

}  // namespace quillo::server
