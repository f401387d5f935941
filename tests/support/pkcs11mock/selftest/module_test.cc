// The test module itself under test: the token client's tests trust what it
// reports, so its PIN counter, signatures, scripted answers and shared state
// must be right.
#include <functional>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "mock_config.h"

namespace pkcs11mock::selftest {
namespace {

// A key pair and certificate made once and reused by every test that adds the card key.
struct TestKey {
  // The private key in PEM form; PublicOf and the module's AddKey both read it.
  std::string pem;
  // A DER certificate made from that same key, so the certificate and the key on the card belong
  // together.
  std::string cert_der;
};

// One key for the whole program: generating RSA keys is the slow part.
const TestKey& SharedKey() {
  // The function-local static runs this lambda only on the first call; later calls return the same
  // key, so only one RSA key is generated in the whole test program.
  static const TestKey key = [] {
    TestKey k;
    k.pem = GenerateKeyPEM(1024).value();
    k.cert_der = SelfSignedCertificateDER(k.pem, "Ion Popescu").value();
    return k;
  }();
  return key;
}

std::shared_ptr<EVP_PKEY> PublicOf(const std::string& pem) {
  // The buffer only views pem's bytes, so pem must stay alive until the read below is done.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The key read from the PEM also carries its public half, which is all RecoverBlock uses;
  // EVP_PKEY_free runs when the last copy of the pointer goes away.
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The encoded block inside an RSA signature, recovered with the public key
// alone, so the check does not depend on how the module signed.
std::string RecoverBlock(EVP_PKEY* key, const std::string& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The buffer is sized to the modulus in bytes, 128 for the 1024-bit shared key, which is the
  // largest block a recovery can return.
  std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  size_t len = out.size();
  // No padding is set, so recovery returns the raw block as signed rather than checking or
  // removing PKCS#1 padding, and the tests compare the whole block byte for byte.
  bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
            EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                    reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  // A failed recovery gives an empty string, which never equals any expected block, so the
  // comparison in the test fails.
  if (!ok) return "";
  out.resize(len);
  // If the recovered block is shorter than the modulus, zero bytes are added at the front until it
  // is exactly modulus size; a raw signature of 01 02 with k = 128 is compared as 126 zero bytes
  // followed by 01 02.
  out.insert(0, static_cast<size_t>(EVP_PKEY_get_size(key)) - len, '\0');
  return out;
}

// Turns a hex text into bytes, two characters per byte, each pair read as base 16.
std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  // EVP_MAX_MD_SIZE is large enough for every digest used here, up to 64 bytes for SHA-512.
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// EMSA-PKCS1-v1_5 of T for a k-byte modulus.
std::string PKCS1Block(const std::string& t, size_t k) {
  // The block is 00 01, then k - |T| - 3 bytes of FF, then 00, then T, so it needs |T| + 3 <= k;
  // for SHA-256 with k = 128, T is 19 + 32 = 51 bytes and the FF run is 128 - 51 - 3 = 74 bytes.
  return std::string("\x00\x01", 2) + std::string(k - t.size() - 3, '\xff') + std::string(1, '\0') + t;
}

// Each prefix goes in front of the digest from the matching hash to form the T that PKCS1Block
// pads.
const std::string kSha1Prefix = Hex("3021300906052b0e03021a05000414");
const std::string kSha256Prefix = Hex("3031300d060960864801650304020105000420");
const std::string kSha384Prefix = Hex("3041300d060960864801650304020205000430");
const std::string kSha512Prefix = Hex("3051300d060960864801650304020305000440");

class MockModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the copy's configuration variable and both log variables, so values left in the
    // process environment by an earlier test do not reach this one.
    unsetenv(ConfigEnvFor(kModuleCopyPath).c_str());
    unsetenv("CHIPKEY_MOCK_PIN_LOG");
    unsetenv("CHIPKEY_MOCK_CALL_LOG");
  }

  // A token "card" in slot 0 with the shared key and its certificate (ID 01).
  MockToken& AddCard(MockConfig& cfg) {
    // Slot 0 comes from this being the first token added; the tests that call it open sessions on
    // slot 0 and log in with 1234.
    auto& tok = cfg.AddToken("card").Label("Semnatura").Serial("1001").Pin("1234");
    tok.AddCertificate(SharedKey().cert_der, "\x01", "Semnatura");
    tok.AddKey(SharedKey().pem, "\x01", "Semnatura");
    return tok;
  }

  // Returns the one private key visible in session s, which is only visible after a login.
  CK_OBJECT_HANDLE KeyHandle(LoadedModule& m, CK_SESSION_HANDLE s) {
    auto keys = m.Find(s, CKO_PRIVATE_KEY);
    EXPECT_EQ(keys.size(), 1u);
    // Returning 0 when none is found keeps a failed search from indexing an empty vector; the
    // EXPECT above has already reported it.
    return keys.empty() ? 0 : keys[0];
  }

