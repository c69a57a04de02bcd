/*
 * Turns addresses, a server origin, hook names and stored window records into the strings,
 * decisions and values the shell needs, with no GTK involved. Address parsing (`schemeOf`,
 * `hostOf`, `originOf`) feeds the navigation decisions and the content policy. The script builders
 * emit one-line JavaScript in which every embedded value passes through `jsonLiteral`. Window
 * geometry goes text → `parseWindowState` → `WindowState` on load and back through
 * `serializeWindowState` on save. `AccessList::load` first collects every permission from the
 * permission files, then expands the capability's grants into allow and deny sets that `permits`
 * checks per call.
 */
#include "shell_core.h"

#include "base/atomic_file.h"
#include "base/xdg_dirs.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "base/commands.h"

namespace quillo::shell {
namespace {

// Lowers ASCII letters only; every other byte, including UTF-8 sequences, is copied unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Scheme of an absolute address (lower case), empty when it has none.
std::string schemeOf(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto scheme = uri.substr(0, colon);
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme[0])) return {};
  for (char c : scheme) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(scheme);
}

// Host of a hierarchical address ("scheme://[userinfo@]host[:port]/..."), lower case.
std::string hostOf(std::string_view uri) {
  const auto start = uri.find("://");
  if (start == std::string_view::npos) return {};
  auto rest = uri.substr(start + 3);
  // The authority is cut at the first "/", "?" or "#" before '@' is looked for, so an '@' in the
  // path or query is not taken as userinfo.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so userinfo that itself contains '@' is dropped whole.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string{} : lower(rest.substr(0, close + 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

std::string jsonLiteral(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// Accepts letters, digits, '_' and '$' with no leading digit and no dots, so the hook can only be
// a direct property of window.
bool isHookName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

std::string originOf(std::string_view uri) {
  const auto scheme = schemeOf(uri);
  const auto start = uri.find("://");
  if (scheme.empty() || start == std::string_view::npos) return {};
  auto authority = uri.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  return scheme + "://" + lower(authority);
}

std::string contentSecurityPolicy(std::string_view serverOrigin) {
  const std::string origin = originOf(serverOrigin);
  const std::string scheme = schemeOf(origin);
  std::string socket;
  // The offsets 5 and 4 are the lengths of "https" and "http", so the "://" and everything after
  // it are kept.
  if (scheme == "https") socket = "wss" + origin.substr(5);
  else if (scheme == "http") socket = "ws" + origin.substr(4);
  std::string connect = "connect-src 'self' ipc: http://ipc.localhost";
  if (!origin.empty()) connect += " " + origin;
  if (!socket.empty()) connect += " " + socket;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; " +
         connect + "; base-uri 'none'; form-action 'none'; require-trusted-types-for 'script'; trusted-types 'none'";
}

// Each value becomes a JSON string literal, so quotes or backslashes in the origin, OS name or
// version cannot end the statement early.
std::string globalsScript(std::string_view serverOrigin, std::string_view os, std::string_view version) {
  return "window.__QUILLO_SERVER__ = " + jsonLiteral(std::string(serverOrigin)) +
         ";window.__QUILLO_OS__ = " + jsonLiteral(std::string(os)) +
         ";window.__QUILLO_VERSION__ = " + jsonLiteral(std::string(version)) + ";";
}

std::string bridgeScript(std::string_view callerToken) {
  // Runs at document start in the main window's top frame, before any page
  // script. JSON calls go through the "quillo" script message handler (its
  // reply is a JSON text); raw-body calls, and answers that are raw bytes, go
  // through the page's own scheme under /__ipc/. Every call carries the caller
  // token, which only this script (injected into the top frame alone) holds:
  // a sub-frame's own handler or request has no way to name it.
  static constexpr std::string_view kScript = R"JS(
((caller) => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo;
  const fetchNative = window.fetch.bind(window);
  const channels = new Map();
  let nextChannel = 1;
  const IPC = '/__ipc/';
  const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) ? String(e.message) : String(e));
  const readAnswer = async (response) => {
    if (response.status === 200) {
      if ((response.headers.get('content-type') || '').startsWith('application/json')) return response.json();
      return response.arrayBuffer();
    }
    throw await response.text();
  };
  const settle = (text) => {
    let reply;
    try { reply = JSON.parse(text); } catch (e) { throw 'malformed reply'; }
    if (reply && 'ok' in reply) return reply.ok;
    if (reply && typeof reply.bytes === 'string') {
      return fetchNative(IPC + '.reply/' + reply.bytes, {
        method: 'POST', cache: 'no-store', headers: { 'x-quillo-caller': caller },
      }).then(readAnswer);
    }
    throw (reply && typeof reply.err === 'string') ? reply.err : 'malformed reply';
  };
  const viaScheme = (command, body, headers, json) => {
    const h = new Headers();
    try {
      if (headers && typeof headers === 'object') {
        for (const [k, v] of Object.entries(headers)) h.set(k, String(v));
      }
    } catch (e) {
      return Promise.reject('invalid headers: ' + errorText(e));
    }
    h.set('x-quillo-body', json ? 'json' : 'raw');
    h.set('x-quillo-caller', caller);
    return fetchNative(IPC + encodeURIComponent(command), {
      method: 'POST', body, headers: h, cache: 'no-store', credentials: 'omit',
    }).then(readAnswer, (e) => { throw errorText(e); });
  };
  const invoke = (command, args = {}, options = {}) => {
    if (typeof command !== 'string' || command === '') return Promise.reject('invalid command');
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return viaScheme(command, args, options && options.headers, false);
    }
    let text;
    try { text = JSON.stringify({ c: command, a: args === undefined ? {} : args, t: caller }); } catch (e) {
      return Promise.reject('invalid args: ' + errorText(e));
    }
    if (!handler) return viaScheme(command, JSON.stringify(args === undefined ? {} : args), null, true);
    return handler.postMessage(text).then(settle, (e) => { throw errorText(e); });
  };
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
  }
  const deliver = (id, index, message) => {
    const channel = channels.get(id);
    if (!channel) return;
    let delivery;
    if (index < 0) { channels.delete(id); delivery = { end: true }; } else { delivery = { index, message }; }
    const receive = channel.onmessage;
    if (typeof receive === 'function') {
      try { receive.call(channel, delivery); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  Object.defineProperty(window, '__QUILLO_SHELL__', {
    value: Object.freeze({ invoke, Channel, deliver }), writable: false, configurable: false, enumerable: false,
  });
})
)JS";
  // The function text is wrapped in parentheses and called at once with the token as a string
  // literal, so the token lives only as the closure's `caller` argument and not as a global.
  return "(" + std::string(kScript) + ")(" + jsonLiteral(std::string(callerToken)) + ");";
}

