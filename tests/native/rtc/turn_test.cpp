// Relayed connections through a local TURN server (coturn), with the "relay"
// policy on both ends: every candidate is a relay one and data still flows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/pem.h>

#include "dtls_transport.h"
#include "pair.h"

// Passed to posix_spawn so the TURN server inherits the test's environment.
extern char** environ;

using namespace quillo::rtc;
using quillo::rtc::testing::Pair;
using quillo::rtc::testing::waitFor;

namespace {

// Binding a loopback TCP socket to port 0 lets the kernel choose an unused port, which getsockname
// reads back before the socket is closed.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// True when a TCP connect to the loopback port succeeds; used to tell when the spawned server
// accepts connections.
bool listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Runs a TURN server on loopback with long-term credentials and a TLS listener for the test's
// lifetime. pid stays 0 when the binary is absent or cannot be spawned, and the tests then skip.
class TurnServer {
 public:
  TurnServer() {
    if (!std::filesystem::exists("/usr/bin/turnserver")) return;
    port = freePort();
    tlsPort = freePort();
    // A throwaway certificate for the TLS listener.
    dir = std::filesystem::temp_directory_path() / ("quillo-turn-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The certificate is generated by the stack and written out as PEM files for the server's TLS
    // listener.
    Certificate cert;
    if (FILE* f = fopen((dir / "cert.pem").c_str(), "w")) {
      PEM_write_X509(f, cert.x509());
      fclose(f);
    }
    if (FILE* f = fopen((dir / "key.pem").c_str(), "w")) {
      PEM_write_PrivateKey(f, cert.key(), nullptr, nullptr, 0, nullptr, nullptr);
      fclose(f);
    }
    // Each process gets its own 100-port relay range: pid 12345 gives 12345 % 200 = 145, so ports
    // 54500–54599. The highest base, 59900, keeps the range below 60000.
    int relayBase = 40000 + (getpid() % 200) * 100;
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port),
                                     "--min-port=" + std::to_string(relayBase),
                                     "--max-port=" + std::to_string(relayBase + 99),
                                     "--lt-cred-mech",
                                     "--user=quillo:secret",
                                     "--realm=quillo.test",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-dtls",
                                     "--tls-listening-port=" + std::to_string(tlsPort),
                                     "--cert=" + (dir / "cert.pem").string(),
                                     "--pkey=" + (dir / "key.pem").string(),
                                     "--fingerprint",
                                     "--no-stdout-log",
                                     "--log-file=/dev/null",
                                     "--pidfile=/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
    // Waits up to 5 s for the TCP port to accept connections; the result is not checked here, and
    // the parameterised test asserts listening itself.
    if (pid) waitFor([this] { return listening(port); }, std::chrono::seconds(5));
  }
  ~TurnServer() {
    if (pid) {
      // SIGTERM, then waitpid reaps the child so no zombie remains; removal errors are ignored
      // through ec.
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  pid_t pid = 0;
  int port = 0;
  int tlsPort = 0;
  std::filesystem::path dir;
};

// Opens a channel from a, waits until b has announced and opened its side, then does 20 rounds of
// one 50000-byte message written and read back whole, each checked byte for byte.
void connectAndExchange(Pair& pair) {
  auto dc = pair.a.pc->createDataChannel("relayed");
  std::atomic<bool> open{false};
  dc->onOpen([&] { open = true; });
  pair.negotiate();
  ASSERT_TRUE(waitFor([&] { return open.load(); }, std::chrono::seconds(15))) << "no relayed connection";
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(pair.b.mutex);
    return !pair.b.announced.empty();
  }));
  auto remote = [&] {
    std::lock_guard lock(pair.b.mutex);
    return pair.b.announced.front();
  }();
  // Retries registering a handler on the announced channel until the call stops throwing, and only
  // then installs the real open handler.
  ASSERT_TRUE(waitFor([&] {
    try {
      remote->onOpen([] {});
      return true;
    } catch (...) {
      return false;
    }
  }));
  std::atomic<bool> remoteOpen{false};
  remote->onOpen([&] { remoteOpen = true; });
  ASSERT_TRUE(waitFor([&] { return remoteOpen.load(); }));
  auto out = dc->takeStream();
  auto in = remote->takeStream();
  std::vector<std::uint8_t> msg(50000);
  // Byte i is i * 13 truncated to 8 bits.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 20; ++i) {
    // Lockstep: each message is read before the next is written, so every read must return exactly
    // one whole message.
    ASSERT_TRUE(out->write(msg, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    auto r = in->read(buf);
    ASSERT_EQ(r.size, msg.size());
    ASSERT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  }
}

}  // namespace

// tls selects a "turns:" URL on the TLS port; query is appended only to the plain "turn:" URL.
struct RelayCase {
  const char* name;
  bool tls;
  const char* query;
};

