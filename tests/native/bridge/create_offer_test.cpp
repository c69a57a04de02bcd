// rtc_create with `channel` and `offer`: the connection, its data channel and
// its offer in one command, the same as rtc_create, rtc_create_channel and
// rtc_set_local one after another; every field checked before anything is
// made; a channel or an offer that fails leaves no connection behind.
#include "harness.h"

#include <gtest/gtest.h>

namespace quillo::rtc::testing {
namespace {

using fake::Refuse;

Outcome createWith(Harness& h, Json extra, std::shared_ptr<RecordingChannel>* events = nullptr) {
  const int n = h.newChannel();
  Json args = {{"config", Json::object()}, {"events", {{"channel", n}}}};
  for (auto& [key, value] : extra.items()) args[key] = value;
  auto out = h.command("rtc_create", std::move(args));
  if (events) *events = h.channel(n);
  return out;
}

const Json kOffer = {{"type", "offer"}, {"sdp", "v=0\r\na=fake-offer\r\n"}};

TEST(CreateWithOffer, DoesWhatTheThreeCommandsDo) {
  // The three commands one after another.
  Harness three;
  std::shared_ptr<RecordingChannel> threeEvents;
  const auto threeId = three.connect(&threeEvents);
  ASSERT_TRUE(three.command("rtc_create_channel", {{"id", threeId}, {"label", "quillo"}}).ok);
  const Outcome threeOffer = three.command("rtc_set_local", {{"id", threeId}});

  // One command.
  Harness one;
  std::shared_ptr<RecordingChannel> events;
  const Outcome out = createWith(one, {{"channel", {{"label", "quillo"}}}, {"offer", true}}, &events);
  ASSERT_TRUE(out.ok) << out;
  EXPECT_EQ(out.json, (Json{{"id", 0}, {"description", kOffer}}));
  EXPECT_EQ(out.json.at("description"), threeOffer.json);
  EXPECT_EQ(events->events(), threeEvents->events());
  EXPECT_EQ(one.bridge().ids(), std::vector<std::uint32_t>{0});
  auto peer = one.stack().peer(0);
  ASSERT_EQ(peer->channels().size(), 1u);
  EXPECT_EQ(peer->channels()[0]->label(), "quillo");
  EXPECT_EQ(peer->signalingState(), SignalingState::HaveLocalOffer);

  // The channel is the connection's own: it opens without a "channel" event,
  // carries data, and a second one is refused; the answer completes it.
  EXPECT_EQ(one.command("rtc_create_channel", {{"id", 0}, {"label", "again"}}).error, "already has a channel");
  ASSERT_TRUE(one.command("rtc_set_remote", {{"id", 0}, {"description", {{"type", "answer"}, {"sdp", "v=0\r\n"}}}}).ok);
  peer->channels()[0]->open();
  ASSERT_TRUE(eventually([&] { return events->types().back() == "open"; }));
  for (const auto& type : events->types()) EXPECT_NE(type, "channel");
  peer->channels()[0]->stream()->deliver({7, 7});
  EXPECT_EQ(framesOf(one.command("rtc_recv", {{"id", 0}}).bytes), (std::vector<Bytes>{{7, 7}}));
  ASSERT_TRUE(one.send(0, batchOf({{1, 2, 3}})).ok);
  EXPECT_EQ(peer->channels()[0]->stream()->written(), (std::vector<Bytes>{{1, 2, 3}}));
}

TEST(CreateWithOffer, AnswerFollowsTheFieldsGiven) {
  struct Case {
    std::string name;
    Json extra;
    Json answer;  // with the id 0
    std::size_t channels;
    SignalingState state;
  };
  const std::vector<Case> cases = {
      {"neither: the bare id", Json::object(), Json(0), 0, SignalingState::Stable},
      {"a channel only", {{"channel", {{"label", "a"}}}}, {{"id", 0}}, 1, SignalingState::Stable},
      {"an offer only", {{"offer", true}}, {{"id", 0}, {"description", kOffer}}, 0, SignalingState::HaveLocalOffer},
      {"offer false", {{"offer", false}}, {{"id", 0}}, 0, SignalingState::Stable},
      {"a channel, offer false",
       {{"channel", {{"label", "a"}}}, {"offer", false}},
       {{"id", 0}},
       1,
       SignalingState::Stable},
      {"a label of 64 bytes",
       {{"channel", {{"label", std::string(64, 'x')}}}, {"offer", true}},
       {{"id", 0}, {"description", kOffer}},
       1,
       SignalingState::HaveLocalOffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const Outcome out = createWith(h, c.extra);
    ASSERT_TRUE(out.ok) << out;
    EXPECT_EQ(out.json, c.answer);
    EXPECT_EQ(h.stack().peer(0)->channels().size(), c.channels);
    EXPECT_EQ(h.stack().peer(0)->signalingState(), c.state);
    EXPECT_EQ(h.bridge().ids(), std::vector<std::uint32_t>{0});
  }
}

TEST(CreateWithOffer, BadFieldsMakeNothing) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"channel", "quillo"}}, "invalid args: `channel` must be an object"},
      {{{"channel", nullptr}}, "invalid args: `channel` must be an object"},
      {{{"channel", Json::array({"quillo"})}}, "invalid args: `channel` must be an object"},
      {{{"channel", Json::object()}}, "invalid args: missing field `label` in `channel`"},
      {{{"channel", {{"label", 5}}}}, "invalid args: `label` must be a string in `channel`"},
      {{{"channel", {{"label", "a"}, {"ordered", false}}}}, "invalid args: unknown field `ordered` in `channel`"},
      {{{"channel", {{"label", std::string(65, 'x')}}}, {"offer", true}}, "label too long"},
      {{{"offer", "yes"}}, "invalid args: `offer` must be a boolean"},
      {{{"offer", 1}}, "invalid args: `offer` must be a boolean"},
      {{{"offer", nullptr}}, "invalid args: `offer` must be a boolean"},
      {{{"offers", true}}, "invalid args: unknown field `offers`"},
      {{{"channel", {{"label", "a"}}}, {"id", 0}}, "invalid args: unknown field `id`"},
      // The ICE servers are checked before the label.
      {{{"config", {{"iceServers", {{{"urls", "http:x"}}}}}}, {"channel", {{"label", std::string(65, 'x')}}}},
       "not an ICE server"},
  };
  for (const auto& [extra, expected] : cases) {
    SCOPED_TRACE(extra.dump());
    Harness h;
    const Outcome out = createWith(h, extra);
    EXPECT_FALSE(out.ok) << out;
    EXPECT_EQ(out.error, expected);
    EXPECT_TRUE(h.stack().peers.empty());
    EXPECT_TRUE(h.bridge().ids().empty());
  }
}

