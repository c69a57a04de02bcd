// Addresses: the program's own scheme and origin, the origin of any address,
// and what to do when the page navigates or asks for a new window.
#pragma once

#include <string>
#include <string_view>

namespace quillo::shell {

// The custom scheme serving the embedded front end, and its one origin.
inline constexpr std::string_view kScheme = "quillo-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kOrigin = "quillo-app://localhost";
inline constexpr std::string_view kStartUrl = "quillo-app://localhost/";
// Path prefix of the command endpoint under the page's own origin.
inline constexpr std::string_view kIpcPrefix = "/__ipc/";
// Label of the one window.
inline constexpr std::string_view kMainWindow = "main";

// The origin ("scheme://host[:port]") of an absolute address, lower case; empty
// when the address has none.
std::string originOf(std::string_view uri);

// What to do with a top-level navigation or a new-window request.
enum class Navigation { Allow, OpenExternally, Drop };
Navigation decideNavigation(std::string_view uri);
Navigation decideNewWindow(std::string_view uri);

// The scheme of an absolute address (lower case), empty when it has none.
std::string schemeOf(std::string_view uri);
// The host of a hierarchical address ("scheme://[userinfo@]host[:port]/..."),
// lower case; empty when it has none.
std::string hostOf(std::string_view uri);

// Lower-case ASCII letters of a text (addresses and origins compare this way).
std::string lowerAscii(std::string_view text);

}  // namespace quillo::shell
