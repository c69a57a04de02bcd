// Room ids and relay credentials: the service's two uses of randomness and
// cryptography.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::server {

// A fresh version-4 UUID in lower case ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-..."),
// from the operating system's cryptographic random source. Throws
// std::runtime_error when no random bytes can be had.
std::string makeRoomId();

// Whether text is a room id of the form makeRoomId gives.
bool isRoomId(std::string_view text);

// `count` random bytes as lower-case hexadecimal (2 × count characters).
std::string randomHex(std::size_t count);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// HMAC-SHA1 of `message` under `key`: 20 raw bytes.
std::string hmacSha1(std::string_view key, std::string_view message);

// A time-limited TURN credential in the shared-secret form that coturn's
// "use-auth-secret" accepts: the user name is the expiry time in Unix seconds,
// a colon and a random part; the credential is base64(HMAC-SHA1(secret, name)).
struct TurnCredential {
  std::string username;
  std::string credential;
};
TurnCredential makeTurnCredential(std::string_view secret, std::chrono::system_clock::time_point now,
                                  std::chrono::seconds lifetime);

// The relay and STUN settings that ICE server lists are made from.
struct IceConfig {
  std::vector<std::string> stunUrls;
  std::vector<std::string> turnUrls;
  std::string turnSecret;  // empty: no relay is handed out
  std::chrono::seconds turnLifetime{12 * 3600};

  bool relayAvailable() const { return !turnUrls.empty() && !turnSecret.empty(); }
};

// The RTCIceServer list for one end: the STUN servers for everyone, and the
// relay with a fresh credential when `relay` is asked for and configured.
nlohmann::ordered_json iceServers(const IceConfig& config, bool relay, std::chrono::system_clock::time_point now);

}  // namespace quillo::server
