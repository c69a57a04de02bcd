// The shell's rules that need no window: the page's security policy, the
// script placed in every document, the access list, navigation decisions,
// page-hook scripts, start-mode and window-geometry records. Kept GTK-free so
// that they are unit tested on their own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::shell {

using Json = nlohmann::json;

// The custom scheme serving the embedded front end, and its one origin.
inline constexpr std::string_view kScheme = "quillo-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kOrigin = "quillo-app://localhost";
inline constexpr std::string_view kStartUrl = "quillo-app://localhost/";
// Path prefix of the command endpoint under the page's own origin.
inline constexpr std::string_view kIpcPrefix = "/__ipc/";
// Label of the one window.
inline constexpr std::string_view kMainWindow = "main";

// The Content-Security-Policy header value sent with every HTML document.
// connect-src names the rendezvous service's origin and the same host over
// WebSocket (wss for an https origin, ws for an http development origin).
std::string contentSecurityPolicy(std::string_view serverOrigin);

// The first line of the document-start script: the three page globals, each a
// JSON string literal.
std::string globalsScript(std::string_view serverOrigin, std::string_view os, std::string_view version);

// The page's shell bridge (window.__QUILLO_SHELL__), injected after the globals
// into the top frame only. Its calls carry `callerToken`, by which the shell
// tells the top-level document's calls from any other frame's.
std::string bridgeScript(std::string_view callerToken);
// The request header that carries the caller token on the command endpoint.
inline constexpr std::string_view kCallerHeader = "x-quillo-caller";

// True when any argument equals "--autostart" exactly.
bool startsHidden(const std::vector<std::string>& args);

// What to do with a top-level navigation or a new-window request.
enum class Navigation { Allow, OpenExternally, Drop };
Navigation decideNavigation(std::string_view uri);
Navigation decideNewWindow(std::string_view uri);

// One-line optional call of a page hook: "window.<hook>?.(<arg>);". The
// argument is written as a JSON literal (ASCII only).
std::string hookScript(std::string_view hook, const std::optional<Json>& arg = std::nullopt);
// The quit request: the page's quit hook if it has one, else "quit_app".
std::string quitRequestScript();
// Keeps the root element's "app-maximized" class in step with the window.
std::string maximizedClassScript(bool maximized);
// Delivers one event-channel message (index >= 0) or the channel's end (index < 0).
std::string channelDeliveryScript(std::uint64_t channelId, std::int64_t index, const Json* message);

// A page's channel reference ("__CHANNEL__:<id>") -> id; nullopt when it is not one.
std::optional<std::uint64_t> parseChannelReference(const Json& reference);

// Size, position and maximized state of the main window between runs.
struct WindowState {
  int width = 820;
  int height = 700;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;

  bool operator==(const WindowState&) const = default;
};
inline constexpr int kMinWidth = 520;
inline constexpr int kMinHeight = 520;
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Reads a state record; anything missing or malformed falls back to the
// defaults field by field, sizes below the minimum are raised to it.
WindowState parseWindowState(std::string_view text);
std::string serializeWindowState(const WindowState& state);
WindowState loadWindowState(const std::filesystem::path& file);
// Writes through a temporary file and a rename; false on failure.
bool saveWindowState(const std::filesystem::path& file, const WindowState& state);

// The program's configuration folder: $XDG_CONFIG_HOME (or ~/.config) joined
// with the application identifier.
std::filesystem::path configDirectory(std::string_view appId);

// Permissions and the capability that grants them (the data in capabilities/).
class AccessList {
 public:
  // permissionFiles: JSON texts of the form {"permissions": {name: {allow, deny, permissions}}};
  // capability: {"identifier", "windows", "origins", "permissions"}.
  // Throws std::runtime_error on malformed data or an unknown permission name.
  static AccessList load(const std::vector<std::string>& permissionFiles, const std::string& capability);
  // The list built into the program (capabilities/ at build time).
  static const AccessList& builtIn();

  const std::string& identifier() const { return identifier_; }
  // Whether a call from this window, showing a document of this origin, may
  // run this command: window and origin must be the capability's, the command
  // granted by an allow permission and not named by any granted deny.
  bool permits(std::string_view window, std::string_view origin, std::string_view command) const;
  bool grants(std::string_view command) const;
  const std::set<std::string>& allowed() const { return allowed_; }
  // Every permission defined (not only granted), e.g. "allow-get-settings".
  const std::set<std::string>& defined() const { return defined_; }

 private:
  std::string identifier_;
  std::set<std::string> windows_;
  std::set<std::string> origins_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
  std::set<std::string> defined_;
};

// The origin ("scheme://host[:port]") of an absolute address, lower case; empty
// when the address has none.
std::string originOf(std::string_view uri);

}  // namespace quillo::shell
