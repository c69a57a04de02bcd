// The update feed: one JSON object naming the newest version, its optional
// release notes and one download per system, each with its size and the
// address of its minisign signature file:
//
//   { "version": "1.4.0", "notes": "…",
//     "downloads": { "linux-x86_64": { "url": "quillo-1.4.0-linux-x86_64.tar.gz",
//                                      "size": 31337, "sha256": "…",
//                                      "signature": "quillo-1.4.0-linux-x86_64.tar.gz.minisig" } } }
//
// Addresses may be relative to the feed's own address. Other systems and
// other fields are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::updates {

using Version = std::array<std::uint32_t, 3>;

// Three dot-separated decimal numbers ("4.3.1"); nullopt otherwise.
std::optional<Version> parseVersion(std::string_view text);

// The feed's key for the system this program was built for ("linux-x86_64").
std::string_view runningSystem();

// Largest package the program accepts.
inline constexpr std::uint64_t kMaxPackageSize = 512ull * 1024 * 1024;

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;           // absolute
  std::uint64_t size = 0;    // announced size in bytes
  std::string signatureUrl;  // absolute
};

// The feed's update for `system`, with its addresses resolved against
// `feedUrl`; nullopt for anything malformed (not JSON, missing or mistyped
// fields, a bad version, no download for `system`, a size of 0 or above the
// limit, an address that does not resolve).
std::optional<Update> parseFeed(std::string_view json, std::string_view system, const std::string& feedUrl);

}  // namespace quillo::updates
