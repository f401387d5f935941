// What the token signer refuses before it touches the token. The signer gets
// no module at all: reaching the token would crash the test.
#include <gtest/gtest.h>

#include "pkcs11/signer.h"
#include "testpki/testpki.h"

namespace pkcs11 {
namespace {

// Everything except the public key is null, zero or empty, so each case can only pass if the
// signer rejects the request from the key, hash and digest length alone.
PKCS11Signer SignerWithoutToken(const common::PublicKey& pub) {
  return PKCS11Signer(nullptr, 0, 0, pub, false, "", nullptr);
}

TEST(PKCS11Signer, RefusesBadRequestsBeforeTheToken) {
  testsupport::IssueOptions small;
  // A 512-bit key has a 64-byte modulus, too small for the 83-byte SHA-512 DigestInfo, which gives
  // the size error in the third case.
  small.bits = 512;
  common::PublicKey key512 = testsupport::Issue(small, nullptr).key;
  testsupport::IssueOptions normal;
  normal.bits = 1024;
  common::PublicKey key1024 = testsupport::Issue(normal, nullptr).key;
  testsupport::IssueOptions ec;
  ec.keyType = testsupport::KeyType::EC;
  common::PublicKey keyEC = testsupport::Issue(ec, nullptr).key;

  // Each case pairs a key, hash and digest length with the exact error text the signer must give.
  struct Case {
    common::PublicKey key;
    common::Hash hash;
    size_t digestLen;
    std::string err;
  } cases[] = {
      {key1024, common::Hash::SHA224, 28, "unsupported hash for PKCS#1 v1.5 signature: SHA-224"},
      {key1024, common::Hash::SHA256, 31, "digest length 31 does not match SHA-256 output size 32"},
      {key512, common::Hash::SHA512, 64, "DigestInfo (83 bytes) too large for 512-bit key"},
      {keyEC, common::Hash::SHA256, 32, "unsupported key type EC (only RSA is supported)"},
  };
  for (const auto& c : cases) {
    PKCS11Signer s = SignerWithoutToken(c.key);
    // Only the digest's length matters here, so it is filled with one repeated byte.
    auto got = s.Sign(std::string(c.digestLen, 'd'), c.hash);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().text(), c.err);
  }

  PKCS11Signer s = SignerWithoutToken(key1024);
  // The raw-attributes path is refused for SHA-224 as well, still without reaching the token.
  auto raw = s.SignRawAttributes("attributes", common::Hash::SHA224);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().text(), "no combined RSA mechanism available for hash SHA-224");
}

}  // namespace
}  // namespace pkcs11