class Relay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(Relay, RelayPolicyConnectsThroughTurnOnly) {
  TurnServer turn;
  if (!turn.pid) GTEST_SKIP() << "coturn (turnserver) is not installed";
  ASSERT_TRUE(listening(turn.port));
  Configuration config;
  config.allowLoopback = true;
  config.policy = TransportPolicy::Relay;
  auto param = GetParam();
  std::string url = param.tls ? "turns:127.0.0.1:" + std::to_string(turn.tlsPort)
                              : "turn:127.0.0.1:" + std::to_string(turn.port) + param.query;
  config.iceServers.push_back(IceServer{{url}, "quillo", "secret"});
  Pair pair(config);
  std::vector<std::string> seen;
  std::mutex seenMutex;
  connectAndExchange(pair);
  for (auto* pc : {pair.a.pc.get(), pair.b.pc.get()}) {
    auto desc = pc->localDescription();
    ASSERT_TRUE(desc);
    std::size_t pos = 0, count = 0;
    // Every a=candidate line in both local descriptions must be of type relay, and each side must
    // have at least one.
    while ((pos = desc->sdp.find("a=candidate:", pos)) != std::string::npos) {
      auto end = desc->sdp.find("\r\n", pos);
      auto line = desc->sdp.substr(pos, end - pos);
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << "a non-relay candidate under the relay policy: " << line;
      ++count;
      pos = end;
    }
    EXPECT_GT(count, 0u);
  }
  // TURN wraps each datagram: all of them go through libnice, one call each,
  // never past it in bursts.
  for (auto* pc : {pair.a.pc.get(), pair.b.pc.get()}) {
    auto stats = pc->stats();
    EXPECT_GT(stats.datagramsSent, 0u);
    // Equal counts mean every datagram went out through its own send call.
    EXPECT_EQ(stats.datagramSendCalls, stats.datagramsSent);
  }
}

// Several TURN servers, the first of them refusing our credentials: the
// working one still carries the connection.
TEST(Relay, OneGoodServerAmongSeveralIsEnough) {
  TurnServer turn;
  if (!turn.pid) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Configuration config;
  config.allowLoopback = true;
  config.policy = TransportPolicy::Relay;
  auto url = "turn:127.0.0.1:" + std::to_string(turn.port);
  // The first server has the wrong password, the second points at port 1 where nothing listens,
  // and only the third, over TCP, can allocate a relay.
  config.iceServers.push_back(IceServer{{url}, "quillo", "wrong"});
  config.iceServers.push_back(IceServer{{"turn:127.0.0.1:1"}, "quillo", "secret"});  // nobody there
  config.iceServers.push_back(IceServer{{url + "?transport=tcp"}, "quillo", "secret"});
  Pair pair(config);
  connectAndExchange(pair);
}

INSTANTIATE_TEST_SUITE_P(Turn, Relay,
                         ::testing::Values(RelayCase{"Udp", false, ""}, RelayCase{"Tcp", false, "?transport=tcp"},
                                           RelayCase{"Tls", true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the wrong password no relay is allocated, and the relay policy admits no other kind, so
// within 2 s neither a candidate event nor an SDP candidate line appears.
TEST(Relay, WrongTurnPasswordGivesNoCandidatesUnderRelayPolicy) {
  TurnServer turn;
  if (!turn.pid) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Configuration config;
  config.allowLoopback = true;
  config.policy = TransportPolicy::Relay;
  config.iceServers.push_back(IceServer{{"turn:127.0.0.1:" + std::to_string(turn.port)}, "quillo", "wrong"});
  auto pc = createPeerConnection(config);
  std::atomic<int> candidates{0};
  pc->onLocalCandidate([&](Candidate) { ++candidates; });
  pc->setLocalDescription();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(candidates.load(), 0);
  EXPECT_EQ(pc->localDescription()->sdp.find("a=candidate:"), std::string::npos);
}

// An unknown scheme, a URL with no host and a port above 65535 are each refused; stun, a bracketed
// IPv6 turns address and a turn URL with a transport query are accepted.
TEST(IceServers, UnknownUrlSchemeIsRefused) {
  Configuration config;
  config.iceServers.push_back(IceServer{{"http://example.test"}, "", ""});
  EXPECT_THROW(createPeerConnection(config), Error);
  config.iceServers[0].urls = {"turn:"};
  EXPECT_THROW(createPeerConnection(config), Error);
  config.iceServers[0].urls = {"stun:127.0.0.1:99999"};
  EXPECT_THROW(createPeerConnection(config), Error);
  config.iceServers[0].urls = {"stun:127.0.0.1:3478", "turns:[::1]:5349", "turn:localhost?transport=tcp"};
  EXPECT_NO_THROW(createPeerConnection(config));
}
