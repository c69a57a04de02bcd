/*
 * Tests the shell's pure helpers group by group: the content security policy built from a server
 * origin, the scripts injected into the page, the start mode read from arguments, navigation and
 * new-window verdicts, window state parsing and saving, origin parsing, the access list loaded
 * from permission files, and the software-graphics check over a device folder. Each test builds an
 * input, calls one helper and compares the result with an exact string, value or thrown exception.
 * Tests that touch the disk work in a folder under the temp directory named with the process id,
 * and remove it at the end. The window-state test sets XDG_CONFIG_HOME and HOME, and they stay set
 * for the rest of the process.
 */
#include "app/shell_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/graphics.h"
#include "base/commands.h"

using namespace quillo::shell;
namespace fs = std::filesystem;

// The full policy for an https origin: connect-src gets the origin and its wss form, and every
// other directive is fixed text.
TEST(Policy, ProductionOriginUsesSecureSockets) {
  EXPECT_EQ(contentSecurityPolicy("https://quillo.chat"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost https://quillo.chat wss://quillo.chat; base-uri 'none'; "
            "form-action 'none'; require-trusted-types-for 'script'; trusted-types 'none'");
}

// An http origin with a port gives http and ws on that same host and port, and no secure scheme
// appears anywhere in the policy.
TEST(Policy, DevelopmentOriginUsesPlainSocketsOnItsPort) {
  const auto csp = contentSecurityPolicy("http://localhost:3000");
  // The search text starts and ends with "; ", so it matches the whole connect-src directive and
  // not just its opening words.
  EXPECT_NE(csp.find("; connect-src 'self' ipc: http://ipc.localhost http://localhost:3000 ws://localhost:3000; "),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("https://"), std::string::npos);
  EXPECT_EQ(csp.find("wss://"), std::string::npos);
  // A trailing path or slash does not leak into the policy.
  EXPECT_EQ(contentSecurityPolicy("https://Quillo.Chat/"), contentSecurityPolicy("https://quillo.chat"));
}

// Checks only the relative order: each directive must be found after the start of the one before
// it.
TEST(Policy, DirectiveOrder) {
  const auto csp = contentSecurityPolicy("https://quillo.chat");
  // The last entry includes its value because plain "trusted-types" would already match inside
  // "require-trusted-types-for".
  const char* order[] = {"default-src",
                         "script-src",
                         "style-src",
                         "img-src",
                         "media-src",
                         "connect-src",
                         "base-uri",
                         "form-action",
                         "require-trusted-types-for",
                         "trusted-types 'none'"};
  std::size_t at = 0;
  for (const char* d : order) {
    const auto pos = csp.find(d, at);
    ASSERT_NE(pos, std::string::npos) << d;
    // Searching from one past the previous match lets two directives share no position and keeps
    // the order strict.
    at = pos + 1;
  }
}

// Each global is written as a JSON string literal assigned to a window property, one statement per
// value and no line breaks.
TEST(InjectedScript, GlobalsAreJsonEscaped) {
  EXPECT_EQ(globalsScript("https://quillo.chat", "linux", "4.3.1"),
            "window.__QUILLO_SERVER__ = \"https://quillo.chat\";window.__QUILLO_OS__ = \"linux\";"
            "window.__QUILLO_VERSION__ = \"4.3.1\";");
  // Quotes, backslashes, line breaks and script-closing text cannot break out.
  const auto s = globalsScript("https://x\"; alert(1); \"\\\n\u2028", "linux", "1.0.0");
  EXPECT_NE(s.find(R"(\"; alert(1); \"\\\n\u2028")"), std::string::npos) << s;
  EXPECT_EQ(s.find('\n'), std::string::npos);
}

// Only checks that each needle appears; the last one shows the argument given to bridgeScript
// ending the script as the quoted argument of a call.
TEST(InjectedScript, BridgeDefinesTheContract) {
  const auto b = bridgeScript("0123abcd");
  for (const char* needle : {"__QUILLO_SHELL__", "invoke", "Channel", "__CHANNEL__:", "toJSON", "messageHandlers",
                             "/__ipc/", "writable: false", "x-quillo-caller", ")(\"0123abcd\");"}) {
    EXPECT_NE(b.find(needle), std::string::npos) << needle;
  }
}

// Only the exact "--autostart", in any position, hides the window; other case, a value, a trailing
// space or a different number of dashes does not.
TEST(StartMode, OnlyTheExactArgumentHides) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"--autostart"}, true},
      {{"quillo://join#x", "--autostart"}, true},
      {{"--AUTOSTART"}, false},
      {{"--autostart=1"}, false},
      {{"--autostart "}, false},
      {{"-autostart"}, false},
      {{"autostart"}, false},
  };
  for (const auto& [args, hidden] : cases) {
    // The trace shows the first argument, or "(none)" for the empty list.
    EXPECT_EQ(startsHidden(args), hidden) << (args.empty() ? "(none)" : args[0]);
  }
}