  // A fresh temporary directory per test, which holds the configuration, state and logs.
  TempDir dir_;
};

TEST_F(MockModuleTest, ReportsSlotAndTokenTextsAsConfigured) {
  MockConfig cfg(dir_.path());
  // Tokens take slots in the order they are added, so blank is slot 0, nul 1, mixed 2 and empty 3.
  cfg.AddToken("blank").Label("Card").Serial("S1").Model("M1").Manufacturer("Vendor").PinLength(6, 12);
  cfg.AddToken("nul").Label("Card").Serial("S2").PadWithNul();
  cfg.AddToken("mixed").Label(std::string("Card\0\0  ", 8)).Serial("S3");
  // A slot with a description but no token in it.
  cfg.AddToken("empty").SlotDescription("Reader without card").Present(false);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_TRUE(m.loaded());
  ASSERT_EQ(m.Initialize(), CKR_OK);

  // With true only slots holding a token are listed, so the empty slot 3 is missing here and
  // present in the next line.
  EXPECT_EQ(m.Slots(true), (std::vector<CK_SLOT_ID>{0, 1, 2}));
  EXPECT_EQ(m.Slots(false), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));

  struct Case {
    CK_SLOT_ID slot;
    // Fixed-width text fields are compared in full, padding included.
    std::string label;  // all 32 bytes
    std::string serial;  // all 16 bytes
  };
  const Case cases[] = {
      {0, "Card" + std::string(28, ' '), "S1" + std::string(14, ' ')},
      {1, "Card" + std::string(28, '\0'), "S2" + std::string(14, '\0')},
      {2, std::string("Card\0\0  ", 8) + std::string(24, ' '), "S3" + std::string(14, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    CK_TOKEN_INFO info = m.TokenInfo(c.slot);
    EXPECT_EQ(Field(info.label, 32), c.label);
    EXPECT_EQ(Field(info.serialNumber, 16), c.serial);
  }
  CK_TOKEN_INFO first = m.TokenInfo(0);
  EXPECT_EQ(Field(first.model, 16), "M1" + std::string(14, ' '));
  EXPECT_EQ(Field(first.manufacturerID, 32), "Vendor" + std::string(26, ' '));
  EXPECT_EQ(first.ulMinPinLen, 6u);
  EXPECT_EQ(first.ulMaxPinLen, 12u);
  // A fresh token shows none of the PIN warning flags.
  EXPECT_EQ(first.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);

  CK_SLOT_INFO slot{};
  ASSERT_EQ(m->C_GetSlotInfo(3, &slot), CKR_OK);
  EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
  // 19 is the length of the description, so only the configured text is compared, not the padding
  // after it.
  EXPECT_EQ(Field(slot.slotDescription, 19), "Reader without card");
  CK_TOKEN_INFO absent{};
  // A known slot without a token and an unknown slot id give different errors.
  EXPECT_EQ(m->C_GetTokenInfo(3, &absent), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(m->C_GetTokenInfo(42, &absent), CKR_SLOT_ID_INVALID);
}

TEST_F(MockModuleTest, PinCounterRunsDownLocksAndResetsOnTheRightPin) {
  MockConfig cfg(dir_.path());
  // Three tries, so the trace is: wrong leaves 2 (COUNT_LOW), right restores 3 (no flags), wrong
  // leaves 2, too short keeps 2, wrong leaves 1 (COUNT_LOW and FINAL_TRY), wrong leaves 0 (only
  // LOCKED).
  AddCard(cfg).PinTries(3);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);

  constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
  struct Step {
    std::string pin;
    CK_RV rv;
    CK_FLAGS flags_after;
  };
  const Step steps[] = {
      {"9999", CKR_PIN_INCORRECT, kLow},
      {"1234", CKR_OK, 0},  // the right PIN restores every try
      {"9999", CKR_PIN_INCORRECT, kLow},
      {"12", CKR_PIN_LEN_RANGE, kLow},  // too short: refused without costing a try
      {"9998", CKR_PIN_INCORRECT, kLow | kFinal},
      {"9997", CKR_PIN_INCORRECT, kLocked},
      {"1234", CKR_PIN_LOCKED, kLocked},  // locked: even the right PIN is refused
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pin);
    // Each step uses its own session and closes it, so the login from the right-PIN step is not
    // still open when the next step logs in.
    CK_SESSION_HANDLE s = m.Open(0);
    EXPECT_EQ(m.Login(s, step.pin), step.rv);
    EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(m.TokenInfo(0).flags & (kLow | kFinal | kLocked), step.flags_after);
  }

  // Every attempt is logged, including the too-short PIN and the one refused for the lock, so
  // there is one entry per step, in the same order.
  auto pins = ReadPinLog(cfg.pin_log());
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), std::size(steps));
  for (size_t i = 0; i < pins->size(); ++i) {
    EXPECT_EQ((*pins)[i].function, "C_Login");
    EXPECT_EQ((*pins)[i].pin, steps[i].pin);
    EXPECT_EQ((*pins)[i].user_type, CKU_USER);
    EXPECT_EQ((*pins)[i].module, "libchipkey_pkcs11mock.so");
  }
}

