/*
 * Parses invite links and holds the one invite waiting for the page. inviteFragment() first
 * requires looksLikeLink(), then a "quillo" scheme and a fragment made of a strictly formed room
 * id and secret. InviteState is locked by one mutex. offer() keeps an invite until loadFinished()
 * hands it over, and loadStarted() makes later offers wait again.
 */
#include "links/invite.h"

namespace quillo::links {

namespace {

// Only lower-case hex is accepted, so an upper-case room id is refused.
bool isRoomIdChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }
bool isSecretChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool isSchemeChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool looksLikeLink(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(text[i], i == 0)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::string> inviteFragment(std::string_view link) {
  if (!looksLikeLink(link)) return std::nullopt;
  if (link.substr(0, link.find(':')) != "quillo") return std::nullopt;
  auto hash = link.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view fragment = link.substr(hash + 1);
  // The first "." splits the fragment. A second "." cannot pass, since "." is not a secret
  // character.
  auto dot = fragment.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view room = fragment.substr(0, dot), secret = fragment.substr(dot + 1);
  if (room.size() != 36 || secret.size() != 22) return std::nullopt;
  for (char c : room)
    if (!isRoomIdChar(c)) return std::nullopt;
  for (char c : secret)
    if (!isSecretChar(c)) return std::nullopt;
  return "#" + std::string(fragment);
}

std::optional<std::string> inviteFragment(const std::vector<std::string>& links) {
  for (const auto& link : links)
    if (auto f = inviteFragment(link)) return f;
  return std::nullopt;
}

InviteState::InviteState(std::optional<std::string> pending) : pending_(std::move(pending)) {}

std::optional<std::string> InviteState::offer(std::string fragment) {
  std::lock_guard lock(mutex_);
  if (ready_) return fragment;
  pending_ = std::move(fragment);
  return std::nullopt;
}

void InviteState::loadStarted() {
  std::lock_guard lock(mutex_);
  // The pending invite is kept here, so the next loadFinished() delivers it.
  ready_ = false;
}

std::optional<std::string> InviteState::loadFinished() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  std::optional<std::string> out;
  out.swap(pending_);
  return out;
}

std::optional<std::string> InviteState::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool InviteState::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

}  // namespace quillo::links
