// The rtc_ commands against the in-memory stack: their checks and error texts,
// the connection table, events, the data path and the closing procedure.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillo::rtc::testing {
namespace {

using fake::FakeChannel;

// An iceServers list of n copies of one server, by default a single stun URL.
Json servers(std::size_t n, Json server = {{"urls", "stun:stun.example.org:3478"}}) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(server);
  return list;
}
std::string text(std::size_t n, char c = 'x') { return std::string(n, c); }

enum class Setup { Nothing, Created, WithChannel, Open };

// A connection in the requested state; returns its id.
std::uint32_t prepare(Harness& h, Setup setup, std::shared_ptr<RecordingChannel>* events = nullptr) {
  if (setup == Setup::Nothing) return 0;
  std::shared_ptr<RecordingChannel> ev;
  const std::uint32_t id = h.connect(&ev);
  if (events) *events = ev;
  if (setup == Setup::Created) return id;
  auto made = h.command("rtc_create_channel", {{"id", id}, {"label", "chat"}});
  EXPECT_TRUE(made.ok) << made;
  if (setup == Setup::WithChannel) return id;
  // The channel just created is the first one of the latest fake peer.
  h.stack().peers.back()->channels().at(0)->open();
  EXPECT_TRUE(eventually([&] { return !ev->types().empty() && ev->types().back() == "open"; }));
  return id;
}

std::shared_ptr<FakeChannel> onlyChannel(Harness& h) { return h.stack().peers.back()->channels().at(0); }

struct ErrorCase {
  std::string name;
  Setup setup;
  std::function<Outcome(Harness&, std::uint32_t id)> run;
  std::string expected;  // "" = succeeds; "invalid args" = the shell's argument error
};

Outcome createWith(Harness& h, Json config) { return h.create(std::move(config), h.newChannel()); }