// Only an exact "--autostart" anywhere in the arguments counts; "--autostart=1" does not.
bool startsHidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--autostart") return true;
  }
  return false;
}

// An address with no scheme, such as a relative one, gets an empty scheme and is dropped, as are
// schemes like "file". "http:foo" has no "://" and therefore no host, so it is dropped rather than
// opened externally.
Navigation decideNavigation(std::string_view uri) {
  const auto scheme = schemeOf(uri);
  if (scheme == "blob" || scheme == "about" || scheme == kScheme) {
    // Our own scheme only under its one host.
    if (scheme == kScheme && hostOf(uri) != kAssetHost) return Navigation::Drop;
    return Navigation::Allow;
  }
  if (scheme == "http" || scheme == "https") {
    // The embedded files are never served over http(s) on this platform, so
    // every web address leaves the program for the user's browser.
    return hostOf(uri).empty() ? Navigation::Drop : Navigation::OpenExternally;
  }
  return Navigation::Drop;
}

// A new-window request never opens inside the program: only an http(s) address with a host goes to
// the browser, and everything else is dropped.
Navigation decideNewWindow(std::string_view uri) {
  const auto scheme = schemeOf(uri);
  if ((scheme == "http" || scheme == "https") && !hostOf(uri).empty()) return Navigation::OpenExternally;
  return Navigation::Drop;
}

