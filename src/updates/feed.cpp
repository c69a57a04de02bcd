#include "updates/feed.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace quillo::updates {

std::optional<Version> parseVersion(std::string_view text) {
  Version v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), v[i]);
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

std::string_view runningSystem() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

namespace {

std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  if (reference.empty()) return std::nullopt;
  GError* error = nullptr;
  gchar* out = g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_NONE, &error);
  if (!out) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string resolved(out);
  g_free(out);
  return resolved;
}

}  // namespace

std::optional<Update> parseFeed(std::string_view json, std::string_view system, const std::string& feedUrl) {
  const auto feed = nlohmann::json::parse(json, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return std::nullopt;
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string() || !parseVersion(version->get<std::string>())) return std::nullopt;

  Update update;
  update.version = version->get<std::string>();
  if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::nullopt;
    update.notes = notes->get<std::string>();
  }

  const auto downloads = feed.find("downloads");
  if (downloads == feed.end() || !downloads->is_object()) return std::nullopt;
  const auto mine = downloads->find(std::string(system));
  if (mine == downloads->end() || !mine->is_object()) return std::nullopt;
  const auto url = mine->find("url");
  const auto size = mine->find("size");
  const auto signature = mine->find("signature");
  if (url == mine->end() || !url->is_string() || signature == mine->end() || !signature->is_string() ||
      size == mine->end() || !size->is_number_unsigned())
    return std::nullopt;
  update.size = size->get<std::uint64_t>();
  if (update.size == 0 || update.size > kMaxPackageSize) return std::nullopt;
  auto packageUrl = resolve(feedUrl, url->get<std::string>());
  auto signatureUrl = resolve(feedUrl, signature->get<std::string>());
  if (!packageUrl || !signatureUrl) return std::nullopt;
  update.url = std::move(*packageUrl);
  update.signatureUrl = std::move(*signatureUrl);
  return update;
}

}  // namespace quillo::updates