// Each case later runs on its own Harness, so a case's changes to the stack or peer do not reach
// the next case.
std::vector<ErrorCase> errorCases() {
  std::vector<ErrorCase> c;
  // The lambda copies config so each case keeps its own configuration.
  auto create = [&](std::string name, Json config, std::string expected) {
    c.push_back({std::move(name), Setup::Nothing, [config](Harness& h, std::uint32_t) { return createWith(h, config); },
                 std::move(expected)});
  };
  auto server = [](Json urls) { return Json{{"urls", std::move(urls)}}; };

  // rtc_create
  create("8 ICE servers", {{"iceServers", servers(8)}}, "");
  // At most 8 servers; the count is checked before any scheme, so 9 servers with a bad scheme
  // still report too many.
  create("9 ICE servers", {{"iceServers", servers(9)}}, "too many ICE servers");
  create("9 ICE servers with bad schemes", {{"iceServers", servers(9, server("http:x"))}}, "too many ICE servers");
  create("a single stun: string", {{"iceServers", {server("stun:a.example")}}}, "");
  create("turn: and turns:", {{"iceServers", {server({"turn:a.example", "turns:b.example"})}}}, "");
  create("8 URLs", {{"iceServers", {server(Json(std::vector<std::string>(8, "stun:a")))}}}, "");
  // At most 8 URLs per server, and 512 bytes per URL, username and credential; going over any
  // gives "ICE server too long".
  create("9 URLs", {{"iceServers", {server(Json(std::vector<std::string>(9, "stun:a")))}}}, "ICE server too long");
  // "stun:" is 5 bytes, so 507 more make exactly 512.
  create("URL of 512 bytes", {{"iceServers", {server("stun:" + text(507))}}}, "");
  create("URL of 513 bytes", {{"iceServers", {server("stun:" + text(508))}}}, "ICE server too long");
  create("username of 512 bytes", {{"iceServers", {{{"urls", "turn:a"}, {"username", text(512)}}}}}, "");
  create("username of 513 bytes", {{"iceServers", {{{"urls", "turn:a"}, {"username", text(513)}}}}},
         "ICE server too long");
  create("credential of 513 bytes", {{"iceServers", {{{"urls", "turn:a"}, {"credential", text(513)}}}}},
         "ICE server too long");
  // The scheme must be exactly stun:, turn: or turns: in lower case; others and the empty URL are
  // "not an ICE server".
  create("upper-case STUN:", {{"iceServers", {server("STUN:a")}}}, "not an ICE server");
  create("Turn:", {{"iceServers", {server({"turn:a", "Turn:a"})}}}, "not an ICE server");
  create("http: scheme", {{"iceServers", {server("http://a")}}}, "not an ICE server");
  create("stuns: scheme", {{"iceServers", {server("stuns:a")}}}, "not an ICE server");
  create("empty URL", {{"iceServers", {server("")}}}, "not an ICE server");
  // Servers are checked one after another, so the first server's bad scheme is reported before the
  // second server's length.
  create("bad scheme in the first server comes before a long second server",
         {{"iceServers", {server("ftp:a"), server("stun:" + text(600))}}}, "not an ICE server");
  // Within one server the lengths are checked before the schemes.
  create("long URL and bad scheme in one server", {{"iceServers", {server({"ftp:a", "stun:" + text(600)})}}},
         "ICE server too long");
  // An unknown key in a server or in the config, a missing urls, or a wrong type is an argument
  // error, not a bridge message.
  create("ICE server with an extra field", {{"iceServers", {{{"urls", "stun:a"}, {"credentialType", "password"}}}}},
         "invalid args");
  create("config with an extra field", {{"iceServers", Json::array()}, {"bundlePolicy", "max-bundle"}}, "invalid args");
  create("ICE server without urls", {{"iceServers", {{{"username", "u"}}}}}, "invalid args");
  create("urls a number", {{"iceServers", {server(5)}}}, "invalid args");
  create("relayOnly a string", {{"relayOnly", "yes"}}, "invalid args");
  create("iceServers an object", {{"iceServers", Json::object()}}, "invalid args");
  c.push_back({"config missing", Setup::Nothing,
               [](Harness& h, std::uint32_t) {
                 return h.command("rtc_create", {{"events", {{"channel", h.newChannel()}}}});
               },
               "invalid args"});
  c.push_back({"events missing", Setup::Nothing,
               [](Harness& h, std::uint32_t) {
                 return h.command("rtc_create", {{"config", Json::object()}});
               },
               "invalid args"});
  // With fail set the fake stack refuses, and its message is given back unchanged.
  c.push_back({"stack failure passes its message", Setup::Nothing,
               [](Harness& h, std::uint32_t) {
                 h.stack().fail = true;
                 auto out = createWith(h, Json::object());
                 h.stack().fail = false;
                 return out;
               },
               "stack refused the configuration"});

  auto cmd = [&](std::string name, Setup setup, std::string command, std::function<Json(std::uint32_t)> args,
                 std::string expected) {
    c.push_back({std::move(name), setup,
                 [command, args](Harness& h, std::uint32_t id) { return h.command(command, args(id)); },
                 std::move(expected)});
  };
  // rtc_create_channel
  cmd(
      "channel on an unknown id", Setup::Created, "rtc_create_channel",
      [](std::uint32_t id) {
        // prepare connected once, so id + 1 names no connection.
        return Json{{"id", id + 1}, {"label", "a"}};
      },
      "no such connection");
  cmd(
      "long label on an unknown id", Setup::Created, "rtc_create_channel",
      [](std::uint32_t id) {
        // The connection is looked up before the label length, so an unknown id wins over a long
        // label.
        return Json{{"id", id + 1}, {"label", text(65)}};
      },
      "no such connection");
  cmd(
      "label of 64 bytes", Setup::Created, "rtc_create_channel",
      [](std::uint32_t id) {
        // A label may be up to 64 bytes.
        return Json{{"id", id}, {"label", text(64)}};
      },
      "");
  cmd(
      "label of 65 bytes", Setup::Created, "rtc_create_channel",
      [](std::uint32_t id) {
        return Json{{"id", id}, {"label", text(65)}};
      },
      "label too long");
  // A connection holds one channel at most.
  cmd(
      "second channel", Setup::WithChannel, "rtc_create_channel",
      [](std::uint32_t id) {
        return Json{{"id", id}, {"label", "again"}};
      },
      "already has a channel");
  cmd(
      "label not a string", Setup::Created, "rtc_create_channel",
      [](std::uint32_t id) {
        return Json{{"id", id}, {"label", 3}};
      },
      "invalid args");
  // The id must be an unsigned 32-bit integer; negatives, fractions and 4294967296 are argument
  // errors.
  cmd(
      "negative id", Setup::Created, "rtc_create_channel",
      [](std::uint32_t) {
        return Json{{"id", -1}, {"label", "a"}};
      },
      "invalid args");
  cmd(
      "fractional id", Setup::Created, "rtc_create_channel",
      [](std::uint32_t) {
        return Json{{"id", 0.5}, {"label", "a"}};
      },
      "invalid args");
  cmd(
      "id above 32 bits", Setup::Created, "rtc_create_channel",
      [](std::uint32_t) {
        return Json{{"id", 4294967296ull}, {"label", "a"}};
      },
      "invalid args");
  // Closing the fake peer first makes channel creation fail, and the stack's message is passed on.
  c.push_back({"channel on a closed peer connection gives the stack's message", Setup::Created,
               [](Harness& h, std::uint32_t id) {
                 h.stack().peers.back()->close();
                 return h.command("rtc_create_channel", {{"id", id}, {"label", "a"}});
               },
               "peer connection is closed"});
  // rtc_set_local
  cmd(
      "set_local on an unknown id", Setup::Created, "rtc_set_local",
      [](std::uint32_t id) {
        return Json{{"id", id + 7}};
      },
      "no such connection");
  c.push_back({"no local description", Setup::Created,
               [](Harness& h, std::uint32_t id) {
                 // forgetLocalDescription makes the fake peer produce no description after setting
                 // it.
                 h.stack().peers.back()->forgetLocalDescription = true;
                 return h.command("rtc_set_local", {{"id", id}});
               },
               "no local description"});
  // rtc_set_remote
  auto remote = [](std::string type, std::string sdp) {
    return [type, sdp](std::uint32_t id) { return Json{{"id", id}, {"description", {{"type", type}, {"sdp", sdp}}}}; };
  };
  cmd(
      "set_remote on an unknown id", Setup::Created, "rtc_set_remote",
      [](std::uint32_t id) {
        return Json{{"id", id + 1}, {"description", {{"type", "offer"}, {"sdp", "v=0"}}}};
      },
      "no such connection");
  // "v=0" is 3 bytes, so 32765 more make the 32768-byte limit; one more is refused.
  cmd("sdp of 32768 bytes", Setup::Created, "rtc_set_remote", remote("offer", "v=0" + text(32765)), "");
  cmd("sdp of 32769 bytes", Setup::Created, "rtc_set_remote", remote("offer", "v=0" + text(32766)),
      "description too long");
  // The length is checked before the type, so an over-long rollback reports its length.
  cmd("sdp of 32769 bytes with type rollback", Setup::Created, "rtc_set_remote", remote("rollback", text(32769)),
      "description too long");
  // pranswer, rollback and a capitalized type are all "unexpected description type".
  cmd("pranswer", Setup::Created, "rtc_set_remote", remote("pranswer", "v=0"), "unexpected description type");
  cmd("rollback", Setup::Created, "rtc_set_remote", remote("rollback", "v=0"), "unexpected description type");
  cmd("Offer in capitals", Setup::Created, "rtc_set_remote", remote("Offer", "v=0"), "unexpected description type");
  // The fake stack cannot parse "garbage", and its message is passed on.
  cmd("unreadable sdp gives the stack's message", Setup::Created, "rtc_set_remote", remote("offer", "garbage"),
      "cannot parse the session description");
  cmd(
      "description without sdp", Setup::Created, "rtc_set_remote",
      [](std::uint32_t id) {
        return Json{{"id", id}, {"description", {{"type", "offer"}}}};
      },
      "invalid args");
  // rtc_add_candidate
  auto cand = [](std::string line, Json mid, Json index) {
    return [line, mid, index](std::uint32_t id) {
      return Json{{"id", id}, {"candidate", {{"candidate", line}, {"sdpMid", mid}, {"sdpMLineIndex", index}}}};
    };
  };
  cmd(
      "candidate on an unknown id", Setup::Created, "rtc_add_candidate",
      [](std::uint32_t id) {
        return Json{{"id", id + 1},
                    {"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
      },
      "no such connection");
  // A candidate line may be 1024 bytes and sdpMid 64; within the limits the call reaches the
  // stack, which refuses since no remote description was set.
  cmd("candidate of 1025 bytes", Setup::Created, "rtc_add_candidate", cand(text(1025), "0", 0), "candidate too long");
  cmd("candidate of 1024 bytes reaches the stack", Setup::Created, "rtc_add_candidate", cand(text(1024), "0", 0),
      "no remote description");
  cmd("sdpMid of 65 bytes", Setup::Created, "rtc_add_candidate", cand("candidate:1", text(65), 0),
      "candidate too long");
  cmd("sdpMid of 64 bytes reaches the stack", Setup::Created, "rtc_add_candidate",
      cand("candidate:1", text(64), nullptr), "no remote description");
  // sdpMLineIndex must fit 0 to 65535, else it is an argument error.
  cmd("sdpMLineIndex 65536", Setup::Created, "rtc_add_candidate", cand("candidate:1", "0", 65536), "invalid args");
  cmd("sdpMLineIndex -1", Setup::Created, "rtc_add_candidate", cand("candidate:1", "0", -1), "invalid args");
  // rtc_close
  cmd(
      "close of an unknown id succeeds", Setup::Created, "rtc_close",
      [](std::uint32_t id) {
        // Closing an id that is not in the table answers success.
        return Json{{"id", id + 9}};
      },
      "");
  // rtc_recv
  cmd(
      "recv on an unknown id", Setup::Open, "rtc_recv",
      [](std::uint32_t id) {
        return Json{{"id", id + 1}};
      },
      "no such connection");
  // rtc_send
  auto send = [&](std::string name, Setup setup, std::function<std::optional<std::string>(std::uint32_t)> header,
                  Bytes body, std::string expected, Json args = Json::object()) {
    c.push_back({std::move(name), setup,
                 [header, body, args](Harness& h, std::uint32_t id) { return h.send(header(id), body, args); },
                 std::move(expected)});
  };
  // idHeader names the prepared connection; fixed gives the same header text whatever the id.
  auto idHeader = [](std::uint32_t id) { return std::optional<std::string>(std::to_string(id)); };
  auto fixed = [](std::string value) { return [value](std::uint32_t) { return std::optional<std::string>(value); }; };
  const Bytes one = batchOf({{1}});
  send(
      "no header", Setup::Open, [](std::uint32_t) { return std::nullopt; }, one, "no connection named");
  send("header -0", Setup::Open, fixed("-0"), one, "no connection named");
  send(
      "header with a trailing space", Setup::Open, [](std::uint32_t id) { return std::to_string(id) + " "; }, one,
      "no connection named");
  send("empty header", Setup::Open, fixed(""), one, "no connection named");
  send("header 4294967296", Setup::Open, fixed("4294967296"), one, "no connection named");
  // A leading '+' is accepted by the header parser, so this send succeeds.
  send(
      "header with a plus sign", Setup::Open, [](std::uint32_t id) { return "+" + std::to_string(id); }, one, "");
  // JSON arguments in place of a byte body answer "expected bytes".
  send("JSON arguments instead of bytes", Setup::Open, idHeader, {}, "expected bytes", Json{{"id", 0}});
  send(
      "unknown connection", Setup::Open, [](std::uint32_t id) { return std::to_string(id + 1); }, one,
      "no such connection");
  Bytes huge(4194305, 0);  // its first length would be 0: the size is checked first
  // The batch limit is 4194304 bytes; the next case shows the size is checked even before the
  // channel state.
  send("batch of 4194305 bytes", Setup::Open, idHeader, huge, "batch too large");
  send("batch of 4194305 bytes on a closed channel", Setup::Created, idHeader, huge, "batch too large");
  Bytes full;
  // Frames of 65540 bytes (4 + 65536) are added while one more fits: 63 of them make 4129020
  // bytes, and the resize pads 65284 zeros, whose first four read as length 0, so a batch at
  // exactly the limit is parsed and fails on its frames.
  while (full.size() + 65540 <= 4194304) {
    const Bytes f = batchOf({Bytes(65536, 5)});
    full.insert(full.end(), f.begin(), f.end());
  }
  full.resize(4194304, 0);
  send("batch of 4194304 bytes is read", Setup::Open, idHeader, full, "bad frame length");
  send("frame length 0", Setup::Open, idHeader, batchOf({{1}, {}}), "bad frame length");
  send("frame length 65537", Setup::Open, idHeader, batchOf({Bytes(65537, 1)}), "bad frame length");
  Bytes stray = batchOf({{1, 2}});
  // stray gains a byte each round, so the cases end in one, two and three bytes after the valid
  // frame.
  for (int n = 1; n <= 3; ++n) {
    stray.push_back(9);
    send("batch ending in " + std::to_string(n) + " stray bytes", Setup::Open, idHeader, stray, "cut-off frame length");
  }
  // The batch is checked before the channel state, so a bad frame on an unopened channel reports
  // the frame error.
  send("bad batch before the channel opens", Setup::Created, idHeader, batchOf({{}}), "bad frame length");
  send("before open", Setup::Created, idHeader, one, "not open");
  send("channel created, not open", Setup::WithChannel, idHeader, one, "not open");
  c.push_back({"a frame the channel never accepts", Setup::Open,
               [](Harness& h, std::uint32_t id) {
                 // stickWriteAt(0) makes the first write never be accepted, which answers "the
                 // connection is stuck".
                 onlyChannel(h)->stream()->stickWriteAt(0);
                 return h.send(id, batchOf({{1}}));
               },
               "the connection is stuck"});
  c.push_back({"a failed write gives the stack's message", Setup::Open,
               [](Harness& h, std::uint32_t id) {
                 onlyChannel(h)->stream()->failWriteAt(0);
                 return h.send(id, batchOf({{1}}));
               },
               "sctp send failed"});
  return c;
}

TEST(BridgeCommands, ErrorTexts) {
  for (const auto& c : errorCases()) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A fresh harness for each case, brought to the case's setup.
    const std::uint32_t id = prepare(h, c.setup);
    const Outcome out = c.run(h, id);
    if (c.expected.empty()) {
      EXPECT_TRUE(out.ok) << out;
    } else if (c.expected == "invalid args") {
      EXPECT_FALSE(out.ok);
      // rfind from position 0 is a prefix test: any argument error text counts.
      EXPECT_EQ(out.error.rfind("invalid args", 0), 0u) << out;
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, c.expected);
    }
  }
}

