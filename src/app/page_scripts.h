// The scripts the program runs in the page: the globals and the shell bridge
// placed in every document before its own scripts, page-hook calls, the
// maximized class and event-channel deliveries. Every value in them is written
// as a JSON literal, so nothing the page or the other end says can break out.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::shell {

using Json = nlohmann::json;

// The first line of the document-start script: the three page globals, each a
// JSON string literal.
std::string globalsScript(std::string_view serverOrigin, std::string_view os, std::string_view version);

// The page's shell bridge (window.__QUILLO_SHELL__), injected after the globals
// into the top frame only. Its calls carry `callerToken`, by which the shell
// tells the top-level document's calls from any other frame's.
std::string bridgeScript(std::string_view callerToken);
// The request header that carries the caller token on the command endpoint.
inline constexpr std::string_view kCallerHeader = "x-quillo-caller";
// Whether a raw call's body is JSON arguments ("json") or bytes ("raw").
inline constexpr std::string_view kBodyKindHeader = "x-quillo-body";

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

}  // namespace quillo::shell
