// The agent identity and its key file.
#include "relay/identity.h"

#include <openssl/evp.h>

#include "common/text.h"
#include "relay_fixture.h"

namespace relay::testing {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Uses HomeTest, which supplies AppDir() and Mode() to the tests below.
class IdentityTest : public HomeTest {};

// Verifies an Ed25519 signature with a raw 32-byte public key through OpenSSL's one-shot
// DigestVerify. Ed25519 takes no separate digest, so the message-digest argument is null.
bool VerifyEd25519(const std::string& pub, const std::string& msg, const std::string& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(IdentityTest, NewStoreLoad) {
  // With no key file, LoadIdentity succeeds with an empty optional, which keeps "not paired" apart
  // from an error.
  auto none = LoadIdentity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "no key file: not paired, no error";

  auto id = NewIdentity();
  ASSERT_TRUE(id);
  // The 64-byte private key is the 32-byte seed followed by the 32-byte public key, as the check
  // two lines down shows.
  EXPECT_EQ(id->priv().size(), 64u);
  EXPECT_EQ(id->pub().size(), 32u);
  EXPECT_EQ(id->priv().substr(32), id->pub());
  // 32 bytes in base64 take 11 groups of 4 characters, which is 44.
  EXPECT_EQ(id->PubB64().size(), 44u);
  // The agent id is 16 lowercase hex characters, taken from the public key's SHA-256 as the next
  // test pins.
  EXPECT_EQ(id->AgentID().size(), 16u);
  EXPECT_EQ(id->AgentID().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id->AgentID(), agentIDFromPub(id->pub()));
  EXPECT_FALSE(std::filesystem::exists(AppDir() / "agent.key")) << "NewIdentity writes nothing";

  // Store creates the app directory at 0700 and writes the key file at 0600.
  ASSERT_TRUE(id->Store());
  std::string file = ReadFile(AppDir() / "agent.key");
  // A freshly stored key is written as version 1 in protected form.
  EXPECT_EQ(file.rfind(R"({"version":1,"protected":true,"key_b64":")", 0), 0u) << file;
  EXPECT_EQ(Mode(AppDir() / "agent.key"), 0600u);
  EXPECT_EQ(Mode(AppDir()), 0700u);

  auto back = LoadIdentity();
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->priv(), id->priv());
  EXPECT_EQ((*back)->AgentID(), id->AgentID());
}

TEST_F(IdentityTest, AgentIDIsTheStartOfTheKeysSHA256) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(agentIDFromPub(std::string(32, '\0')), "66687aadf862bd77");
}

TEST_F(IdentityTest, SignNonce) {
  auto id = NewIdentity();
  ASSERT_TRUE(id);
  std::string nonce = "\x01\x02\x03 any bytes";
  auto sig = id->SignNonceB64(common::Base64Encode(nonce));
  ASSERT_TRUE(sig);
  // 88 characters is the base64 of a 64-byte Ed25519 signature.
  EXPECT_EQ(sig->size(), 88u);
  std::string raw;
  ASSERT_TRUE(common::Base64Decode(*sig, raw));
  EXPECT_TRUE(VerifyEd25519(id->pub(), nonce, raw)) << "signed over the decoded bytes";
  // The nonce arrives as base64, but the signature covers the decoded bytes, so it does not verify
  // against the base64 text.
  EXPECT_FALSE(VerifyEd25519(id->pub(), common::Base64Encode(nonce), raw));

  // "%%%" is not base64; the error begins with a fixed prefix followed by the failing byte
  // position.
  auto bad = id->SignNonceB64("%%%");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("nonce invalid: illegal base64 data at input byte", 0), 0u) << bad.error().text();
}

TEST_F(IdentityTest, KeyFileForms) {
  std::filesystem::create_directories(AppDir());
  // A fixed seed gives a known identity to compare each loadable file form against.
  std::string seed(32, '\x07');
  auto expected = Identity::FromSeed(seed);
  ASSERT_TRUE(expected);
  // protect produces the sealed seed used when "protected" is true.
  auto sealed = protect(seed);
  ASSERT_TRUE(sealed);
  struct Case {
    std::string name, content, errorText;  // errorText: prefix, "" = loads
  } cases[] = {
      {"legacy raw seed", R"({"version":1,"protected":false,"key_b64":")" + common::Base64Encode(seed) + "\"}", ""},
      {"other version", R"({"version":3,"protected":true,"key_b64":")" + common::Base64Encode(*sealed) + "\"}", ""},
      {"31-byte seed", R"({"protected":false,"key_b64":")" + common::Base64Encode(std::string(31, 'a')) + "\"}",
       "cheie de dimensiune greșită"},
      {"33-byte seed", R"({"protected":false,"key_b64":")" + common::Base64Encode(std::string(33, 'a')) + "\"}",
       "cheie de dimensiune greșită"},
      {"not JSON", "garbage", "cheie coruptă: "},
      {"bad base64", R"({"protected":false,"key_b64":"@@@@"})", "cheie coruptă: illegal base64 data at input byte 0"},
      {"wrong type", R"({"protected":false,"key_b64":12})", "cheie coruptă: "},
      {"does not decrypt", R"({"protected":true,"key_b64":")" + common::Base64Encode(std::string(60, 'z')) + "\"}",
       "nu s-a putut decripta cheia: "},
  };
  // An unprotected raw seed loads, and so does an unknown version with a sealed seed. Seeds of 31
  // or 33 bytes, bad JSON, bad base64, a non-string key, and sealed data that does not decrypt are
  // refused, each with its own error prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(AppDir() / "agent.key", c.content);
    auto id = LoadIdentity();
    if (c.errorText.empty()) {
      ASSERT_TRUE(id) << id.error().text();
      ASSERT_TRUE(id->has_value());
      EXPECT_EQ((*id)->AgentID(), expected->AgentID());
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text().rfind(c.errorText, 0), 0u) << id.error().text();
      // A failed load leaves the file unchanged, so the stored key is not overwritten when it
      // cannot be read.
      EXPECT_EQ(ReadFile(AppDir() / "agent.key"), c.content) << "a bad key file is left in place";
    }
  }
}

}  // namespace
}  // namespace relay::testing