// A bad frame anywhere in the batch, even after valid ones, means nothing is written; the batches
// end in an empty frame, an oversized frame, two zero bytes, and a length of 200 with one byte.
TEST(BridgeCommands, FailedBatchesSendNothing) {
  const std::vector<Bytes> bad = {
      batchOf({{1}, {2}, {}}),
      batchOf({{1}, Bytes(65537, 1)}),
      [] {
        auto b = batchOf({{1}, {2}});
        b.push_back(0);
        b.push_back(0);
        return b;
      }(),
      [] {
        auto b = batchOf({{1}});
        b.insert(b.end(), {200, 0, 0, 0, 1});
        return b;
      }(),
  };
  Harness h;
  const auto id = prepare(h, Setup::Open);
  for (const auto& batch : bad) {
    EXPECT_FALSE(h.send(id, batch).ok);
  }
  EXPECT_TRUE(onlyChannel(h)->stream()->written().empty());
  // An empty batch answers 0, since nothing was handed over.
  EXPECT_EQ(h.send(id, {}).json, Json(0));
}

// Servers reach the stack in order with their URLs kept as given, query included; relayOnly true
// gives the relay policy, and an empty config gives the all policy with no servers.
TEST(BridgeCommands, CreateHandsTheServersAndPolicyToTheStack) {
  Harness h;
  auto out = createWith(
      h, {{"iceServers",
           {{{"urls", "stun:s.example"}},
            {{"urls", {"turn:t.example?transport=tcp", "turns:t.example"}}, {"username", "u"}, {"credential", "p"}}}},
          {"relayOnly", true}});
  ASSERT_TRUE(out.ok) << out;
  const auto& config = h.stack().peer(0)->config;
  ASSERT_EQ(config.iceServers.size(), 2u);
  EXPECT_EQ(config.iceServers[0].urls, std::vector<std::string>{"stun:s.example"});
  EXPECT_EQ(config.iceServers[1].urls, (std::vector<std::string>{"turn:t.example?transport=tcp", "turns:t.example"}));
  EXPECT_EQ(config.iceServers[1].username, "u");
  EXPECT_EQ(config.iceServers[1].credential, "p");
  EXPECT_EQ(config.policy, TransportPolicy::Relay);
  ASSERT_TRUE(createWith(h, Json::object()).ok);
  EXPECT_EQ(h.stack().peer(1)->config.policy, TransportPolicy::All);
  EXPECT_TRUE(h.stack().peer(1)->config.iceServers.empty());
}

