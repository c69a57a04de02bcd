/*
 * Parses minisign public keys and signature files and checks a file's signature with libsodium.
 * Lines are split by linesOf, and the Base64 is decoded by fromBase64. Fixed byte offsets are then
 * copied into PublicKey and Signature. FileHash keeps libsodium's BLAKE2b state in its own aligned
 * buffer, so a download can be hashed while it arrives. verify then checks that hash and the
 * trusted comment against the key. Every entry point calls sodiumReady first, so sodium_init runs
 * once before any libsodium use.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quillo::updates::minisign {

namespace {

// FileHash stores the libsodium state in a fixed 384-byte array and casts it back, so the build
// fails if the library's state ever grows past that array.
static_assert(sizeof(crypto_generichash_state) <= 384, "hash state does not fit");

bool sodiumReady() {
  // A function-local static runs sodium_init exactly once, even with several threads, and
  // remembers whether it succeeded.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
  if (!sodiumReady() || text.empty()) return std::nullopt;  // nothing to decode (and no buffer to hand over)
  // Base64 never decodes to more bytes than its text has, so an output buffer of the text's length
  // always suffices.
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // The decoder may stop early at a character it cannot use, so a decode counts only if it
  // consumed the whole line; "abcd!" is refused.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a small text file; a final line break is optional, "\r\n" is accepted.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view keyFile) {
  const auto lines = linesOf(keyFile);
  // A blank line after the final break adds a third, empty line, so "x\ny\n\n" is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  const auto raw = fromBase64(lines[1]);
  // The 42 bytes are the 2-byte tag, the 8-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.keyId.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<PublicKey> parseEncodedPublicKey(std::string_view base64) {
  const auto text = fromBase64(base64);
  if (!text) return std::nullopt;
  // The decoded bytes are read as the text of a key file, so the doubly encoded form gets the same
  // checks as a plain key file.
  return parsePublicKey(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::optional<Signature> parseSignature(std::string_view text) {
  const auto lines = linesOf(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return std::nullopt;
  const auto sig = fromBase64(lines[1]);
  // Only the hashed form ("ED"): the whole file is never held in memory.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || (*sig)[1] != 'D') return std::nullopt;
  const auto global = fromBase64(lines[3]);
  // The second signature line holds the bare 64 bytes, with no tag or key id.
  if (!global || global->size() != 64) return std::nullopt;
  Signature s;
  std::memcpy(s.keyId.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // The comment is kept without its prefix, because verify appends exactly these bytes after the
  // signature to rebuild what the global signature covers.
  s.trustedComment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.globalSignature.data(), global->data(), 64);
  return s;
}

FileHash::FileHash() {
  sodiumReady();
  // The hash has no key and a 64-byte output, matching the BLAKE2b-512 hash that the signature
  // covers.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void FileHash::update(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            static_cast<const unsigned char*>(data), size);
}

// Feed everything through update first; the state is finalised here, so call finish once per
// FileHash.
std::array<std::uint8_t, 64> FileHash::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
  return out;
}

std::string verify(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& fileHash) {
  if (!sodiumReady()) return "the signature cannot be checked";
  // The key ids are compared first, so a file signed with another key gets its own message rather
  // than a failed check.
  if (key.keyId != signature.keyId) return "the update is signed with another key";
  if (crypto_sign_verify_detached(signature.signature.data(), fileHash.data(), fileHash.size(), key.key.data()) != 0)
    return "the update's signature does not verify";
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  // Checking the global signature binds the trusted comment to this signature, so the comment
  // cannot be swapped for another release's comment.
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(), key.key.data()) != 0)
    return "the update's signature does not verify";
  return {};
}

}  // namespace quillo::updates::minisign