// The app scheme with host localhost (compared without case), about:blank and blobs of the app
// origin stay; http and https elsewhere, the development origin included, go to the system
// browser; every other scheme, a bare "https:" and the empty string are dropped.
TEST(Navigation, Rules) {
  const std::vector<std::pair<std::string, Navigation>> cases = {
      {"quillo-app://localhost/", Navigation::Allow},
      {"quillo-app://localhost/index.html#x", Navigation::Allow},
      {"QUILLO-APP://LOCALHOST/", Navigation::Allow},
      {"quillo-app://evil/", Navigation::Drop},
      {"about:blank", Navigation::Allow},
      {"blob:quillo-app://localhost/1234", Navigation::Allow},
      {"https://example.com/x", Navigation::OpenExternally},
      {"http://example.com", Navigation::OpenExternally},
      {"HTTPS://Example.com", Navigation::OpenExternally},
      {"http://localhost:3000/", Navigation::OpenExternally},
      {"mailto:a@b.c", Navigation::Drop},
      {"file:///etc/passwd", Navigation::Drop},
      {"javascript:alert(1)", Navigation::Drop},
      {"data:text/html,<p>", Navigation::Drop},
      {"quillo://join#abc", Navigation::Drop},
      {"https:", Navigation::Drop},
      {"", Navigation::Drop},
  };
  for (const auto& [uri, verdict] : cases) EXPECT_EQ(decideNavigation(uri), verdict) << uri;
}

// A new window never opens inside the app: web links go outside, and app, about: and blob: URLs
// that a navigation would allow are dropped.
TEST(Navigation, NewWindowsNeverOpenInTheApp) {
  EXPECT_EQ(decideNewWindow("https://example.com/"), Navigation::OpenExternally);
  EXPECT_EQ(decideNewWindow("http://example.com/"), Navigation::OpenExternally);
  EXPECT_EQ(decideNewWindow("quillo-app://localhost/"), Navigation::Drop);
  EXPECT_EQ(decideNewWindow("about:blank"), Navigation::Drop);
  EXPECT_EQ(decideNewWindow("blob:quillo-app://localhost/1"), Navigation::Drop);
  EXPECT_EQ(decideNewWindow("mailto:x@y"), Navigation::Drop);
}

// A hook call uses optional chaining so a page without that function does nothing; arguments are
// dumped as JSON with keys sorted ("notes" before "version"), and a name that is not a plain
// identifier or is empty throws invalid_argument.
TEST(Hooks, OptionalOneLineCalls) {
  EXPECT_EQ(hookScript("quilloOpenSettings"), "window.quilloOpenSettings?.();");
  EXPECT_EQ(hookScript("quilloWindowFocused", Json(false)), "window.quilloWindowFocused?.(false);");
  EXPECT_EQ(hookScript("quilloOpenInvite", Json("#a.b\"c</script>\u2028")),
            "window.quilloOpenInvite?.(\"#a.b\\\"c</script>\\u2028\");");
  EXPECT_EQ(hookScript("quilloUpdateAvailable", Json{{"notes", nullptr}, {"version", "1.2.3"}}),
            "window.quilloUpdateAvailable?.({\"notes\":null,\"version\":\"1.2.3\"});");
  EXPECT_THROW(hookScript("a(); evil"), std::invalid_argument);
  EXPECT_THROW(hookScript(""), std::invalid_argument);
  EXPECT_EQ(maximizedClassScript(true), "document.documentElement.classList.toggle('app-maximized', true)");
  EXPECT_EQ(maximizedClassScript(false), "document.documentElement.classList.toggle('app-maximized', false)");
  // The quit script calls the page's quit hook and names the quit_app command, all on one line.
  const auto quit = quitRequestScript();
  EXPECT_NE(quit.find("quilloRequestQuit"), std::string::npos);
  EXPECT_NE(quit.find("'quit_app'"), std::string::npos);
  EXPECT_EQ(quit.find('\n'), std::string::npos);
}