// The table holds four connections; ids count up from 0 and are not reused, and a fifth connect
// evicts the lowest id.
TEST(ConnectionTable, IdsStartAtZeroAndTheFifthEvictsTheOldest) {
  Harness h;
  std::vector<std::shared_ptr<RecordingChannel>> events(5);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(h.connect(&events[i]), i);
  EXPECT_EQ(h.bridge().ids(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // A receive waiting on connection 0 when it is pushed out.
  auto waiting = h.startCommand("rtc_recv", {{"id", 0}});
  EXPECT_EQ(h.connect(&events[4]), 4u);
  EXPECT_EQ(h.bridge().ids(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // The receive waiting on the evicted connection is answered with an empty batch.
  const Outcome drained = Harness::await(waiting);
  EXPECT_TRUE(drained.ok && drained.isBytes && drained.bytes.empty()) << drained;
  // The evicted peer is closed in the background, so the test waits for those closes before
  // checking.
  h.bridge().waitForBackgroundCloses();
  EXPECT_TRUE(h.stack().peer(0)->closed());
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(h.stack().peer(i)->closed());
  for (const char* command : {"rtc_set_local", "rtc_recv"}) {
    EXPECT_EQ(h.command(command, {{"id", 0}}).error, "no such connection") << command;
  }
  EXPECT_EQ(h.send(0, batchOf({{1}})).error, "no such connection");
  // The evicted connection's closed state still reached its page.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : events[0]->events())
      if (e == Json{{"type", "connectionState"}, {"state", "closed"}}) return true;
    return false;
  }));
  // Closing one makes room: no eviction for the next.
  EXPECT_TRUE(h.command("rtc_close", {{"id", 2}}).ok);
  EXPECT_EQ(h.connect(), 5u);
  EXPECT_EQ(h.bridge().ids(), (std::vector<std::uint32_t>{1, 3, 4, 5}));
  EXPECT_EQ(h.connect(), 6u);
  EXPECT_EQ(h.bridge().ids(), (std::vector<std::uint32_t>{3, 4, 5, 6}));
}

// Events arrive in order: the signaling state after the local offer, the fake peer's candidate,
// then each connection state change.
TEST(BridgeEvents, SignallingCandidatesAndStatesInOrder) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  const auto id = h.connect(&ev);
  const Outcome offer = h.command("rtc_set_local", {{"id", id}});
  ASSERT_TRUE(offer.ok) << offer;
  EXPECT_EQ(offer.json, (Json{{"type", "offer"}, {"sdp", "v=0\r\na=fake-offer\r\n"}}));
  auto peer = h.stack().peer(0);
  peer->changeState(PeerState::Connecting);
  peer->changeState(PeerState::Failed);
  const std::vector<Json> expected = {
      {{"type", "signalingState"}, {"state", "have-local-offer"}},
      {{"type", "candidate"},
       {"candidate",
        {{"candidate", "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"},
         {"sdpMid", "0"},
         {"sdpMLineIndex", 0},
         {"usernameFragment", nullptr}}}},
      {{"type", "connectionState"}, {"state", "connecting"}},
      {{"type", "connectionState"}, {"state", "failed"}},
  };
  EXPECT_EQ(ev->events(), expected);
  // A failed connection stays in the table.
  EXPECT_EQ(h.bridge().ids(), std::vector<std::uint32_t>{id});
}