// Example: hook "onX" with arg {"a":1} gives `window.onX?.({"a":1});`, and with no arg gives
// `window.onX?.();`. Optional chaining makes a missing hook a no-op, and an invalid name throws
// std::invalid_argument.
std::string hookScript(std::string_view hook, const std::optional<Json>& arg) {
  if (!isHookName(hook)) throw std::invalid_argument("invalid hook name");
  return "window." + std::string(hook) + "?.(" + (arg ? jsonLiteral(*arg) : std::string()) + ");";
}

// `void` makes each branch evaluate to undefined, and the catch keeps a rejected "quit_app" call
// from surfacing as an unhandled rejection.
std::string quitRequestScript() {
  return "(typeof window.quilloRequestQuit === 'function') ? void window.quilloRequestQuit() : "
         "void window.__QUILLO_SHELL__?.invoke('quit_app', {}).catch(() => {});";
}

std::string maximizedClassScript(bool maximized) {
  return std::string("document.documentElement.classList.toggle('app-maximized', ") + (maximized ? "true" : "false") +
         ")";
}

// Any negative index is written as -1, which the bridge's deliver treats as the end and uses to
// delete the channel. Example: (7, -3, msg) gives "window.__QUILLO_SHELL__?.deliver(7, -1);", and
// (7, 0, nullptr) gives "...deliver(7, 0, null);".
std::string channelDeliveryScript(std::uint64_t channelId, std::int64_t index, const Json* message) {
  std::string script = "window.__QUILLO_SHELL__?.deliver(" + std::to_string(channelId) + ", " +
                       std::to_string(index < 0 ? -1 : index);
  if (index >= 0) script += ", " + (message ? jsonLiteral(*message) : std::string("null"));
  return script + ");";
}

// Reads the "__CHANNEL__:<id>" text that the bridge's Channel.toJSON produces. Example:
// "__CHANNEL__:42" gives 42, while "__CHANNEL__:042", "__CHANNEL__:0" and "__CHANNEL__:4a" give
// nothing.
std::optional<std::uint64_t> parseChannelReference(const Json& reference) {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!reference.is_string()) return std::nullopt;
  const auto& text = reference.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(kPrefix.size());
  // At most 15 digits keeps id below 10^15, so `id * 10` cannot overflow uint64.
  if (digits.empty() || digits.size() > 15 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (id == 0) return std::nullopt;
  return id;
}

// Text that is not JSON parses to a non-object without throwing and yields the default state. Each
// field is taken only if valid: width and height must be positive and are raised to at least
// kMinWidth and kMinHeight, x and y count only as a pair, and maximized counts only as a boolean.
WindowState parseWindowState(std::string_view text) {
  WindowState state;
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return state;
  const auto intField = [&](const char* key) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    // Values outside ±100000 are rejected, which also keeps the cast to int in range.
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  if (auto w = intField("width"); w && *w > 0) state.width = std::max(*w, kMinWidth);
  if (auto h = intField("height"); h && *h > 0) state.height = std::max(*h, kMinHeight);
  auto x = intField("x");
  auto y = intField("y");
  if (x && y) {
    state.x = x;
    state.y = y;
  }
  if (auto it = j.find("maximized"); it != j.end() && it->is_boolean()) state.maximized = it->get<bool>();
  return state;
}

// The position is written only when both coordinates are set, mirroring the pair rule in
// parseWindowState.
std::string serializeWindowState(const WindowState& state) {
  Json j = {{"width", state.width}, {"height", state.height}, {"maximized", state.maximized}};
  if (state.x && state.y) {
    j["x"] = *state.x;
    j["y"] = *state.y;
  }
  return j.dump(2) + "\n";
}

