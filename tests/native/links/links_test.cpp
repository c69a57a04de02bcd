/*
 * Tests three parts of link handling: pulling an invite fragment out of a launch link, holding
 * that fragment until the page has loaded, and writing a desktop entry that registers the custom
 * scheme. The table of links fixes the accepted form: the exact lowercase scheme, anything up to
 * `#`, a lowercase UUID room, a dot, and exactly 22 secret characters with nothing after them. The
 * InviteState tests show the call order: offer queues while loading, loadFinished hands out the
 * latest fragment once, and loadStarted switches back to queuing.
 */
#include "links/invite.h"
#include "links/scheme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Lowercase canonical UUID; the table checks that an uppercase copy is refused and that one with
// its first character removed is refused.
const std::string kRoom = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kSecret = "AbCdEfGhIjKlMnOp-_1234";  // 22 characters
const std::string kFragment = "#" + kRoom + "." + kSecret;

}  // namespace

TEST(InviteFragment, TableOfLinks) {
  ASSERT_EQ(kSecret.size(), 22u);
  // Each row pairs a link with the expected fragment, and nullopt means the link is rejected. A
  // path, a trailing slash or a query before `#` is ignored, but the scheme must match exactly. A
  // 21-character secret is refused even when `=` or `.` is appended to make 22, and a trailing
  // newline or a stray `x` is refused too.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"quillo://join" + kFragment, kFragment},
      {"quillo://other/path" + kFragment, kFragment},
      {"quillo:" + kFragment, kFragment},
      {"quillo://join/" + kFragment, kFragment},
      {"quillo://join?x=1" + kFragment, kFragment},
      {"Quillo://join" + kFragment, std::nullopt},
      {"QUILLO://join" + kFragment, std::nullopt},
      {"https://quillo.chat/" + kFragment, std::nullopt},
      {"quillox://join" + kFragment, std::nullopt},
      {"quillo://join", std::nullopt},
      {"quillo://join#", std::nullopt},
      {"quillo://join#" + kRoom, std::nullopt},
      {"quillo://join#" + kRoom + ".", std::nullopt},
      {"quillo://join#0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B." + kSecret, std::nullopt},
      {"quillo://join#" + kRoom + "." + kSecret.substr(0, 21), std::nullopt},
      {"quillo://join#" + kRoom + "." + kSecret + "x", std::nullopt},
      {"quillo://join#" + kRoom.substr(1) + "." + kSecret, std::nullopt},
      {"quillo://join#" + kRoom + "." + kSecret.substr(0, 21) + "=", std::nullopt},
      {"quillo://join#" + kRoom + "." + kSecret.substr(0, 21) + ".", std::nullopt},
      {"quillo://join#0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5g." + kSecret, std::nullopt},
      {"quillo://jo in" + kFragment, std::nullopt},
      {"quillo://join" + kFragment + "\n", std::nullopt},
      {"", std::nullopt},
      {"--autostart", std::nullopt},
  };
  for (const auto& [link, expected] : cases) {
    // Names the failing row's link in the output, since the loop shares a single EXPECT.
    SCOPED_TRACE(link);
    EXPECT_EQ(quillo::links::inviteFragment(link), expected);
  }
}

TEST(InviteFragment, FirstValidLinkAmongArgumentsWins) {
  // A second well-formed fragment placed after kFragment, so the test shows that the earliest
  // valid argument is chosen, not the last one. The program path, a flag and a malformed link come
  // before both of them.
  const std::string other = "#" + kRoom + "." + std::string(22, 'z');
  EXPECT_EQ(
      quillo::links::inviteFragment(std::vector<std::string>{"/usr/bin/quillo", "--autostart", "quillo://join#bad",
                                                             "quillo://join" + kFragment, "quillo://join" + other}),
      kFragment);
  // The program path alone, and an empty list, both yield no fragment.
  EXPECT_EQ(quillo::links::inviteFragment(std::vector<std::string>{"/usr/bin/quillo"}), std::nullopt);
  EXPECT_EQ(quillo::links::inviteFragment(std::vector<std::string>{}), std::nullopt);
}

TEST(InviteState, PendingUntilLoadedThenDirect) {
  quillo::links::InviteState state;
  EXPECT_FALSE(state.ready());
  EXPECT_EQ(state.offer("#first"), std::nullopt);
  EXPECT_EQ(state.offer("#second"), std::nullopt);
  EXPECT_EQ(state.pending(), "#second");
  // Before the load finishes only the newest offer is kept: "#first" is dropped when "#second"
  // arrives.
  EXPECT_EQ(state.loadFinished(), "#second") << "only the later of two links before load";
  EXPECT_EQ(state.pending(), std::nullopt);
  EXPECT_EQ(state.loadFinished(), std::nullopt) << "delivered once";
  EXPECT_EQ(state.offer("#third"), "#third") << "ready: delivered at once";
  EXPECT_EQ(state.pending(), std::nullopt);
  state.loadStarted();
  // loadStarted makes the state not ready again, so an offer made during a reload waits for that
  // reload to finish.
  EXPECT_EQ(state.offer("#fourth"), std::nullopt) << "reloading: waits for the new page";
  EXPECT_EQ(state.loadFinished(), "#fourth");
}

TEST(InviteState, StartLinkIsDeliveredOnFirstLoad) {
  // A link given at construction is already pending, so the first loadFinished delivers it even
  // after loadStarted.
  quillo::links::InviteState state(kFragment);
  state.loadStarted();
  EXPECT_EQ(state.loadFinished(), kFragment);
}

TEST(Scheme, EntryIsWrittenOnceWithTheHandlerMimeType) {
  // The process id keeps parallel runs apart, and remove_all clears whatever an earlier run left
  // behind.
  auto dir = fs::temp_directory_path() / ("quillo-links-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto apps = dir / "share" / "applications";
  // The installer's visible launcher keeps its name and its text.
  fs::create_directories(apps);
  const std::string launcher = "[Desktop Entry]\nType=Application\nName=Quillo\nExec=quillo %u\n";
  // An existing launcher with the same id must stay byte for byte unchanged; the scheme goes into
  // a separate "-links" entry.
  std::ofstream(apps / "chat.quillo.Quillo.desktop") << launcher;
  ASSERT_TRUE(quillo::links::registerScheme(apps, "chat.quillo.Quillo", "Quillo", "/opt/q/quillo", false));
  {
    std::ifstream kept(apps / "chat.quillo.Quillo.desktop");
    std::stringstream keptText;
    keptText << kept.rdbuf();
    EXPECT_EQ(keptText.str(), launcher);
  }
  std::ifstream in(apps / "chat.quillo.Quillo-links.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nMimeType=x-scheme-handler/quillo;\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nExec=/opt/q/quillo %u\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nName=Quillo\n"), std::string::npos);
  // The timestamp taken here is compared after the second call, to show that identical content is
  // not written again.
  auto stamp = fs::last_write_time(apps / "chat.quillo.Quillo-links.desktop");
  ASSERT_TRUE(quillo::links::registerScheme(apps, "chat.quillo.Quillo", "Quillo", "/opt/q/quillo", false));
  EXPECT_EQ(fs::last_write_time(apps / "chat.quillo.Quillo-links.desktop"), stamp)
      << "unchanged entry is not rewritten";

  // A folder that cannot exist (its parent is a file): failure, no throw.
  std::ofstream(dir / "file") << "x";
  // The target's parent is a regular file, so the folder cannot be created; registerScheme reports
  // false instead of throwing.
  EXPECT_FALSE(quillo::links::registerScheme(dir / "file" / "applications", "a", "Quillo", "/q", false));
  fs::remove_all(dir);
}