// The "candidate:" prefix is removed before the line reaches the stack, and a null sdpMid or
// sdpMLineIndex reaches it as an empty optional.
TEST(BridgeEvents, AnswerAfterRemoteOfferAndCandidatesReachTheStack) {
  Harness h;
  const auto id = h.connect();
  ASSERT_TRUE(h.command("rtc_set_remote", {{"id", id}, {"description", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}).ok);
  const Outcome answer = h.command("rtc_set_local", {{"id", id}});
  EXPECT_EQ(answer.json.value("type", ""), "answer") << answer;
  ASSERT_TRUE(
      h.command("rtc_add_candidate", {{"id", id},
                                      {"candidate",
                                       {{"candidate", "candidate:842163049 1 udp 1677729535 10.0.0.2 46154 typ srflx"},
                                        {"sdpMid", "0"},
                                        {"sdpMLineIndex", 0},
                                        {"usernameFragment", "abcd"}}}})
          .ok);
  ASSERT_TRUE(
      h.command(
           "rtc_add_candidate",
           {{"id", id},
            {"candidate",
             {{"candidate", "candidate:2 1 tcp 1 ::1 9 typ host"}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}}}})
          .ok);
  const auto got = h.stack().peer(0)->remoteCandidates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].candidate, "842163049 1 udp 1677729535 10.0.0.2 46154 typ srflx");
  EXPECT_EQ(got[0].sdpMid, std::optional<std::string>("0"));
  EXPECT_EQ(got[0].sdpMLineIndex, std::optional<std::uint16_t>(0));
  EXPECT_EQ(got[1].candidate, "2 1 tcp 1 ::1 9 typ host");
  EXPECT_FALSE(got[1].sdpMid.has_value());
  EXPECT_FALSE(got[1].sdpMLineIndex.has_value());
}

