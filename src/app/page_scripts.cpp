/*
 * Builds the JavaScript source strings the shell evaluates in the page. Every value placed in a
 * script goes through jsonLiteral, so it can only appear as a quoted JSON literal. The one piece
 * pasted in as code, a hook name, must first pass isHookName. parseChannelReference turns a page's
 * channel reference back into a numeric id.
 */
#include "app/page_scripts.h"

#include <stdexcept>

namespace quillo::shell {
namespace generated {
// src/app/page_bridge.js, built in (see CMakeLists.txt).
extern const std::string_view kPageBridge;
}  // namespace generated

namespace {

std::string jsonLiteral(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

bool isHookName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  // Only letters, digits, '_' and '$', not led by a digit: "_on$Ready" passes, "1x" and "a.b"
  // fail.
  return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

std::string globalsScript(std::string_view serverOrigin, std::string_view os, std::string_view version) {
  return "window.__QUILLO_SERVER__ = " + jsonLiteral(std::string(serverOrigin)) +
         ";window.__QUILLO_OS__ = " + jsonLiteral(std::string(os)) +
         ";window.__QUILLO_VERSION__ = " + jsonLiteral(std::string(version)) + ";";
}

std::string bridgeScript(std::string_view callerToken) {
  return "(" + std::string(generated::kPageBridge) + ")(" + jsonLiteral(std::string(callerToken)) + ");";
}

std::string hookScript(std::string_view hook, const std::optional<Json>& arg) {
  if (!isHookName(hook)) throw std::invalid_argument("invalid hook name");
  // The "?." turns a missing hook into a no-op; with no arg the hook gets no arguments.
  return "window." + std::string(hook) + "?.(" + (arg ? jsonLiteral(*arg) : std::string()) + ");";
}

std::string quitRequestScript() {
  return "(typeof window.quilloRequestQuit === 'function') ? void window.quilloRequestQuit() : "
         "void window.__QUILLO_SHELL__?.invoke('quit_app', {}).catch(() => {});";
}

std::string maximizedClassScript(bool maximized) {
  return std::string("document.documentElement.classList.toggle('app-maximized', ") + (maximized ? "true" : "false") +
         ")";
}

std::string channelDeliveryScript(std::uint64_t channelId, std::int64_t index, const Json* message) {
  std::string script =
      "window.__QUILLO_SHELL__?.deliver(" + std::to_string(channelId) + ", " + std::to_string(index < 0 ? -1 : index);
  // An end (any negative index) becomes "deliver(7, -1);" with no message; index 2 gives
  // "deliver(7, 2, <message>);", where a null message is written as null.
  if (index >= 0) script += ", " + (message ? jsonLiteral(*message) : std::string("null"));
  return script + ");";
}

std::optional<std::uint64_t> parseChannelReference(const Json& reference) {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!reference.is_string()) return std::nullopt;
  const auto& text = reference.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(kPrefix.size());
  // Up to 15 digits keeps id below 10^15, so id * 10 cannot overflow; leading zeros are refused:
  // "__CHANNEL__:007" gives nullopt.
  if (digits.empty() || digits.size() > 15 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "__CHANNEL__:0" passes the checks above but is still refused here.
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace quillo::shell
