/*
 * Produces the service's random identifiers and relay credentials with OpenSSL. Room ids are
 * version-4 UUID strings. TURN credentials pair a user name stamped with its expiry and a base64
 * HMAC-SHA1 of that name under the shared secret. Every random byte comes from fillRandom, which
 * throws instead of returning a partly filled buffer. iceServers combines these into the list that
 * one end receives.
 */
#include "credentials.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quillo::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void fillRandom(unsigned char* out, std::size_t count) {
  // RAND_bytes returns 1 on success; any other result throws.
  if (RAND_bytes(out, static_cast<int>(count)) != 1) throw std::runtime_error("no random bytes");
}

}  // namespace

std::string makeRoomId() {
  std::array<unsigned char, 16> b{};
  fillRandom(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0f]);
  }
  return id;
}

bool isRoomId(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Character 14 is the high nibble of byte 6, which holds the version digit. Character 19 is the
  // high nibble of byte 8, which the variant bits 10xx make 8, 9, a or b.
  if (t[14] != '4') return false;
  const char v = t[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b';
}

std::string randomHex(std::size_t count) {
  std::string bytes(count, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), count);
  std::string out;
  out.reserve(count * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes plus a closing NUL. E.g. 5 bytes
  // need room for 9 and it returns 8, so the resize drops the NUL. Empty input gives an empty
  // string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hmacSha1(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length)) {
    throw std::runtime_error("hmac failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

TurnCredential makeTurnCredential(std::string_view secret, std::chrono::system_clock::time_point now,
                                  std::chrono::seconds lifetime) {
  // Expiry in whole Unix seconds. E.g. now at 1,000,000 s with the default 43,200 s lifetime gives
  // a user name of "1043200:" followed by 16 hex characters.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + lifetime;
  TurnCredential c;
  c.username = std::to_string(expiry.count()) + ":" + randomHex(8);
  c.credential = base64(hmacSha1(secret, c.username));
  return c;
}

nlohmann::ordered_json iceServers(const IceConfig& config, bool relay, std::chrono::system_clock::time_point now) {
  auto list = nlohmann::ordered_json::array();
  // The STUN entry is left out when no STUN URL is set, so the list may come back empty.
  if (!config.stunUrls.empty()) list.push_back({{"urls", config.stunUrls}});
  if (relay && config.relayAvailable()) {
    // Each call mints a fresh credential, so every end gets its own user name.
    const TurnCredential c = makeTurnCredential(config.turnSecret, now, config.turnLifetime);
    list.push_back({{"urls", config.turnUrls}, {"username", c.username}, {"credential", c.credential}});
  }
  return list;
}

}  // namespace quillo::server