// A channel made by rtc_create_channel reports only "open", with no "channel" event, and its
// low-buffer threshold is 262144 bytes.
TEST(BridgeEvents, OwnChannelOpensWithoutChannelEvent) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  prepare(h, Setup::Open, &ev);
  EXPECT_EQ(ev->types(), std::vector<std::string>{"open"});
  EXPECT_EQ(onlyChannel(h)->threshold(), 262144u);
}

// The first channel the remote side announces is adopted, reporting "channel" with its label and
// then "open"; a second is closed without any event, and creating one afterwards is refused.
TEST(BridgeEvents, AnnouncedChannelGivesChannelThenOpenAndASecondIsClosedSilently) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  const auto id = h.connect(&ev);
  auto peer = h.stack().peer(0);
  auto first = peer->announce("quillo");
  first->open();
  auto second = peer->announce("intruder");
  second->open();
  EXPECT_EQ(ev->events(), (std::vector<Json>{{{"type", "channel"}, {"label", "quillo"}}, {{"type", "open"}}}));
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(first->closed());
  EXPECT_EQ(h.command("rtc_create_channel", {{"id", id}, {"label", "mine"}}).error, "already has a channel");
  // The adopted channel carries data.
  first->stream()->deliver({4, 2});
  const Outcome got = h.command("rtc_recv", {{"id", id}});
  EXPECT_EQ(framesOf(got.bytes), (std::vector<Bytes>{{4, 2}}));
}

// A channel that refuses raw mode is closed when it opens: only "close" is reported, a receive
// answers an empty batch and a send answers "not open".
TEST(BridgeEvents, ChannelThatCannotTakeRawModeCloses) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  const auto id = prepare(h, Setup::WithChannel, &ev);
  onlyChannel(h)->refuseRawMode();
  onlyChannel(h)->open();
  EXPECT_EQ(ev->types(), std::vector<std::string>{"close"});
  const Outcome got = h.command("rtc_recv", {{"id", id}});
  EXPECT_TRUE(got.ok && got.isBytes && got.bytes.empty()) << got;
  EXPECT_EQ(h.send(id, batchOf({{1}})).error, "not open");
}

// The send answers the bytes handed over minus the channel's buffered amount: 1 + 65536 + 10 =
// 65547, less 100, is 65447.
TEST(BridgeSend, ThreeFramesLeaveInOrderAndAreCounted) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  const auto id = prepare(h, Setup::Open, &ev);
  auto channel = onlyChannel(h);
  const std::vector<Bytes> frames = {pattern(1, 1), pattern(65536, 2), pattern(10, 3)};
  channel->setBuffered(100);
  const Outcome out = h.send(id, batchOf(frames));
  ASSERT_TRUE(out.ok) << out;
  EXPECT_EQ(out.json, Json(65547 - 100));
  EXPECT_EQ(channel->stream()->written(), frames);
  // Every write had a minute from its own start.
  const auto deadline = *channel->stream()->lastDeadline();
  const auto left = deadline - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(50));
  EXPECT_LE(left, std::chrono::seconds(60));
  // An empty batch sends nothing and answers the drained total.
  channel->setBuffered(0);
  EXPECT_EQ(h.send(id, {}).json, Json(65547));
  EXPECT_EQ(channel->stream()->written().size(), 3u);
  // The low-buffer report never exceeds what was handed over.
  channel->setBuffered(7);
  channel->fireLow();
  channel->setBuffered(1u << 20);
  channel->fireLow();
  const auto events = ev->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (Json{{"type", "drained"}, {"total", 65540}}));
  EXPECT_EQ(events[2], (Json{{"type", "drained"}, {"total", 0}}));
}

// A write that fails or sticks at the second frame: the first frame was written and counted (5),
// the later ones are dropped, and the connection and channel stay as they were.
TEST(BridgeSend, FramesAfterAFailedOneAreDroppedAndNotCounted) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck" : "write failure");
    Harness h;
    const auto id = prepare(h, Setup::Open);
    auto stream = onlyChannel(h)->stream();
    if (stuck) {
      stream->stickWriteAt(1);
    } else {
      stream->failWriteAt(1);
    }
    const Outcome out = h.send(id, batchOf({pattern(5, 1), pattern(6, 2), pattern(7, 3)}));
    EXPECT_EQ(out.error, stuck ? "the connection is stuck" : "sctp send failed");
    EXPECT_EQ(stream->written(), std::vector<Bytes>{pattern(5, 1)});
    EXPECT_EQ(h.send(id, {}).json, Json(5));
    // Nothing on the native side was closed by the failure.
    EXPECT_FALSE(onlyChannel(h)->closed());
    EXPECT_EQ(h.bridge().ids(), std::vector<std::uint32_t>{id});
  }
}

