#include "tray/tray.h"
#include "tray/badge.h"
#include "tray/unread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using quillo::tray::RgbaImage;

namespace {

RgbaImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

const std::uint8_t* at(const RgbaImage& img, int x, int y) {
  return &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

std::vector<int> px(const RgbaImage& img, int x, int y) {
  auto p = at(img, x, y);
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(Badge, GeometryOfA32PixelIcon) {
  auto disc = quillo::tray::badgeDisc(32, 32);
  EXPECT_NEAR(disc.radius, 7.04f, 1e-5);
  EXPECT_NEAR(disc.centreY, 7.54f, 1e-5) << "7.54 from the top edge";
  EXPECT_NEAR(32.0f - disc.centreX, 7.54f, 1e-5) << "7.54 from the right edge";
  // A non-square icon takes its radius from the shorter side.
  auto wide = quillo::tray::badgeDisc(64, 32);
  EXPECT_NEAR(wide.radius, 7.04f, 1e-5);
  EXPECT_NEAR(wide.centreX, 64.0f - 7.54f, 1e-5);
}

TEST(Badge, FullyCoveredPixelsBecomeTheBadgeColourExactly) {
  for (auto base : {filled(32, 32, 0, 0, 0, 0), filled(32, 32, 10, 200, 30, 255), filled(32, 32, 255, 255, 255, 128)}) {
    auto out = quillo::tray::badged(base);
    ASSERT_EQ(out.width, 32);
    ASSERT_EQ(out.pixels.size(), base.pixels.size());
    // Pixel (24, 7) has its centre 0.04 from the dot's centre.
    EXPECT_EQ(px(out, 24, 7), (std::vector<int>{239, 68, 68, 255}));
    // Every pixel whose centre is at least 1 inside R is fully covered.
    int covered = 0;
    for (int j = 0; j < 32; ++j)
      for (int i = 0; i < 32; ++i) {
        float dx = i + 0.5f - 24.46f, dy = j + 0.5f - 7.54f;
        float d = std::sqrt(dx * dx + dy * dy);
        if (d <= 7.54f - 1.0f) {
          ++covered;
          EXPECT_EQ(px(out, i, j), (std::vector<int>{239, 68, 68, 255})) << i << "," << j;
        }
        if (d > 7.54f) {
          EXPECT_EQ(px(out, i, j), px(base, i, j)) << "outside R stays " << i << "," << j;
        }
      }
    EXPECT_GT(covered, 100);
  }
}

TEST(Badge, EdgePixelsAreBlendedAndTruncated) {
  auto base = filled(32, 32, 0, 0, 0, 0);
  auto out = quillo::tray::badged(base);
  // Pixel (17, 7): centre (17.5, 7.5), d = sqrt(6.96^2 + 0.04^2) ≈ 6.9601, a ≈ 0.5799.
  float d = std::sqrt(6.96f * 6.96f + 0.04f * 0.04f);
  float a = 7.54f - d;
  auto p = px(out, 17, 7);
  EXPECT_EQ(p[0], static_cast<int>(239 * a));
  EXPECT_EQ(p[1], static_cast<int>(68 * a));
  EXPECT_EQ(p[3], static_cast<int>(255 * a));
  EXPECT_GT(p[0], 0);
  EXPECT_LT(p[0], 239);
  // The top-right corner pixel lies outside the dot.
  EXPECT_EQ(px(out, 31, 0), (std::vector<int>{0, 0, 0, 0}));
  // A pixel on the left half is untouched.
  EXPECT_EQ(px(out, 5, 20), (std::vector<int>{0, 0, 0, 0}));
  // The original stays as it was.
  EXPECT_EQ(px(base, 24, 7), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Badge, BuiltInIconIs32By32AndGetsTheDot) {
  auto icon = quillo::tray::defaultIcon();
  ASSERT_TRUE(icon.valid());
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  auto out = quillo::tray::badged(icon);
  EXPECT_EQ(px(out, 24, 7), (std::vector<int>{239, 68, 68, 255}));
  EXPECT_EQ(px(out, 2, 30), px(icon, 2, 30));
}

TEST(Tooltip, Texts) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "Quillo"},
      {1, "Quillo: 1 new message"},
      {2, "Quillo: 2 new messages"},
      {11, "Quillo: 11 new messages"},
      {4294967295u, "Quillo: 4294967295 new messages"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(quillo::tray::tooltipFor(n), text) << n;
}

namespace {

struct FakeHost : quillo::tray::UnreadHost {
  bool window = true, tray = true;
  std::optional<bool> focus = false;
  std::vector<std::string> log;
  bool windowExists() override { return window; }
  bool trayExists() override { return tray; }
  void showTrayImage(bool b) override { log.push_back(b ? "image:badged" : "image:plain"); }
  void setTrayTooltip(const std::string& t) override { log.push_back("tooltip:" + t); }
  std::optional<bool> windowHasFocus() override { return focus; }
  void requestAttention() override { log.push_back("attention"); }
};

}  // namespace

TEST(Unread, ImageTooltipAndAttentionFollowTheCount) {
  FakeHost host;
  quillo::tray::UnreadState state(filled(32, 32, 1, 2, 3, 4), &host);
  EXPECT_EQ(state.count(), 0u);
  EXPECT_EQ(px(state.badgedIcon(), 24, 7), (std::vector<int>{239, 68, 68, 255}));

  state.setUnread(1);
  EXPECT_EQ(host.log, (std::vector<std::string>{"image:badged", "tooltip:Quillo: 1 new message", "attention"}));
  host.log.clear();
  state.setUnread(1);  // same count: no attention
  EXPECT_EQ(host.log, (std::vector<std::string>{"image:badged", "tooltip:Quillo: 1 new message"}));
  host.log.clear();
  state.setUnread(3);
  EXPECT_EQ(host.log.back(), "attention");
  host.log.clear();
  state.setUnread(2);  // lower: no attention
  EXPECT_EQ(host.log, (std::vector<std::string>{"image:badged", "tooltip:Quillo: 2 new messages"}));
  host.log.clear();
  state.setUnread(0);
  EXPECT_EQ(host.log, (std::vector<std::string>{"image:plain", "tooltip:Quillo"}));
  EXPECT_EQ(state.count(), 0u);
}

TEST(Unread, FocusedWindowGetsNoAttentionUnknownFocusDoes) {
  FakeHost host;
  host.focus = true;
  quillo::tray::UnreadState state(filled(8, 8, 0, 0, 0, 0), &host);
  state.setUnread(1);
  EXPECT_EQ(host.log, (std::vector<std::string>{"image:badged", "tooltip:Quillo: 1 new message"}));
  host.log.clear();
  host.focus = std::nullopt;
  state.setUnread(2);
  EXPECT_EQ(host.log.back(), "attention");
}

TEST(Unread, NoTrayOnlyAttentionNoWindowNothing) {
  FakeHost host;
  host.tray = false;
  quillo::tray::UnreadState state(filled(8, 8, 0, 0, 0, 0), &host);
  state.setUnread(5);
  EXPECT_EQ(host.log, (std::vector<std::string>{"attention"}));
  host.log.clear();
  host.window = false;
  state.setUnread(9);
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(state.count(), 9u);
}

TEST(Unread, CountArgumentIsReadStrictly) {
  using nlohmann::json;
  const std::pair<json, std::optional<std::uint32_t>> cases[] = {
      {json{{"count", 0}}, 0u},
      {json{{"count", 7}}, 7u},
      {json{{"count", 4294967295u}}, 4294967295u},
      {json{{"count", 4294967296ull}}, std::nullopt},
      {json{{"count", -1}}, std::nullopt},
      {json{{"count", 1.5}}, std::nullopt},
      {json{{"count", 2.0}}, std::nullopt},
      {json{{"count", "3"}}, std::nullopt},
      {json{{"count", true}}, std::nullopt},
      {json{{"count", nullptr}}, std::nullopt},
      {json::object(), std::nullopt},
      {json{{"count", 1}, {"extra", 1}}, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args.dump());
    if (expected) {
      EXPECT_EQ(quillo::tray::readCount(args), *expected);
    } else {
      EXPECT_THROW(quillo::tray::readCount(args), quillo::shell::ArgumentError);
    }
  }
}

TEST(Unread, RefusedCallLeavesTheCount) {
  FakeHost host;
  quillo::tray::UnreadState state(filled(8, 8, 0, 0, 0, 0), &host);
  quillo::shell::Dispatcher dispatcher(1);
  quillo::tray::registerCommands(dispatcher, state);
  std::vector<std::variant<quillo::shell::Reply, std::string>> outcomes;
  for (auto args : {nlohmann::json{{"count", 4}}, nlohmann::json{{"count", -2}}}) {
    quillo::shell::Call call;
    call.command = "set_unread";
    call.args = args;
    dispatcher.dispatch(call, quillo::shell::Responder([&](auto o) { outcomes.push_back(std::move(o)); }));
  }
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<quillo::shell::Reply>(outcomes[0]));
  EXPECT_TRUE(std::get<nlohmann::json>(std::get<quillo::shell::Reply>(outcomes[0])).is_null());
  ASSERT_TRUE(std::holds_alternative<std::string>(outcomes[1]));
  EXPECT_EQ(std::get<std::string>(outcomes[1]).rfind("invalid args", 0), 0u);
  EXPECT_EQ(state.count(), 4u);
}