// A missing or unreadable file gives the default WindowState, and bad content does too, because it
// goes through parseWindowState.
WindowState loadWindowState(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parseWindowState(text.str());
}

bool saveWindowState(const std::filesystem::path& file, const WindowState& state) {
  return !files::writeAtomically(file, serializeWindowState(state));
}

std::filesystem::path configDirectory(std::string_view appId) {
  // Falls back to the system temporary directory when xdg::configHome has no value, then appends
  // the application id.
  return xdg::configHome().value_or(std::filesystem::temp_directory_path()) / std::string(appId);
}

// ---- access list ----

AccessList AccessList::load(const std::vector<std::string>& permissionFiles, const std::string& capability) {
  struct Permission {
    std::vector<std::string> allow, deny, includes;
  };
  std::map<std::string, Permission> permissions;
  // A missing key gives an empty list. A key that is not an array, or an entry that is not a
  // non-empty string, throws an error naming where it was found.
  const auto names = [](const Json& j, const char* key, const std::string& where) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end()) return out;
    if (!it->is_array()) throw std::runtime_error(where + ": `" + key + "` is not a list");
    for (const auto& v : *it) {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
        throw std::runtime_error(where + ": `" + key + "` holds a non-text entry");
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  };
  for (const auto& text : permissionFiles) {
    // Parsing does not throw here, so unparsable text fails the is_object check and is reported as
    // a malformed file.
    const Json file = Json::parse(text, nullptr, false);
    if (!file.is_object() || !file.contains("permissions") || !file["permissions"].is_object()) {
      throw std::runtime_error("malformed permission file");
    }
    for (const auto& [name, body] : file["permissions"].items()) {
      if (!body.is_object()) throw std::runtime_error("permission " + name + " is not an object");
      // A name defined in two files is an error, so no file can quietly redefine another file's
      // permission.
      if (permissions.contains(name)) throw std::runtime_error("permission " + name + " defined twice");
      permissions[name] = {names(body, "allow", name), names(body, "deny", name), names(body, "permissions", name)};
    }
  }

  const Json cap = Json::parse(capability, nullptr, false);
  if (!cap.is_object() || !cap.contains("identifier") || !cap["identifier"].is_string()) {
    throw std::runtime_error("malformed capability");
  }
  AccessList list;
  list.identifier_ = cap["identifier"].get<std::string>();
  for (const auto& w : names(cap, "windows", "capability")) list.windows_.insert(w);
  // Origins are lowered here and lowered again in permits, so the comparison ignores ASCII case.
  for (const auto& o : names(cap, "origins", "capability")) list.origins_.insert(lower(o));
  for (const auto& [name, _] : permissions) list.defined_.insert(name);

  // Expand granted permissions (sets may include other permissions).
  std::set<std::string> seen;
  // Grants expand depth-first from a stack, and `seen` stops cycles: if A includes B and B
  // includes A, each is processed once. An unknown name, whether granted directly or included,
  // throws.
  std::vector<std::string> pending = names(cap, "permissions", "capability");
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    auto it = permissions.find(name);
    if (it == permissions.end()) throw std::runtime_error("unknown permission " + name);
    for (const auto& c : it->second.allow) list.allowed_.insert(c);
    for (const auto& c : it->second.deny) list.denied_.insert(c);
    for (const auto& p : it->second.includes) pending.push_back(p);
  }
  // A denial wins over any allowance: if P1 allows "x" and P2 denies it, "x" is not allowed.
  for (const auto& c : list.denied_) list.allowed_.erase(c);
  return list;
}

bool AccessList::grants(std::string_view command) const {
  const std::string c(command);
  return allowed_.contains(c) && !denied_.contains(c);
}

bool AccessList::permits(std::string_view window, std::string_view origin, std::string_view command) const {
  return windows_.contains(std::string(window)) && origins_.contains(lower(origin)) && grants(command);
}

}  // namespace quillo::shell