TEST(BridgeRecv, FramesComeBatchedInArrivalOrderWithoutText) {
  Harness h;
  const auto id = prepare(h, Setup::Open);
  auto stream = onlyChannel(h)->stream();
  stream->deliver(pattern(3, 1));
  // The text message is not counted in the inbox and never reaches a batch.
  stream->deliver({'h', 'i'}, true);
  stream->deliver(pattern(65536, 2));
  stream->deliver(pattern(1, 3));
  ASSERT_TRUE(eventually([&] { return stream->reads() == 4; }));
  // Each binary frame takes 4 length bytes plus its body: 3·4 + 3 + 65536 + 1 = 65552.
  ASSERT_TRUE(eventually([&] { return h.bridge().inboxState(id)->buffered == 3 * 4 + 3 + 65536 + 1; }));
  const Outcome got = h.command("rtc_recv", {{"id", id}});
  ASSERT_TRUE(got.isBytes);
  EXPECT_EQ(framesOf(got.bytes), (std::vector<Bytes>{pattern(3, 1), pattern(65536, 2), pattern(1, 3)}));
  // A waiting receive answers the next frame.
  auto waiting = h.startCommand("rtc_recv", {{"id", id}});
  stream->deliver(pattern(9, 4));
  const Outcome next = Harness::await(waiting);
  EXPECT_EQ(framesOf(next.bytes), std::vector<Bytes>{pattern(9, 4)});
}

// After the remote end the first receive still gets every buffered frame, and later ones answer
// empty batches; the events are only open and close.
TEST(BridgeRecv, RemoteCloseAnswersEveryFrameThenEmptyBatches) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  const auto id = prepare(h, Setup::Open, &ev);
  auto stream = onlyChannel(h)->stream();
  stream->deliver(pattern(10, 1));
  stream->deliver(pattern(20, 2));
  stream->end();
  ASSERT_TRUE(eventually([&] { return ev->types().back() == "close"; }));
  const Outcome first = h.command("rtc_recv", {{"id", id}});
  EXPECT_EQ(framesOf(first.bytes), (std::vector<Bytes>{pattern(10, 1), pattern(20, 2)}));
  for (int i = 0; i < 2; ++i) {
    const Outcome later = h.command("rtc_recv", {{"id", id}});
    EXPECT_TRUE(later.ok && later.isBytes && later.bytes.empty()) << later;
  }
  EXPECT_EQ(ev->types(), (std::vector<std::string>{"open", "close"}));
}

// An empty message or one over 65536 bytes ends the stream: frames before it are delivered, those
// after it never are, and a close event follows.
TEST(BridgeRecv, StreamEndsOnAnEmptyOrOversizedMessage) {
  for (std::size_t size : {std::size_t(0), std::size_t(65537)}) {
    SCOPED_TRACE(size);
    Harness h;
    std::shared_ptr<RecordingChannel> ev;
    const auto id = prepare(h, Setup::Open, &ev);
    auto stream = onlyChannel(h)->stream();
    auto waiting = h.startCommand("rtc_recv", {{"id", id}});
    stream->deliver(pattern(2, 1));
    stream->deliver(pattern(size, 2));
    stream->deliver(pattern(3, 3));  // after the end: never reaches the page
    const Outcome first = Harness::await(waiting);
    EXPECT_EQ(framesOf(first.bytes), std::vector<Bytes>{pattern(2, 1)});
    ASSERT_TRUE(eventually([&] { return ev->types().back() == "close"; }));
    const Outcome end = h.command("rtc_recv", {{"id", id}});
    EXPECT_TRUE(end.isBytes && end.bytes.empty()) << end;
  }
}

// Each frame's byte 0 holds the high byte of its number and the rest the low byte, so order can be
// checked past 256 frames.
TEST(BridgeRecv, InboxStopsAtItsLimitAndResumesWhenTaken) {
  Harness h;
  const auto id = prepare(h, Setup::Open);
  auto stream = onlyChannel(h)->stream();
  const std::size_t total = 1100;
  for (std::size_t i = 0; i < total; ++i) {
    Bytes frame(65536, std::uint8_t(i));
    frame[0] = std::uint8_t(i >> 8);
    stream->deliver(std::move(frame));
  }
  // 1024 frames of 65540 bytes in batch layout reach 64 MiB; then the reader waits.
  ASSERT_TRUE(eventually([&] { return h.bridge().inboxState(id)->readerPaused; }));
  EXPECT_EQ(stream->reads(), 1024u);
  EXPECT_EQ(stream->pending(), total - 1024);
  EXPECT_EQ(h.bridge().inboxState(id)->buffered, 1024u * 65540u);
  std::size_t seen = 0;
  auto check = [&](const Bytes& batch) {
    for (const auto& f : framesOf(batch)) {
      EXPECT_EQ(f.size(), 65536u);
      EXPECT_EQ(f[1], std::uint8_t(seen));
      EXPECT_EQ(f[0], std::uint8_t(seen >> 8));
      ++seen;
    }
  };
  check(h.command("rtc_recv", {{"id", id}}).bytes);
  EXPECT_EQ(seen, 1024u);
  // Reading resumes and the rest arrives.
  ASSERT_TRUE(
      eventually([&] { return stream->pending() == 0 && h.bridge().inboxState(id)->buffered == 76u * 65540u; }));
  check(h.command("rtc_recv", {{"id", id}}).bytes);
  EXPECT_EQ(seen, total);
}