// A reference is "__CHANNEL__:" followed by a positive decimal with no leading zero or sign;
// 4294967296 shows values above 32 bits are read, while a 16-digit number, wrong case,
// non-strings, null and objects give nothing.
TEST(Channels, References) {
  EXPECT_EQ(parseChannelReference(Json("__CHANNEL__:1")), 1u);
  EXPECT_EQ(parseChannelReference(Json("__CHANNEL__:4294967296")), 4294967296u);
  for (const Json& bad : {Json("__CHANNEL__:"), Json("__CHANNEL__:0"), Json("__CHANNEL__:01"), Json("__CHANNEL__:-1"),
                          Json("__CHANNEL__:1x"), Json("__channel__:1"), Json("1"), Json(1), Json(nullptr),
                          Json::object(), Json("__CHANNEL__:1234567890123456")}) {
    EXPECT_FALSE(parseChannelReference(bad).has_value()) << bad.dump();
  }
  const Json msg = {{"type", "state"}, {"text", "a\"b"}};
  // The delivery script passes the channel id, the index and, when a message is given, its JSON; a
  // null message leaves out the third argument.
  EXPECT_EQ(channelDeliveryScript(7, 0, &msg),
            "window.__QUILLO_SHELL__?.deliver(7, 0, {\"text\":\"a\\\"b\",\"type\":\"state\"});");
  EXPECT_EQ(channelDeliveryScript(7, -1, nullptr), "window.__QUILLO_SHELL__?.deliver(7, -1);");
}

// Serializing and parsing gives back an equal state, negative x and the maximized flag included.
TEST(WindowStateFile, RoundTripAndFallbacks) {
  WindowState s;
  s.width = 900;
  s.height = 640;
  s.x = -20;
  s.y = 35;
  s.maximized = true;
  EXPECT_EQ(parseWindowState(serializeWindowState(s)), s);

  const WindowState defaults;
  EXPECT_EQ(defaults.width, 820);
  EXPECT_EQ(defaults.height, 700);
  // Empty, non-object, broken or wrongly typed input all give the 820 by 700 defaults.
  for (const char* text : {"", "null", "[]", "{", "not json", "{\"width\":\"wide\"}"}) {
    EXPECT_EQ(parseWindowState(text), defaults) << text;
  }
  // Too small sizes are raised to the minimum; a position needs both numbers.
  const auto small = parseWindowState(R"({"width":100,"height":300,"x":5,"maximized":"yes"})");
  EXPECT_EQ(small.width, kMinWidth);
  EXPECT_EQ(small.height, kMinHeight);
  EXPECT_FALSE(small.x.has_value());
  EXPECT_FALSE(small.maximized);
  // A width of 1e9 and a negative height fall back to the defaults instead of being clamped to the
  // minimum.
  const auto huge = parseWindowState(R"({"width":1e9,"height":-5})");
  EXPECT_EQ(huge.width, 820);
  EXPECT_EQ(huge.height, 700);
}

