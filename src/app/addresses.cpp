#include "app/addresses.h"

namespace quillo::shell {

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
  return lowerAscii(scheme);
}

// Host of a hierarchical address ("scheme://[userinfo@]host[:port]/..."), lower case.
std::string hostOf(std::string_view uri) {
  const auto start = uri.find("://");
  if (start == std::string_view::npos) return {};
  auto rest = uri.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string{} : lowerAscii(rest.substr(0, close + 1));
  }
  return lowerAscii(rest.substr(0, rest.find(':')));
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string originOf(std::string_view uri) {
  const auto scheme = schemeOf(uri);
  const auto start = uri.find("://");
  if (scheme.empty() || start == std::string_view::npos) return {};
  auto authority = uri.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  return scheme + "://" + lowerAscii(authority);
}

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

Navigation decideNewWindow(std::string_view uri) {
  const auto scheme = schemeOf(uri);
  if ((scheme == "http" || scheme == "https") && !hostOf(uri).empty()) return Navigation::OpenExternally;
  return Navigation::Drop;
}

}  // namespace quillo::shell
