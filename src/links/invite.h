// Invite deep links ("quillo://join#<room id>.<room secret>") and the invite
// waiting for the page.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::links {

// The invite fragment ("#" + room id + "." + secret) of the first link that
// carries one: scheme exactly "quillo" (host and path not looked at), a
// fragment whose part before the first "." is 36 characters of 0-9, a-f and
// "-", and whose part after is 22 characters of A-Z, a-z, 0-9, "-" and "_".
std::optional<std::string> inviteFragment(const std::vector<std::string>& links);
std::optional<std::string> inviteFragment(std::string_view link);

// Whether a text is one link (scheme ":" rest, no white space or control
// characters), as a command line argument must be to count.
bool looksLikeLink(std::string_view text);

// The invite waiting for the page, and whether the page has loaded.
class InviteState {
 public:
  explicit InviteState(std::optional<std::string> pending = std::nullopt);

  // A new invite: returned for delivery now when the page is ready,
  // otherwise kept (replacing an undelivered one) and nullopt returned.
  std::optional<std::string> offer(std::string fragment);
  // The page started loading: not ready.
  void loadStarted();
  // The page finished loading: ready; the pending invite, taken, if any.
  std::optional<std::string> loadFinished();

  std::optional<std::string> pending() const;
  bool ready() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> pending_;
  bool ready_ = false;
};

}  // namespace quillo::links