// An absolute XDG_CONFIG_HOME is used as the config root; a relative one is ignored and
// HOME/.config is used instead.
TEST(WindowStateFile, SavesAtomicallyIntoTheConfigFolder) {
  const fs::path dir = fs::temp_directory_path() / ("quillo-ws-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(configDirectory("chat.quillo.Quillo"), dir / "chat.quillo.Quillo");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  ::setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(configDirectory("x.y"), dir / ".config" / "x.y");

  const fs::path file = dir / "chat.quillo.Quillo" / std::string(kWindowStateFile);
  // A missing file loads as the default state.
  EXPECT_EQ(loadWindowState(file), WindowState{});
  WindowState s;
  s.width = 1000;
  ASSERT_TRUE(saveWindowState(file, s));
  EXPECT_EQ(loadWindowState(file), s);
  // The temporary file written beside the target does not remain after a successful save.
  EXPECT_FALSE(fs::exists(file.parent_path() / ".window-state.json.tmp"));
  // A folder that cannot be created: the save reports failure.
  { std::ofstream(dir / "blocker") << "x"; }
  // "blocker" is a regular file, so the folder "sub" beneath it cannot be made and the save
  // returns false.
  EXPECT_FALSE(saveWindowState(dir / "blocker" / "sub" / "state.json", s));
  fs::remove_all(dir);
}

// originOf lower-cases scheme and host, keeps a port, drops user info, path, query and fragment,
// and gives "" for a URL without an authority or an unparseable text.
TEST(Origins, Parsing) {
  EXPECT_EQ(originOf("quillo-app://localhost/index.html"), "quillo-app://localhost");
  EXPECT_EQ(originOf("HTTP://Example.COM:8080/x?y#z"), "http://example.com:8080");
  EXPECT_EQ(originOf("https://user@host/"), "https://host");
  EXPECT_EQ(originOf("about:blank"), "");
  EXPECT_EQ(originOf("not a url"), "");
}

// ---- access list ----

namespace {
// Each allow- or deny- permission names one command; "set" includes two other permissions by name.
const char* kPerms = R"({"permissions": {
  "allow-a": {"allow": ["a"]}, "deny-a": {"deny": ["a"]},
  "allow-b": {"allow": ["b"]}, "deny-b": {"deny": ["b"]},
  "set": {"permissions": ["allow-a", "allow-b"]}
}})";
}