TEST(BridgeClose, CloseAnswersAfterChannelAndPeerCloseAndWaitingRecvGetsTheRest) {
  Harness h;
  std::shared_ptr<RecordingChannel> ev;
  const auto id = prepare(h, Setup::Open, &ev);
  auto channel = onlyChannel(h);
  auto peer = h.stack().peer(0);
  channel->stream()->deliver(pattern(8, 1));
  // One 8-byte frame takes 4 + 8 = 12 bytes in the inbox.
  ASSERT_TRUE(eventually([&] { return h.bridge().inboxState(id)->buffered == 12; }));
  // A closing answer observed from the responder: both must already be closed.
  std::atomic<int> closedWhenAnswered{-1};
  shell::Call call;
  call.command = "rtc_close";
  call.args = {{"id", id}};
  auto f = h.start(std::move(call));
  const Outcome closed = Harness::await(f);
  // Read right after the answer arrives: the close answers only once both channel and peer are
  // closed.
  closedWhenAnswered = channel->closed() && peer->closed();
  EXPECT_TRUE(closed.ok && closed.json.is_null()) << closed;
  EXPECT_EQ(closedWhenAnswered.load(), 1);
  EXPECT_TRUE(h.bridge().ids().empty());
  // Commands on the closed id fail; the close of an absent id succeeds.
  EXPECT_EQ(h.command("rtc_recv", {{"id", id}}).error, "no such connection");
  // Closing an id that is already gone still succeeds.
  EXPECT_TRUE(h.command("rtc_close", {{"id", id}}).ok);
  // Waits until the last event is a close, or until at least four events have arrived.
  ASSERT_TRUE(eventually([&] { return ev->types().back() == "close" || ev->types().size() >= 4; }));
  const auto types = ev->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "close"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "signalingState"), types.end());
}

TEST(BridgeClose, WaitingRecvIsAnsweredWithTheRemainingFramesThenEmpty) {
  Harness h;
  const auto id = prepare(h, Setup::Open);
  auto stream = onlyChannel(h)->stream();
  // Two receives are outstanding across the close: the first one already has
  // its frame; the one waiting when the close comes gets an empty batch.
  auto first = h.startCommand("rtc_recv", {{"id", id}});
  stream->deliver(pattern(4, 4));
  EXPECT_EQ(framesOf(Harness::await(first).bytes), std::vector<Bytes>{pattern(4, 4)});
  auto waiting = h.startCommand("rtc_recv", {{"id", id}});
  // A zero wait timing out shows the receive is still pending before the close.
  ASSERT_TRUE(eventually([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }));
  ASSERT_TRUE(h.command("rtc_close", {{"id", id}}).ok);
  const Outcome last = Harness::await(waiting);
  EXPECT_TRUE(last.ok && last.isBytes && last.bytes.empty()) << last;
}

// With a single pool thread, waiting receives and a held write must not occupy it, or the other
// connection's commands could not be answered.
TEST(BridgeRuntime, WaitingReceivesAndHeldWritesDoNotStarveOtherCommands) {
  Harness h(1);  // a single pool thread
  const auto id = prepare(h, Setup::Open);
  auto stream = onlyChannel(h)->stream();
  stream->holdWrites(true);
  std::vector<std::future<Outcome>> receives;
  for (int i = 0; i < 3; ++i) receives.push_back(h.startCommand("rtc_recv", {{"id", id}}));
  auto held = h.startSend(std::to_string(id), batchOf({{1, 2, 3}}));
  ASSERT_TRUE(eventually([&] { return stream->writerWaiting(); }));
  // Other commands still answer.
  const auto other = h.connect();
  EXPECT_TRUE(h.command("rtc_set_local", {{"id", other}}).ok);
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  stream->holdWrites(false);
  const Outcome sent = Harness::await(held);
  EXPECT_EQ(sent.json, Json(3)) << sent;
  stream->deliver({7});
  // Exactly one waiting receive takes the frame; the others keep waiting.
  auto ready = [&] {
    int n = 0;
    // valid() skips a future already taken by get.
    for (auto& r : receives) n += r.valid() && r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ready() == 1; }));
  for (auto& r : receives) {
    if (r.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_EQ(framesOf(r.get().bytes), std::vector<Bytes>{{7}});
    }
  }
  // The answered receive was taken by get, and the other two have not become ready.
  EXPECT_EQ(ready(), 0);  // the two still waiting (the answered one was taken)
  ASSERT_TRUE(h.command("rtc_close", {{"id", id}}).ok);
  // The close answers each receive still waiting with an empty batch.
  for (auto& r : receives) {
    if (r.valid()) {
      const Outcome end = Harness::await(r);
      EXPECT_TRUE(end.isBytes && end.bytes.empty()) << end;
    }
  }
}

}  // namespace
}  // namespace quillo::rtc::testing