TEST_F(MockModuleTest, LoginStateAndSecondLogin) {
  MockConfig cfg(dir_.path());
  AddCard(cfg);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.Open(0);
  // Private objects are only found in a session after a login.
  EXPECT_TRUE(m.Find(s, CKO_PRIVATE_KEY).empty()) << "private objects are hidden before login";
  ASSERT_EQ(m.Login(s, "1234"), CKR_OK);
  EXPECT_EQ(m.Login(s, "1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(m.Find(s, CKO_PRIVATE_KEY).size(), 1u);
  EXPECT_EQ(m->C_Logout(s), CKR_OK);
  EXPECT_EQ(m->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  // Only the normal user is accepted; a security officer login is refused.
  EXPECT_EQ(m.Login(s, "1234", CKU_SO), CKR_USER_TYPE_INVALID);

  CK_SESSION_HANDLE rw = 0;
  // Flags 0 lack CKF_SERIAL_SESSION, which PKCS#11 requires, so the call is refused.
  EXPECT_EQ(m->C_OpenSession(0, 0, nullptr, nullptr, &rw), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
  // A closed handle is not reused, so closing it twice reports it as invalid.
  EXPECT_EQ(m->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(MockModuleTest, TwoCopiesSeeOneTokenThroughTheStateFile) {
  MockConfig cfg(dir_.path());
  // No AddCard here: this token holds only a key generated by the module under ID 07.
  auto& tok = cfg.AddToken("card").Pin("1234").PinTries(3);
  tok.AddGeneratedKey(1024, "\x07", "generated");
  ASSERT_TRUE(cfg.Install());
  // The same module under a second file name; both copies share the token through the state file
  // named in the test.
  LoadedModule a(kModulePath), b(kModuleCopyPath);
  ASSERT_TRUE(a.loaded() && b.loaded());
  ASSERT_EQ(a.Initialize(), CKR_OK);
  ASSERT_EQ(b.Initialize(), CKR_OK);

  CK_SESSION_HANDLE sa = a.Open(0);
  EXPECT_EQ(a.Login(sa, "0000"), CKR_PIN_INCORRECT);
  // The copy that did not see the wrong PIN still shows COUNT_LOW on its next C_GetTokenInfo.
  EXPECT_NE(b.TokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW, 0u) << "a wrong PIN through one copy shows in the other";

  CK_SESSION_HANDLE sb = b.Open(0);
  ASSERT_EQ(a.Login(sa, "1234"), CKR_OK);
  ASSERT_EQ(b.Login(sb, "1234"), CKR_OK);
  std::string id = "\x07";
  auto ka = a.Find(sa, CKO_PRIVATE_KEY, &id), kb = b.Find(sb, CKO_PRIVATE_KEY, &id);
  ASSERT_EQ(ka.size(), 1u);
  ASSERT_EQ(kb.size(), 1u);
  std::string modulus = a.Attribute(sa, ka[0], CKA_MODULUS);
  // A 1024-bit key has a 128-byte modulus.
  EXPECT_EQ(modulus.size(), 128u);
  EXPECT_EQ(b.Attribute(sb, kb[0], CKA_MODULUS), modulus) << "a generated key is the same key in both copies";

  auto pins = ReadPinLog(cfg.pin_log());
  ASSERT_TRUE(pins);
  // One wrong and one right login through a, then one through b; the last entry carries the copy's
  // file name.
  ASSERT_EQ(pins->size(), 3u);
  EXPECT_EQ((*pins)[2].module, "libchipkey_pkcs11mock_b.so");
}

TEST_F(MockModuleTest, RuleForOneCopyLeavesTheOtherAlone) {
  MockConfig cfg(dir_.path());
  AddCard(cfg);
  // Module limits the rule to the copy, so the first file is not affected.
  cfg.AddRule(MockRule("C_GetTokenInfo").Module("libchipkey_pkcs11mock_b.so").Rv(CKR_DEVICE_ERROR));
  ASSERT_TRUE(cfg.Install());
  LoadedModule a(kModulePath), b(kModuleCopyPath);
  ASSERT_EQ(a.Initialize(), CKR_OK);
  ASSERT_EQ(b.Initialize(), CKR_OK);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(a->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(b->C_GetTokenInfo(0, &info), CKR_DEVICE_ERROR);
}

TEST_F(MockModuleTest, SignaturesCarryTheBlockOfEachMechanism) {
  MockConfig cfg(dir_.path());
  AddCard(cfg);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.Open(0);
  ASSERT_EQ(m.Login(s, "1234"), CKR_OK);
  CK_OBJECT_HANDLE key = KeyHandle(m, s);
  auto pub = PublicOf(SharedKey().pem);
  // Modulus length in bytes of the 1024-bit shared key, which is also the length of every
  // signature.
  const size_t k = 128;
  // Fourteen bytes, split 5 and 9 in the multi-part check below.
  const std::string data = "date de semnat";
  // The PKCS#1 T for SHA-256 of data, reused by the raw, PKCS#1 and SHA-256 cases, which must all
  // give the same block.
  const std::string t256 = kSha256Prefix + Digest(EVP_sha256(), data);

  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    std::string input;
    std::string block;
  };
  // Raw RSA signs its input as the block; CKM_RSA_PKCS adds the padding to a given T; the combined
  // mechanisms hash data first, add the prefix, then pad.
  const Case cases[] = {
      {"raw RSA on a padded block", CKM_RSA_X_509, PKCS1Block(t256, k), PKCS1Block(t256, k)},
      {"raw RSA left-pads a short block", CKM_RSA_X_509, std::string("\x01\x02", 2), std::string(k - 2, '\0') + "\x01\x02"},
      {"PKCS#1 over a DigestInfo", CKM_RSA_PKCS, t256, PKCS1Block(t256, k)},
      {"SHA-1 combined", CKM_SHA1_RSA_PKCS, data, PKCS1Block(kSha1Prefix + Digest(EVP_sha1(), data), k)},
      {"SHA-256 combined", CKM_SHA256_RSA_PKCS, data, PKCS1Block(t256, k)},
      {"SHA-384 combined", CKM_SHA384_RSA_PKCS, data, PKCS1Block(kSha384Prefix + Digest(EVP_sha384(), data), k)},
      {"SHA-512 combined", CKM_SHA512_RSA_PKCS, data, PKCS1Block(kSha512Prefix + Digest(EVP_sha512(), data), k)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig;
    ASSERT_EQ(m.Sign(s, key, c.mech, c.input, &sig), CKR_OK);
    EXPECT_EQ(sig.size(), k);
    // The recovered block shows what the module signed, whatever signing code it used.
    EXPECT_EQ(RecoverBlock(pub.get(), sig), c.block);
  }

  // Multi-part signing gives the same signature as one call.
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(m->C_SignInit(s, &mech, key), CKR_OK);
  ASSERT_EQ(m->C_SignUpdate(s, reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())), 5), CKR_OK);
  ASSERT_EQ(m->C_SignUpdate(s, reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())) + 5, data.size() - 5),
            CKR_OK);
  CK_ULONG len = 0;
  // With a null output buffer C_SignFinal only reports the length, in PKCS#1 terms the query call,
  // and the operation stays open for the real call below.
  ASSERT_EQ(m->C_SignFinal(s, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, k);
  std::string sig(len, '\0');
  ASSERT_EQ(m->C_SignFinal(s, reinterpret_cast<CK_BYTE*>(sig.data()), &len), CKR_OK);
  // The two updates together must yield the same block as SHA-256 signing of data in one C_Sign.
  EXPECT_EQ(RecoverBlock(pub.get(), sig), PKCS1Block(t256, k));
}

TEST_F(MockModuleTest, SigningRefusals) {
  MockConfig cfg(dir_.path());
  // Only the two listed mechanisms are offered, which is what makes raw RSA invalid in the first
  // case.
  auto& tok = AddCard(cfg).Mechanisms({"CKM_RSA_PKCS", "CKM_SHA256_RSA_PKCS"});
  // A second key under ID 02 with the same key material but CKA_SIGN turned off.
  tok.AddKey(SharedKey().pem, "\x02", "no sign").CanSign(false);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.Open(0);
  auto keys_before_login = m.Find(s, CKO_PRIVATE_KEY);
  EXPECT_TRUE(keys_before_login.empty());
  ASSERT_EQ(m.Login(s, "1234"), CKR_OK);
  std::string one = "\x01", two = "\x02";
  // at(0) throws on an empty result, so a failed search stops the test instead of reading past the
  // end.
  CK_OBJECT_HANDLE key = m.Find(s, CKO_PRIVATE_KEY, &one).at(0);
  CK_OBJECT_HANDLE nosign = m.Find(s, CKO_PRIVATE_KEY, &two).at(0);
  CK_OBJECT_HANDLE cert = m.Find(s, CKO_CERTIFICATE, &one).at(0);

  struct Case {
    const char* name;
    CK_OBJECT_HANDLE key;
    CK_MECHANISM_TYPE mech;
    std::string input;
    CK_RV rv;
  };
  const Case cases[] = {
      {"mechanism not in the token's list", key, CKM_RSA_X_509, std::string(128, '\0'), CKR_MECHANISM_INVALID},
      {"PKCS#1 input longer than k-11", key, CKM_RSA_PKCS, std::string(118, 'x'), CKR_DATA_LEN_RANGE},
      {"key without CKA_SIGN", nosign, CKM_SHA256_RSA_PKCS, "x", CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a certificate is no key", cert, CKM_SHA256_RSA_PKCS, "x", CKR_KEY_TYPE_INCONSISTENT},
      {"unknown handle", 999999, CKM_SHA256_RSA_PKCS, "x", CKR_KEY_HANDLE_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig;
    EXPECT_EQ(m.Sign(s, c.key, c.mech, c.input, &sig), c.rv);
  }
  // A refused C_Sign ended its operation: the next signature starts clean.
  std::string sig;
  // If any refusal above had left its operation open, this sign would fail.
  EXPECT_EQ(m.Sign(s, key, CKM_RSA_PKCS, "short", &sig), CKR_OK);
  EXPECT_EQ(m->C_Logout(s), CKR_OK);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  // After C_Logout the key can no longer start a signature.
  EXPECT_EQ(m->C_SignInit(s, &mech, key), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(MockModuleTest, AlwaysAuthenticateKeyWantsTheContextPinBeforeEachSignature) {
  MockConfig cfg(dir_.path());
  auto& tok = cfg.AddToken("card").Pin("1234");
  tok.AddKey(SharedKey().pem, "\x01", "qualified").AlwaysAuthenticate(true);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.Open(0);
  ASSERT_EQ(m.Login(s, "1234"), CKR_OK);
  CK_OBJECT_HANDLE key = KeyHandle(m, s);
  // The attribute is a single byte holding true.
  EXPECT_EQ(m.Attribute(s, key, CKA_ALWAYS_AUTHENTICATE), std::string(1, '\1'));

  const std::string pin = "1234", wrong = "4321";
  std::string sig;
  // Without a context PIN the signature is refused even though the session is logged in.
  EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "a", &sig), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "a", &sig, &pin), CKR_OK);
  EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "b", &sig), CKR_USER_NOT_LOGGED_IN)
      << "one context login covers one signature";
  // A wrong context PIN is checked like a login: it fails and lowers the try count.
  EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "c", &sig, &wrong), CKR_PIN_INCORRECT);
  EXPECT_NE(m.TokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW, 0u) << "a wrong context PIN costs a try";
  CK_ULONG len = 0;
  // The operation opened by the last Sign is still pending, so C_Sign runs, refuses for lack of a
  // context login, and ends it.
  EXPECT_EQ(m->C_Sign(s, reinterpret_cast<CK_BYTE*>(const_cast<char*>("c")), 1, nullptr, &len),
            CKR_USER_NOT_LOGGED_IN)
      << "still no context login: the operation ends";
  // The previous call ended the operation, so there is nothing left for a context login to belong
  // to.
  EXPECT_EQ(m.Login(s, pin, CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED)
      << "a context login needs a pending operation";

  auto pins = ReadPinLog(cfg.pin_log());
  ASSERT_TRUE(pins);
  std::vector<std::pair<unsigned long, std::string>> got;
  // Missing user types or PINs turn into values the expected list does not contain, so a missing
  // field fails the comparison.
  for (const auto& p : *pins) got.emplace_back(p.user_type.value_or(99), p.pin.value_or("(null)"));
  // Only the user login and the three context logins appear; the Sign calls without a PIN record
  // nothing.
  EXPECT_EQ(got, (std::vector<std::pair<unsigned long, std::string>>{
                     {CKU_USER, "1234"},
                     {CKU_CONTEXT_SPECIFIC, "1234"},
                     {CKU_CONTEXT_SPECIFIC, "4321"},
                     {CKU_CONTEXT_SPECIFIC, "1234"},
                 }));
}

TEST_F(MockModuleTest, FindsObjectsByClassAndIdWithinTheMaximumCount) {
  MockConfig cfg(dir_.path());
  auto& tok = AddCard(cfg);
  // Beside the card's certificate 01: one with an empty value, one whose value is not DER, and a
  // key 04 without CKA_MODULUS.
  tok.AddCertificate("", "\x02", "empty value");
  tok.AddCertificate("not DER at all", "\x03", "garbage");
  tok.AddKey(SharedKey().pem, "\x04", "key without certificate").RemoveAttribute("CKA_MODULUS");
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.Open(0);
  ASSERT_EQ(m.Login(s, "1234"), CKR_OK);

  // Certificates 01, 02 and 03, and private keys 01 and 04.
  EXPECT_EQ(m.Find(s, CKO_CERTIFICATE).size(), 3u);
  EXPECT_EQ(m.Find(s, CKO_PRIVATE_KEY).size(), 2u);
  // The last argument caps how many handles a search returns.
  EXPECT_EQ(m.Find(s, CKO_CERTIFICATE, nullptr, 2).size(), 2u);
  std::string id2 = "\x02", id3 = "\x03", id4 = "\x04", none = "\x09";
  // ID 04 only exists as a key, so a certificate search finds nothing.
  EXPECT_TRUE(m.Find(s, CKO_CERTIFICATE, &id4).empty());
  EXPECT_TRUE(m.Find(s, CKO_PRIVATE_KEY, &none).empty());

  CK_RV rv = 0;
  CK_OBJECT_HANDLE empty = m.Find(s, CKO_CERTIFICATE, &id2).at(0);
  // An empty value is read as a zero-length value with CKR_OK, not as an error.
  EXPECT_EQ(m.Attribute(s, empty, CKA_VALUE, &rv), "");
  EXPECT_EQ(rv, CKR_OK);
  CK_OBJECT_HANDLE garbage = m.Find(s, CKO_CERTIFICATE, &id3).at(0);
  // The value is returned as configured, without being parsed as DER.
  EXPECT_EQ(m.Attribute(s, garbage, CKA_VALUE), "not DER at all");
  EXPECT_EQ(m.Attribute(s, garbage, CKA_LABEL), "garbage");
  CK_OBJECT_HANDLE bare = m.Find(s, CKO_PRIVATE_KEY, &id4).at(0);
  m.Attribute(s, bare, CKA_MODULUS, &rv);
  // The removed attribute is reported as not existing on the object.
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);

  // A search hands out its results across calls, at most max at a time.
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  ASSERT_EQ(m->C_FindObjectsInit(s, &tmpl, 1), CKR_OK);
  // A second search cannot start while the first is still open.
  EXPECT_EQ(m->C_FindObjectsInit(s, &tmpl, 1), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE out[2];
  CK_ULONG n = 0;
  std::vector<CK_ULONG> counts;
  // With three certificates and room for 2 per call, the results come as 2, 1 and then 0, which
  // ends the loop.
  do {
    ASSERT_EQ(m->C_FindObjects(s, out, 2, &n), CKR_OK);
    counts.push_back(n);
  } while (n > 0);
  EXPECT_EQ(counts, (std::vector<CK_ULONG>{2, 1, 0}));
  EXPECT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
  // After C_FindObjectsFinal the search is gone.
  EXPECT_EQ(m->C_FindObjects(s, out, 2, &n), CKR_OPERATION_NOT_INITIALIZED);

  // Too small a buffer is reported, not overrun.
  CK_BYTE small[4];
  CK_ATTRIBUTE label{CKA_LABEL, small, sizeof small};
  // The label "garbage" is 7 bytes, which does not fit the 4-byte buffer.
  EXPECT_EQ(m->C_GetAttributeValue(s, garbage, &label, 1), CKR_BUFFER_TOO_SMALL);
  // The length field is set to CK_UNAVAILABLE_INFORMATION rather than the needed size.
  EXPECT_EQ(label.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// One scripted answer per case: the rule, then the calls a client makes and
// what each returns.
TEST_F(MockModuleTest, RulesScriptReturnCodesPerFunctionAndCallCount) {
  using Drive = std::function<std::vector<CK_RV>(LoadedModule&)>;
  // Builds a Drive that logs in and signs three times with the given mechanism, returning the
  // three return codes in order.
  auto sign_three_times = [this](CK_MECHANISM_TYPE mech) -> Drive {
    return [this, mech](LoadedModule& m) {
      CK_SESSION_HANDLE s = m.Open(0);
      EXPECT_EQ(m.Login(s, "1234"), CKR_OK);
      CK_OBJECT_HANDLE key = KeyHandle(m, s);
      std::vector<CK_RV> out;
      std::string sig;
      // Raw RSA takes a block as long as the 128-byte modulus; the other mechanisms take any short
      // input.
      const std::string input = mech == CKM_RSA_X_509 ? std::string(128, '\0') : "x";
      for (int i = 0; i < 3; ++i) out.push_back(m.Sign(s, key, mech, input, &sig));
      return out;
    };
  };
  struct Case {
    const char* name;
    MockRule rule;
    Drive drive;
    std::vector<CK_RV> want;
  };
  // The numeric codes are whatever the rule scripts; each case checks that the matching call
  // returns them.
  const Case cases[] = {
      {"raw RSA unsupported, PKCS#1 fine", MockRule("C_SignInit").Mechanism("CKM_RSA_X_509").Rv(0x70),
       [this](LoadedModule& m) {
         CK_SESSION_HANDLE s = m.Open(0);
         EXPECT_EQ(m.Login(s, "1234"), CKR_OK);
         CK_OBJECT_HANDLE key = KeyHandle(m, s);
         std::string sig;
         return std::vector<CK_RV>{m.Sign(s, key, CKM_RSA_X_509, std::string(128, '\0'), &sig),
                                   m.Sign(s, key, CKM_RSA_PKCS, "x", &sig)};
       },
       {0x70, CKR_OK}},
      {"C_Sign fails every time", MockRule("C_Sign").Rv(0x6), sign_three_times(CKM_RSA_PKCS), {0x6, 0x6, 0x6}},
      {"a stale session once, on the second signature", MockRule("C_Sign").Call(2).Rv(0xB3),
       sign_three_times(CKM_SHA256_RSA_PKCS), {CKR_OK, 0xB3, CKR_OK}},
      {"from the second call on, once", MockRule("C_Sign").FromCall(2).Times(1).Rv(0x82),
       sign_three_times(CKM_SHA256_RSA_PKCS), {CKR_OK, 0x82, CKR_OK}},
      {"busy token at C_OpenSession", MockRule("C_OpenSession").Rv(0xB1),
       [](LoadedModule& m) {
         CK_SESSION_HANDLE h = 0;
         return std::vector<CK_RV>{m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h)};
       },
       {0xB1}},
      {"already logged in, and really logged in", MockRule("C_Login").UserType(CKU_USER).Rv(0x100).Perform(),
       [this](LoadedModule& m) {
         CK_SESSION_HANDLE s = m.Open(0);
         CK_RV rv = m.Login(s, "1234");
         return std::vector<CK_RV>{rv, m.Find(s, CKO_PRIVATE_KEY).size() == 1 ? CKR_OK : CKR_GENERAL_ERROR};
       },
       {0x100, CKR_OK}},
      {"C_GetTokenInfo fails", MockRule("C_GetTokenInfo").Rv(0x30),
       [](LoadedModule& m) {
         CK_TOKEN_INFO info{};
         return std::vector<CK_RV>{m->C_GetTokenInfo(0, &info)};
       },
       {0x30}},
      {"C_GetSlotList fails", MockRule("C_GetSlotList").Rv(0x5),
       [](LoadedModule& m) {
         CK_ULONG n = 0;
         return std::vector<CK_RV>{m->C_GetSlotList(CK_TRUE, nullptr, &n)};
       },
       {0x5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory and configuration, so one case's rules and call counts do
    // not reach the next.
    TempDir dir;
    MockConfig cfg(dir.path());
    AddCard(cfg);
    cfg.AddRule(c.rule);
    ASSERT_TRUE(cfg.Install());
    LoadedModule m(kModulePath);
    ASSERT_EQ(m.Initialize(), CKR_OK);
    EXPECT_EQ(c.drive(m), c.want);
  }
}

TEST_F(MockModuleTest, InitializeCanBeScriptedToFailAndThenNothingElseAnswers) {
  MockConfig cfg(dir_.path());
  AddCard(cfg);
  cfg.AddRule(MockRule("C_Initialize").Rv(CKR_DEVICE_ERROR));
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  // The scripted failure leaves the module not initialised.
  EXPECT_EQ(m.Initialize(), CKR_DEVICE_ERROR);
  CK_ULONG n = 0;
  // Every other call is then refused as not initialised.
  EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  // A PIN offered to a module that is not initialised is still recorded.
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  // Session handle 1 was never opened; the refusal for not being initialised comes first, and the
  // PIN is still logged.
  EXPECT_EQ(m->C_Login(1, CKU_USER, pin, 4), CKR_CRYPTOKI_NOT_INITIALIZED);
  auto pins = ReadPinLog(cfg.pin_log());
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->size(), 1u);
}

TEST_F(MockModuleTest, TokenSwapAndReturn) {
  MockConfig cfg(dir_.path());
  // The token has two serials and two labels; which one is shown is chosen by index through the
  // control file.
  AddCard(cfg).Serials({"1001", "2002"}).Labels({"Semnatura", "Alt token"});
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  // Four bytes is the length of each serial and nine of each label, so the padding is not
  // compared.
  auto serial = [&] { return Field(m.TokenInfo(0).serialNumber, 4); };
  auto label = [&] { return Field(m.TokenInfo(0).label, 9); };

  MockControl control(cfg.control_file());
  EXPECT_EQ(serial(), "1001");
  CK_SESSION_HANDLE s = m.Open(0);
  // Switching to index 1 acts as taking out the first card and putting in the second.
  ASSERT_TRUE(control.SetSerialIndex("card", 1));
  EXPECT_EQ(serial(), "2002");
  EXPECT_EQ(label(), "Alt token");
  CK_SESSION_INFO info{};
  // A session opened on the first card does not survive the swap.
  EXPECT_EQ(m->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID) << "the swap pulled the first card";
  // Index 0 brings back the first card's serial and label.
  ASSERT_TRUE(control.SetSerialIndex("card", 0));
  EXPECT_EQ(serial(), "1001");
  EXPECT_EQ(label(), "Semnatura");
}

TEST_F(MockModuleTest, TokenSwapByCallCount) {
  MockConfig cfg(dir_.path());
  AddCard(cfg).Serials({"1001", "2002"});
  // Rules without a return code only switch the serial when their call comes, and the switch
  // already shows in that call's answer.
  cfg.AddRule(MockRule("C_GetTokenInfo").Call(2).SerialIndex(1));
  cfg.AddRule(MockRule("C_GetTokenInfo").Call(4).SerialIndex(0));
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(Field(m.TokenInfo(0).serialNumber, 4));
  // Calls 1 to 5: index 0, then 1 from call 2, then 0 again from call 4, so 1001, 2002, 2002,
  // 1001, 1001.
  EXPECT_EQ(seen, (std::vector<std::string>{"1001", "2002", "2002", "1001", "1001"}));
}

TEST_F(MockModuleTest, SessionsGoStaleWhenInvalidatedOrWhenTheTokenIsPulled) {
  MockConfig cfg(dir_.path());
  AddCard(cfg);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  MockControl control(cfg.control_file());
  std::string sig;

  struct Case {
    const char* name;
    std::function<common::Status()> change;
    CK_RV stale;
  };
  const Case cases[] = {
      {"invalidated", [&] { return control.InvalidateSessions("card"); }, CKR_SESSION_HANDLE_INVALID},
      {"invalidated, closed", [&] { return control.InvalidateSessions("card", CKR_SESSION_CLOSED); },
       CKR_SESSION_CLOSED},
      {"pulled", [&] { return control.SetPresent("card", false); }, CKR_DEVICE_REMOVED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_SESSION_HANDLE s = m.Open(0);
    ASSERT_EQ(m.Login(s, "1234"), CKR_OK);
    CK_OBJECT_HANDLE key = KeyHandle(m, s);
    ASSERT_TRUE(c.change());
    // The stale session answers with that code both for signing and for closing.
    EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "x", &sig), c.stale);
    EXPECT_EQ(m->C_CloseSession(s), c.stale);
    // Puts the card back after each case, including the invalidation cases, where it was never
    // taken out.
    ASSERT_TRUE(control.SetPresent("card", true));
    // A new session works, and needs a login again.
    s = m.Open(0);
    // The key handle from the old session is still valid here, but the new session is not logged
    // in.
    EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "x", &sig), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(m.Login(s, "1234"), CKR_OK);
    EXPECT_EQ(m.Sign(s, key, CKM_SHA256_RSA_PKCS, "x", &sig), CKR_OK);
    EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
  }

  // With the card out, slot 0 drops from the list of slots with a token and no session can be
  // opened on it.
  ASSERT_TRUE(control.SetPresent("card", false));
  EXPECT_TRUE(m.Slots(true).empty());
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(MockModuleTest, SessionLimitAnswersSessionCount) {
  MockConfig cfg(dir_.path());
  // At most one open session on this token.
  AddCard(cfg).MaxSessions(1);
  ASSERT_TRUE(cfg.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.Open(0), h = 0;
  EXPECT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  // Closing the only session frees the place for a new one.
  EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
  EXPECT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
}

TEST_F(MockModuleTest, CallLogKeepsTheOrderAndAnswers) {
  MockConfig cfg(dir_.path());
  AddCard(cfg);
  // The scripted refusal of C_Login is what log entry 2 must show.
  cfg.AddRule(MockRule("C_Login").Rv(CKR_PIN_INCORRECT));
  ASSERT_TRUE(cfg.Install());
  {
    // The block ends before the logs are read, so the destructor's C_Finalize is in the call log.
    LoadedModule m(kModulePath);
    ASSERT_EQ(m.Initialize(), CKR_OK);
    CK_SESSION_HANDLE s = m.Open(0);
    EXPECT_EQ(m.Login(s, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
    CK_BYTE random[4];
    // The session is already closed, yet the answer is that the function is not supported.
    EXPECT_EQ(m->C_GenerateRandom(s, random, sizeof random), CKR_FUNCTION_NOT_SUPPORTED);
  }
  auto calls = ReadCallLog(cfg.call_log());
  ASSERT_TRUE(calls);
  // Every call is logged in order, including the destructor's C_Finalize.
  EXPECT_EQ(FunctionNames(*calls), (std::vector<std::string>{"C_Initialize", "C_OpenSession", "C_Login",
                                                             "C_CloseSession", "C_GenerateRandom", "C_Finalize"}));
  EXPECT_EQ((*calls)[2].rv, CKR_PIN_INCORRECT);
  EXPECT_EQ((*calls)[2].user_type, CKU_USER);
  EXPECT_EQ((*calls)[2].slot, 0u);
  EXPECT_EQ((*calls)[4].rv, CKR_FUNCTION_NOT_SUPPORTED);
  // Entry 0 carries the flags passed to C_Initialize and entry 1 those passed to C_OpenSession.
  EXPECT_EQ((*calls)[0].flags, CKF_OS_LOCKING_OK);
  EXPECT_EQ((*calls)[1].flags, CKF_SERIAL_SESSION);
  // The scripted refusal still reached the module with the PIN.
  auto pins = ReadPinLog(cfg.pin_log());
  ASSERT_TRUE(pins);
  // Only the one C_Login PIN is in the log.
  EXPECT_EQ(pins->size(), 1u);
}

TEST_F(MockModuleTest, StateSurvivesReinitialisationButNotANewTokenDescription) {
  MockConfig cfg(dir_.path());
  AddCard(cfg).PinTries(3);
  ASSERT_TRUE(cfg.Install());
  {
    LoadedModule m(kModulePath);
    ASSERT_EQ(m.Initialize(), CKR_OK);
    CK_SESSION_HANDLE s = m.Open(0);
    EXPECT_EQ(m.Login(s, "0000"), CKR_PIN_INCORRECT);
    // Finalize and Initialize in one process keep the token's state.
    ASSERT_EQ(m.Finalize(), CKR_OK);
    ASSERT_EQ(m.Initialize(), CKR_OK);
    EXPECT_NE(m.TokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW, 0u) << "the card remembers across C_Initialize";
  }
  // A new configuration in the same directory with a different try count describes a new token, so
  // it starts with a full counter.
  MockConfig fresh(dir_.path());
  AddCard(fresh).PinTries(5);
  ASSERT_TRUE(fresh.Install());
  LoadedModule m(kModulePath);
  ASSERT_EQ(m.Initialize(), CKR_OK);
  EXPECT_EQ(m.TokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW, 0u);
}

// A plain TEST, not the fixture, so SetUp does not run and no temporary directory is made here.
TEST(MockFixtures, BadModulesFailAtTheirStep) {
  // The file is not a shared library, so loading it fails.
  EXPECT_EQ(dlopen(kNotALibraryPath, RTLD_NOW | RTLD_LOCAL), nullptr);

  // This library loads but does not export C_GetFunctionList.
  void* nofl = dlopen(kNoFunctionListPath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nofl, nullptr) << dlerror();
  EXPECT_EQ(dlsym(nofl, "C_GetFunctionList"), nullptr);
  dlclose(nofl);

  LoadedModule initfails(kInitFailsPath);
  ASSERT_TRUE(initfails.loaded());
  // This module's C_Initialize always returns CKR_DEVICE_ERROR, with no rules to set up.
  EXPECT_EQ(initfails.Initialize(), CKR_DEVICE_ERROR);

  LoadedModule holes(kFunctionListHolesPath);
  ASSERT_TRUE(holes.loaded());
  EXPECT_EQ(holes.Initialize(), CKR_OK);
  // The function list has null entries for some functions and real ones for others.
  EXPECT_EQ(holes->C_GetSlotList, nullptr);
  EXPECT_EQ(holes->C_Sign, nullptr);
  EXPECT_NE(holes->C_GetTokenInfo, nullptr);

  // The mock without any configuration refuses to initialise.
  unsetenv(kConfigEnv);
  LoadedModule unconfigured(kModulePath);
  ASSERT_TRUE(unconfigured.loaded());
  EXPECT_EQ(unconfigured.Initialize(), CKR_GENERAL_ERROR);
}

}  // namespace
}  // namespace pkcs11mock::selftest