// The capability grants "set" (allowing a and b) and deny-b; a command is permitted only for a
// listed window and a listed origin.
TEST(AccessListData, AllowDenyAndSets) {
  auto list = AccessList::load(
      {kPerms}, R"({"identifier":"t","windows":["main"],"origins":["x://h"],"permissions":["set","deny-b"]})");
  EXPECT_TRUE(list.permits("main", "x://h", "a"));
  EXPECT_FALSE(list.permits("main", "x://h", "b"));  // a granted deny wins
  EXPECT_FALSE(list.permits("other", "x://h", "a"));
  EXPECT_FALSE(list.permits("main", "x://other", "a"));
  // An empty origin never matches a listed origin.
  EXPECT_FALSE(list.permits("main", "", "a"));
  EXPECT_FALSE(list.permits("main", "x://h", "c"));
  // Loading throws runtime_error for an unknown permission, the same file given twice, a file with
  // no permissions, a capability without an identifier, and a command that is not a string.
  EXPECT_THROW(AccessList::load({kPerms}, R"({"identifier":"t","permissions":["allow-zzz"]})"), std::runtime_error);
  EXPECT_THROW(AccessList::load({kPerms, kPerms}, R"({"identifier":"t"})"), std::runtime_error);
  EXPECT_THROW(AccessList::load({"{}"}, R"({"identifier":"t"})"), std::runtime_error);
  EXPECT_THROW(AccessList::load({kPerms}, R"({"permissions":[]})"), std::runtime_error);
  EXPECT_THROW(AccessList::load({R"({"permissions":{"p":{"allow":[1]}}})"}, R"({"identifier":"t"})"),
               std::runtime_error);
}

// The built-in list has an allow- and a deny- permission for each program command, and permits
// each one only to window "main" on the app origin.
TEST(AccessListData, TheDesktopListGrantsExactlyTheProgramsCommands) {
  const auto& list = AccessList::builtIn();
  EXPECT_EQ(list.identifier(), "desktop");
  const std::vector<std::string> commands = {"copy_text",          "get_settings",      "get_update", "install_update",
                                             "quit_app",           "rtc_add_candidate", "rtc_close",  "rtc_create",
                                             "rtc_create_channel", "rtc_recv",          "rtc_send",   "rtc_set_local",
                                             "rtc_set_remote",     "set_settings",      "set_unread", "window_action"};
  for (const auto& c : commands) {
    std::string hyphen = c;
    // Permission names use hyphens where command names use underscores, so rtc_add_candidate is
    // looked up as allow-rtc-add-candidate.
    std::replace(hyphen.begin(), hyphen.end(), '_', '-');
    EXPECT_TRUE(list.defined().contains("allow-" + hyphen)) << c;
    EXPECT_TRUE(list.defined().contains("deny-" + hyphen)) << c;
    EXPECT_TRUE(list.permits("main", "quillo-app://localhost", c)) << c;
    EXPECT_FALSE(list.permits("main", "https://quillo.chat", c)) << c;
    EXPECT_FALSE(list.permits("other", "quillo-app://localhost", c)) << c;
  }
  // The drag region and notifications; nothing else of the facilities.
  for (const char* c : {"window:start-dragging", "window:toggle-maximize", "notification:request-permission",
                        "notification:is-permission-granted", "notification:notify", "notification:register-listener",
                        "notification:list-channels", "notification:cancel"}) {
    EXPECT_TRUE(list.grants(c)) << c;
  }
  for (const char* c : {"window:create", "window:close", "window:set-title", "updater:check", "opener:open-url",
                        "event:listen", "fs:read-file", "webview:create", "unknown"}) {
    EXPECT_FALSE(list.grants(c)) << c;
  }
  // Every allowed command without a colon must be one of the program's own; commands with a colon
  // are checked by the two lists above.
  std::set<std::string> expected(commands.begin(), commands.end());
  for (const auto& c : list.allowed()) {
    if (c.find(':') == std::string::npos) {
      EXPECT_TRUE(expected.contains(c)) << c;
    }
  }
}

// Which device folders count as "a GPU is there": a DRM render node or
// NVIDIA's control device; a display card without a render node (a plain
// frame buffer) or nothing at all means software GL.
TEST(Graphics, SoftwareOnlyWithoutARenderNodeOrWhenForced) {
  const fs::path dev = fs::temp_directory_path() / ("quillo-dev-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* forced;
    bool software;
  };
  // A forcing value of "1" or "Yes" forces software GL, while "0", "false" and the empty text
  // leave the decision to the device folder; a render node outside dri does not count.
  const Case cases[] = {
      {"no dri folder", {}, nullptr, true},
      {"an empty dri folder", {"dri/"}, nullptr, true},
      {"a card without a render node", {"dri/card0", "dri/by-path/"}, nullptr, true},
      {"a render node", {"dri/card0", "dri/renderD128"}, nullptr, false},
      {"NVIDIA's control device", {"nvidiactl"}, nullptr, false},
      {"a render node, software forced", {"dri/renderD128"}, "1", true},
      {"a render node, software forced as Yes", {"dri/renderD128"}, "Yes", true},
      {"a render node, forcing set to 0", {"dri/renderD128"}, "0", false},
      {"a render node, forcing set to false", {"dri/renderD128"}, "false", false},
      {"a render node, forcing empty", {"dri/renderD128"}, "", false},
      {"a file named like a render node elsewhere", {"renderD128", "dri/card1"}, nullptr, true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder so files from the previous case do not change its
    // result.
    fs::remove_all(dev);
    fs::create_directories(dev);
    for (const auto& f : c.files) {
      // Entries ending in "/" become empty folders; the others become empty files, with their
      // parent folders made first.
      if (f.ends_with('/')) {
        fs::create_directories(dev / f);
      } else {
        fs::create_directories((dev / f).parent_path());
        std::ofstream(dev / f) << "";
      }
    }
    EXPECT_EQ(quillo::app::softwareGraphicsOnly(c.forced, dev), c.software) << c.name;
  }
  fs::remove_all(dev);
}