TEST(CreateWithOffer, FailingMidwayLeavesNothingBehind) {
  struct Case {
    Refuse refuse;
    Json extra;
    std::string expected;
    std::size_t channels;  // made before the failure, and closed by it
  };
  const Json both = {{"channel", {{"label", "quillo"}}}, {"offer", true}};
  const std::vector<Case> cases = {
      {Refuse::Channel, both, "cannot make a channel", 0},
      {Refuse::NoChannel, both, "could not create a data channel", 0},
      {Refuse::Offer, both, "cannot make a description", 1},
      {Refuse::NoDescription, both, "no local description", 1},
      {Refuse::Offer, {{"offer", true}}, "cannot make a description", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " after " + c.extra.dump());
    Harness h;
    // A full table: a connection that made it in would push the oldest out.
    for (int i = 0; i < 4; ++i) h.connect();
    h.stack().refuse = c.refuse;
    std::shared_ptr<RecordingChannel> events;
    const Outcome out = createWith(h, c.extra, &events);
    EXPECT_FALSE(out.ok) << out;
    EXPECT_EQ(out.error, c.expected);
    EXPECT_EQ(h.bridge().ids(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    h.bridge().waitForBackgroundCloses();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(h.stack().peer(i)->closed()) << i;
    auto failed = h.stack().peer(4);
    EXPECT_TRUE(failed->closed());
    ASSERT_EQ(failed->channels().size(), c.channels);
    for (const auto& channel : failed->channels()) EXPECT_TRUE(channel->closed());
    // The id it had is gone with it; the page's events end with the close.
    EXPECT_EQ(h.command("rtc_set_local", {{"id", 4}}).error, "no such connection");
    EXPECT_EQ(events->events().back(), (Json{{"type", "connectionState"}, {"state", "closed"}}));
    // The next one is made as usual, under a new id.
    h.stack().refuse = Refuse::Nothing;
    const Outcome next = createWith(h, both);
    ASSERT_TRUE(next.ok) << next;
    EXPECT_EQ(next.json.at("id"), 5);
    EXPECT_EQ(h.bridge().ids(), (std::vector<std::uint32_t>{1, 2, 3, 5}));
  }
}

}  // namespace
}  // namespace quillo::rtc::testing
