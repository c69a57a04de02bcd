// Ed25519 signatures in the minisign form, checked with libsodium.
//
// A public key is the two-line key file ("untrusted comment: …" and a line of
// Base64 carrying the algorithm tag "Ed", an 8-byte key id and the 32-byte
// key); the program carries it built in, Base64-encoded once more as a whole.
// A signature file has four lines: an untrusted comment, the signature of the
// file's BLAKE2b-512 hash (tag "ED", the key id, 64 bytes), the trusted
// comment, and a second signature over the first one and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 64> signature{};  // over the file's BLAKE2b-512 hash
  std::string trustedComment;                // without "trusted comment: "
  std::array<std::uint8_t, 64> globalSignature{};
};

// The key file's text (as minisign writes it); nullopt when malformed.
std::optional<PublicKey> parsePublicKey(std::string_view keyFile);
// The built-in form: the key file's text in Base64.
std::optional<PublicKey> parseEncodedPublicKey(std::string_view base64);

// A signature file; nullopt when malformed or not of the hashed form.
std::optional<Signature> parseSignature(std::string_view text);

// The running BLAKE2b-512 hash of a file, fed piece by piece as it arrives.
class FileHash {
 public:
  FileHash();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};
};

// Empty when the signature is by `key` and covers both the hash and the
// trusted comment; otherwise the reason it does not verify.
std::string verify(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& fileHash);

}  // namespace quillo::updates::minisign
