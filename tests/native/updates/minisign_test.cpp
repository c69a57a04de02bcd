/*
 * Tests the minisign code against signatures made at test time by the key-pair fixture. A
 * signature is parsed, its trusted comment is read back, and verify checks it against the parsed
 * encoded public key and a FileHash digest of the file. verify returns an empty string when
 * everything matches and a message naming the failure otherwise. parseSignature and
 * parseEncodedPublicKey give a value that tests false for input they refuse.
 */
#include "updates/minisign.h"

#include "fixtures.h"

namespace {

using namespace quillo::updates;
using namespace quillo::updates::testing;

// Feeds the bytes to FileHash in two update calls split at size/2, so the digest is built across
// calls. A 7-byte string goes in as 3 bytes, then 4. finish yields the 64-byte digest that verify
// takes.
std::array<std::uint8_t, 64> hashOf(const std::string& bytes) {
  minisign::FileHash h;
  // In two pieces, as a download arrives.
  h.update(bytes.data(), bytes.size() / 2);
  h.update(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
  return h.finish();
}

// Each test gets a fresh temporary directory and a key pair named "good" made inside it. dir is
// declared before key, so the directory exists when KeyPair's initializer reads dir.path.
class Minisign : public ::testing::Test {
 protected:
  TempDir dir;
  KeyPair key{dir.path, "good"};
};

TEST_F(Minisign, ToolMadeSignatureVerifiesAgainstBuiltInForm) {
  // 100000 'x' bytes plus "end" makes 100003 bytes, so hashOf feeds halves of 50001 and 50002
  // bytes.
  writeFile(dir.path / "pkg", std::string(100000, 'x') + "end");
  const auto sig = minisign::parseSignature(key.sign(dir.path / "pkg", "quillo 1.2.3 pkg"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->trustedComment, "quillo 1.2.3 pkg");
  const auto pub = minisign::parseEncodedPublicKey(key.encoded);
  ASSERT_TRUE(pub);
  // An empty string means the signature matched the key, the trusted comment and the digest.
  EXPECT_EQ(minisign::verify(*pub, *sig, hashOf(readFile(dir.path / "pkg"))), "");
}

TEST_F(Minisign, RefusesAlteredFileCommentAndOtherKey) {
  writeFile(dir.path / "pkg", "the real package");
  const std::string text = key.sign(dir.path / "pkg", "quillo 1.2.3 pkg");
  const auto pub = *minisign::parseEncodedPublicKey(key.encoded);
  const auto sig = *minisign::parseSignature(text);

  // Only the last character differs from the signed file, which is enough to change the digest.
  EXPECT_EQ(minisign::verify(pub, sig, hashOf("the real packagf")), "the update's signature does not verify");

  // The trusted comment is covered by the signature, so changing it alone, with the right file,
  // fails as a bad signature.
  auto otherComment = sig;
  otherComment.trustedComment = "quillo 9.9.9 pkg";
  EXPECT_EQ(minisign::verify(pub, otherComment, hashOf("the real package")), "the update's signature does not verify");

  // A key whose id differs from the signature's gets its own message rather than the generic
  // failure.
  KeyPair other(dir.path, "other");
  const auto otherPub = *minisign::parseEncodedPublicKey(other.encoded);
  EXPECT_EQ(minisign::verify(otherPub, sig, hashOf("the real package")), "the update is signed with another key");

  // Another key that claims this key's id still fails on the signature itself.
  auto impostor = otherPub;
  impostor.keyId = pub.keyId;
  EXPECT_EQ(minisign::verify(impostor, sig, hashOf("the real package")), "the update's signature does not verify");
}

TEST_F(Minisign, MalformedInputIsRefused) {
  writeFile(dir.path / "pkg", "p");
  // Splits a real four-line signature so that each bad case below rebuilds it with exactly one
  // thing broken.
  const std::string good = key.sign(dir.path / "pkg", "quillo 1.2.3 pkg");
  std::vector<std::string> lines;
  std::istringstream in(good);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  // Appends "\n" after every line, including the last, as in the original text.
  auto join = [](std::vector<std::string> ls) {
    std::string s;
    for (auto& l : ls) s += l + "\n";
    return s;
  };
  const std::vector<std::string> bad = {
      "",
      "not a signature",
      join({lines[0], lines[1], lines[2]}),                             // no global signature
      join({lines[0], lines[1] + "A", lines[2], lines[3]}),             // base64 of the wrong length
      join({lines[0], lines[1], "comment: " + lines[2], lines[3]}),     // not a trusted comment
      join({lines[0], lines[1], lines[2], lines[3].substr(4)}),         // short global signature
      join({lines[0], "RW" + lines[1].substr(2), lines[2], lines[3]}),  // legacy, unhashed tag
  };
  // Streaming the text makes a failing case print the input that was wrongly accepted.
  for (const auto& text : bad) EXPECT_FALSE(minisign::parseSignature(text)) << text;

  EXPECT_FALSE(minisign::parseEncodedPublicKey(""));
  EXPECT_FALSE(minisign::parseEncodedPublicKey("not base64!"));
  EXPECT_FALSE(minisign::parseEncodedPublicKey(key.encoded.substr(0, 100)));
  // This is valid base64, but it decodes to a signature file rather than a key, so it is refused.
  // g_base64_encode allocates, hence the g_free.
  gchar* sigAsKey = g_base64_encode(reinterpret_cast<const guchar*>(good.data()), good.size());
  EXPECT_FALSE(minisign::parseEncodedPublicKey(sigAsKey));
  g_free(sigAsKey);
}

}  // namespace
