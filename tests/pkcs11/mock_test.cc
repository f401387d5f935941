// The token client against the scriptable test module: PIN flags and
// counters, scripted return codes, stale sessions, swapped tokens and
// modules that misbehave, which no real token can be told to produce.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mock_config.h"
#include "pkcs11/client.h"
#include "test_util.h"
#include "testpki/testpki.h"

namespace pkcs11 {
namespace {

using pkcs11mock::MockConfig;
using pkcs11mock::MockControl;
using pkcs11mock::MockRule;
using pkcs11mock::MockToken;

// The mock slot: every token below sits here unless a test says otherwise, and Load selects it.
constexpr CK_SLOT_ID kSlot = 7;
constexpr char kPIN[] = "1234";
// The module names that error details and PIN records use: kModuleA for the first mock module and
// kModuleB for the copy, as the tests below expect.
const std::string kModuleA = "libchipkey_pkcs11mock.so";
const std::string kModuleB = "libchipkey_pkcs11mock_b.so";

// Keys are slow to make: one hierarchy for the whole program.
const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

class Mock : public ::testing::Test {
 protected:
  // dir_ is declared before cfg_ and control_, so it is built first and its path is valid when
  // they use it; reordering the members would break this.
  Mock() : cfg_(dir_.path()), control_(cfg_.control_file()) {}

  // A token holding the leaf certificate and its key under one ID.
  MockToken& Card() {
    // Card only adds to cfg_; nothing reaches the module until Load or Ready calls Install.
    auto& t = cfg_.AddToken("card").SlotID(kSlot).Label("Semnatura").Serial("1001").Pin(kPIN);
    // The certificate and the key share one ID, which pairs them in the plain case.
    t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
    return t;
  }

  // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; callers
  // get nullptr when loading fails.
  std::unique_ptr<ChipkeyClient> Load(std::vector<std::string> paths = {pkcs11mock::kModulePath}) {
    EXPECT_TRUE(cfg_.Install().has_value());
    auto c = NewChipkeyClient(paths);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (!c) return nullptr;
    (*c)->SetSlot(kSlot);
    return std::move(*c);
  }

  // Logged in with the leaf selected.
  std::unique_ptr<ChipkeyClient> Ready(std::vector<std::string> paths = {pkcs11mock::kModulePath}) {
    auto c = Load(paths);
    // This is the single user login; tests that count PIN records count from this one.
    auto st = c->Authenticate(kPIN);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    auto certs = c->ListCertificates();
    EXPECT_TRUE(certs.has_value()) << (certs ? "" : certs.error().text());
    if (certs) {
      // The first listed certificate; with Card() that is the leaf, which has a key.
      EXPECT_TRUE(c->SelectCertificate(certs->front()).has_value());
    }
    return c;
  }

  // Both logs are written by the mock module; value() throws when a log cannot be read, which
  // fails the test.
  std::vector<pkcs11mock::PinRecord> Pins() { return pkcs11mock::ReadPinLog(cfg_.pin_log()).value(); }
  std::vector<pkcs11mock::CallRecord> Calls() { return pkcs11mock::ReadCallLog(cfg_.call_log()).value(); }
  size_t CountCalls(const std::string& fn, size_t from = 0) {
    auto calls = Calls();
    size_t n = 0;
    // Starting at index from lets a test note Calls().size() before an action and count only the
    // calls that action made.
    for (size_t i = from; i < calls.size(); i++) n += calls[i].function == fn;
    return n;
  }

  // Signs through the signer itself: after a failed recovery the client has
  // no session, but the signer keeps trying to recover.
  static common::Result<std::string> Sign(ChipkeyClient& c) {
    return c.Signer()->SignRawAttributes("x", common::Hash::SHA256);
  }

  testsupport::TempDir dir_;
  MockConfig cfg_;
  MockControl control_;
};

// ---- loading ----

TEST_F(Mock, BadModulesAreSkippedWithTheirLogLine) {
  // The configuration is installed once for all cases; the bad paths never get as far as reading
  // it.
  cfg_.AddToken("card").SlotID(kSlot);
  ASSERT_TRUE(cfg_.Install().has_value());
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {pkcs11mock::kNotALibraryPath, "[pkcs11] skipping library (failed to load): " + std::string(pkcs11mock::kNotALibraryPath)},
      {pkcs11mock::kNoFunctionListPath,
       "[pkcs11] skipping library (failed to load): " + std::string(pkcs11mock::kNoFunctionListPath)},
      {pkcs11mock::kInitFailsPath,
       "[pkcs11] skipping library (failed to initialize) " + std::string(pkcs11mock::kInitFailsPath) + ": pkcs11: 0x"},
      {"/nonexistent/libnothing.so", "[pkcs11] skipping library (failed to load): /nonexistent/libnothing.so"},
      {pkcs11mock::kFunctionListHolesPath, "[pkcs11] skipping library (failed to initialize) " +
                                               std::string(pkcs11mock::kFunctionListHolesPath) +
                                               ": function list lacks C_"},
  };
  for (const auto& c : cases) {
    common::log::Capture logs;
    auto client = NewChipkeyClient({c.path});
    ASSERT_FALSE(client.has_value()) << c.path;
    // A bad module alone fails the whole load with one error naming the path list, while the
    // specific reason goes only to the log.
    EXPECT_EQ(client.error().text(), "failed to load any PKCS#11 library from [" + c.path + "]");
    EXPECT_TRUE(logs.Contains(c.line)) << logs.Text();
  }

  std::vector<std::string> all;
  for (const auto& c : cases) all.push_back(c.path);
  // All the bad paths plus one good module: loading succeeds, and ModulePaths lists only the
  // module that loaded.
  all.push_back(pkcs11mock::kModulePath);
  common::log::Capture logs;
  auto client = NewChipkeyClient(all);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->ModulePaths(), std::vector<std::string>{pkcs11mock::kModulePath});
  EXPECT_TRUE(logs.Contains("[pkcs11] loaded library: " + std::string(pkcs11mock::kModulePath)));
}

// ---- slots ----

TEST_F(Mock, SlotsShowPINStateAndCleanedTextsPerModule) {
  // The label holds an embedded NUL followed by junk, then NUL padding, and the serial has
  // surrounding spaces; the client must cut the label at the NUL and trim the serial to 77.
  cfg_.AddToken("padded").SlotID(1).Label(std::string("Semnatura\0junk", 14)).PadWithNul().Serial("  77  ");
  cfg_.AddToken("locked").SlotID(2).Label("Blocat").PinTriesLeft(0);
  cfg_.AddToken("last").SlotID(3).Label("Ultima").PinTriesLeft(1);
  cfg_.AddToken("low").SlotID(4).Label("Scazut").PinTriesLeft(2);
  // A slot whose token is absent.
  cfg_.AddToken("empty").SlotID(5).Present(false);
  // Two modules that see the same token, so each slot appears once per module.
  auto c = Load({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
  auto slots = c->ListChipkeys();
  ASSERT_TRUE(slots.has_value()) << slots.error().text();

  std::map<std::pair<int, unsigned long>, SlotInfo> by;
  // Keyed by module index and slot, since slot IDs repeat across modules.
  for (const auto& s : *slots) by[{s.ModuleIndex, s.SlotID}] = s;
  for (int module : {0, 1}) {
    ASSERT_TRUE(by.count({module, 1})) << "both modules list the same token, module " << module;
    const SlotInfo& s = by[{module, 1}];
    EXPECT_EQ(s.TokenLabel, "Semnatura");
    EXPECT_EQ(s.TokenSerialNumber, "77");
  }
  struct Case {
    unsigned long slot;
    const char* flags;  // the PIN keys present in the JSON
  } cases[] = {{1, ""}, {2, "pin_locked"}, {3, "pin_final_try pin_count_low"}, {4, "pin_count_low"}};
  for (const auto& cs : cases) {
    auto j = ToJSON(by[{0, cs.slot}]);
    std::string got;
    for (const char* k : {"pin_locked", "pin_final_try", "pin_count_low"}) {
      if (j.contains(k)) got += std::string(got.empty() ? "" : " ") + k;
    }
    EXPECT_EQ(got, cs.flags) << "slot " << cs.slot;
  }
  EXPECT_FALSE(by.count({0, 5})) << "slots without a token are not listed";
}

TEST_F(Mock, IncompatibleModuleIsReportedOnlyWhenNothingElseWasFound) {
  cfg_.AddToken("card").SlotID(kSlot).Label("Semnatura");
  // Every C_GetTokenInfo answers 0x30, so the only module is set aside as incompatible.
  cfg_.AddRule(MockRule("C_GetTokenInfo").Rv(0x30));
  common::log::Capture logs;
  auto c = Load();
  auto slots = c->ListChipkeys();
  ASSERT_FALSE(slots.has_value());
  // With nothing else found, the incompatibility surfaces as a session-open error whose detail
  // carries the module and the code, not as an empty list.
  EXPECT_TRUE(common::Is(slots.error(), ErrSessionOpen));
  EXPECT_EQ(SessionOpenDetail(slots.error()), kModuleA + " / pkcs11: 0x30: CKR_DEVICE_ERROR");
  EXPECT_TRUE(logs.Contains("[pkcs11] ignoring incompatible module=" + kModuleA +
                            ": GetTokenInfo failed: pkcs11: 0x30: CKR_DEVICE_ERROR"))
      << logs.Text();
}

TEST_F(Mock, IncompatibleModuleIsSkippedWhenAnotherSeesTheToken) {
  cfg_.AddToken("card").SlotID(kSlot).Label("Semnatura");
  ASSERT_TRUE(cfg_.Install().has_value());
  testsupport::TempDir otherDir;
  MockConfig broken(otherDir.path());
  broken.AddToken("card").SlotID(kSlot).Label("Semnatura");
  broken.AddRule(MockRule("C_GetTokenInfo").Rv(0x30));
  ASSERT_TRUE(broken.WriteTo(broken.config_path()).has_value());
  std::string env = pkcs11mock::ConfigEnvFor(pkcs11mock::kModuleCopyPath);
  // The variable points only the copy module at the broken configuration, so one module works and
  // the other fails.
  setenv(env.c_str(), broken.config_path().c_str(), 1);

  common::log::Capture logs;
  auto c = NewChipkeyClient({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
  ASSERT_TRUE(c.has_value());
  auto slots = (*c)->ListChipkeys();
  // Unset right after the call and before any assertion, so a failing assertion cannot leave the
  // variable set for later tests.
  unsetenv(env.c_str());
  ASSERT_TRUE(slots.has_value()) << slots.error().text();
  ASSERT_EQ(slots->size(), 1u);
  // The one slot comes from module 0; module 1's failure is only logged.
  EXPECT_EQ((*slots)[0].ModuleIndex, 0);
  EXPECT_TRUE(logs.Contains("[pkcs11] ignoring incompatible module=" + kModuleB)) << logs.Text();
}

// ---- login and PIN safety ----

TEST_F(Mock, PINIsNeverSentToALockedOrFinalTryToken) {
  struct Case {
    int triesLeft;
    // A reference to the namespace-level sentinel, checked with common::Is.
    const common::Error& sentinel;
    std::string text;
  } cases[] = {
      {0, ErrPINLocked,
       "token blocat: tokenul „Semnatura” este BLOCAT (prea multe PIN-uri greșite); deblocarea se face cu PUK-ul "
       "de la furnizorul certificatului"},
      {1, ErrPINFinalTry,
       "ultima încercare de PIN: tokenul „Semnatura” mai are O SINGURĂ încercare de PIN; nu încerc automat, ca să "
       "nu-l blochez"},
  };
  // Each case has its own directory and configuration, so its counter starts fresh.
  for (const auto& cs : cases) {
    testsupport::TempDir dir;
    MockConfig cfg(dir.path());
    cfg.AddToken("card").SlotID(kSlot).Label("Semnatura").Pin(kPIN).PinTriesLeft(cs.triesLeft);
    ASSERT_TRUE(cfg.Install().has_value());
    // Two modules are loaded, yet neither may send the PIN.
    auto c = NewChipkeyClient({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
    ASSERT_TRUE(c.has_value());
    (*c)->SetSlot(kSlot);
    auto st = (*c)->Authenticate(kPIN);  // even the right PIN, typed by the user
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(common::Is(st.error(), cs.sentinel));
    EXPECT_EQ(st.error().text(), cs.text);
    EXPECT_TRUE(pkcs11mock::ReadPinLog(cfg.pin_log()).value().empty()) << "no PIN may reach the token";
    EXPECT_FALSE((*c)->HasSession());
  }
}

TEST_F(Mock, WrongPINThroughTwoModulesSpendsOneTry) {
  // Three tries: after two wrong PINs one remains, which puts the token at its final try.
  Card().PinTries(3);
  auto c = Load({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
  auto st = c->Authenticate("9999");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(common::Is(st.error(), ErrPINIncorrect));
  auto pins = Pins();
  ASSERT_EQ(pins.size(), 1u);
  // Only the first module receives the PIN; the rejection is not retried on the second, so one
  // wrong PIN costs one try.
  EXPECT_EQ(pins[0].module, kModuleA);

  // The counter really went down: the second wrong PIN leaves the final try,
  // which is then protected even from the right PIN.
  ASSERT_TRUE(common::Is(c->Authenticate("9999").error(), ErrPINIncorrect));
  // The right PIN is refused before it reaches the token, so the PIN log stays at two.
  auto last = c->Authenticate(kPIN);
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(common::Is(last.error(), ErrPINFinalTry));
  EXPECT_EQ(Pins().size(), 2u);
}

TEST_F(Mock, LoginAnswersAreClassified) {
  struct Case {
    unsigned long rv;
    bool ok;
    const common::Error* sentinel;
    std::string text;
  } cases[] = {
      {0x100, true, nullptr, ""},
      {0xA1, false, &ErrPINIncorrect, "PIN greșit: pkcs11: 0xA1: CKR_PIN_INVALID"},
      {0xA4, false, &ErrPINLocked,
       "token blocat: tokenul s-a BLOCAT după prea multe PIN-uri greșite; deblocarea se face cu PUK-ul de la "
       "furnizorul certificatului"},
      {0x30, false, &ErrLoginIndeterminate,
       "autentificarea tokenului a eșuat neclar: driverul tokenului a răspuns pkcs11: 0x30: CKR_DEVICE_ERROR; "
       "agentul nu reîncearcă automat"},
  };
  // 0x100 counts as success and leaves a session; 0xA1, 0xA4 and 0x30 map to their sentinels and
  // leave none.
  for (const auto& cs : cases) {
    testsupport::TempDir dir;
    MockConfig cfg(dir.path());
    cfg.AddToken("card").SlotID(kSlot).Pin(kPIN);
    cfg.AddRule(MockRule("C_Login").Rv(cs.rv));
    ASSERT_TRUE(cfg.Install().has_value());
    auto c = NewChipkeyClient({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
    ASSERT_TRUE(c.has_value());
    (*c)->SetSlot(kSlot);
    auto st = (*c)->Authenticate(kPIN);
    EXPECT_EQ(st.has_value(), cs.ok) << cs.rv;
    EXPECT_EQ((*c)->HasSession(), cs.ok) << cs.rv;
    if (!cs.ok) {
      EXPECT_TRUE(common::Is(st.error(), *cs.sentinel)) << cs.rv;
      EXPECT_EQ(st.error().text(), cs.text);
    }
    // Each answer, success or not, comes from one C_Login on one module; an unclear answer is not
    // retried on the copy.
    EXPECT_EQ(pkcs11mock::ReadPinLog(cfg.pin_log()).value().size(), 1u) << "one module, one try: " << cs.rv;
  }
}

TEST_F(Mock, BusyTokenCountsAsSessionOpenAndBusy) {
  cfg_.AddToken("card").SlotID(kSlot).Label("Semnatura");
  // Both modules answer 0xB1 to C_OpenSession.
  cfg_.AddRule(MockRule("C_OpenSession").Rv(0xB1));
  auto c = Load({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
  auto st = c->Authenticate(kPIN);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(common::Is(st.error(), ErrSessionOpen));
  EXPECT_TRUE(common::Is(st.error(), ErrTokenBusy));
  // The detail names kModuleB, the second module, and the label comes from the token information.
  EXPECT_EQ(SessionOpenDetail(st.error()), kModuleB + " / pkcs11: 0xB1: CKR_SESSION_COUNT");
  EXPECT_EQ(SessionOpenToken(st.error()), "Semnatura");
  // No session was opened, so no login happened and no PIN was sent.
  EXPECT_TRUE(Pins().empty());
}

TEST_F(Mock, SetModuleLimitsLoginToThatModule) {
  Card();
  auto c = Load({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});
  // Index 1 is the second path given to Load.
  c->SetModule(1);
  ASSERT_TRUE(c->Authenticate(kPIN).has_value());
  auto pins = Pins();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].module, kModuleB);
}

// ---- certificates and keys ----

TEST_F(Mock, UnreadableCertificatesAreCountedAndReported) {
  struct Case {
    std::vector<std::string> values;  // CKA_VALUE of each certificate object
    std::string err;                  // "" = listing succeeds with one entry
  } cases[] = {
      {{""},
       "1 obiecte certificat găsite, dar niciunul lizibil (valoare inaccesibilă: 1, format invalid: 0; prima "
       "eroare: CKA_VALUE gol)"},
      {{"garbage", ""}, "2 obiecte certificat găsite, dar niciunul lizibil (valoare inaccesibilă: 1, format invalid: 1; prima eroare: x509: malformed certificate"},
      {{"garbage", PKI().leaf.cert.der()}, ""},
  };
  // An empty CKA_VALUE counts as an inaccessible value and unparseable bytes as an invalid format;
  // listing fails only when no certificate at all can be read, and the message counts each kind
  // and quotes the first error.
  for (const auto& cs : cases) {
    testsupport::TempDir dir;
    MockConfig cfg(dir.path());
    auto& t = cfg.AddToken("card").SlotID(kSlot).Pin(kPIN);
    for (const auto& v : cs.values) {
      // The CKA_VALUE attribute replaces the certificate's real DER with v.
      t.AddCertificate(PKI().leaf.cert.der(), "\x01", "c").Attribute("CKA_VALUE", v);
    }
    ASSERT_TRUE(cfg.Install().has_value());
    auto c = NewChipkeyClient({pkcs11mock::kModulePath});
    ASSERT_TRUE(c.has_value());
    (*c)->SetSlot(kSlot);
    ASSERT_TRUE((*c)->Authenticate(kPIN).has_value());
    auto certs = (*c)->ListCertificates();
    if (cs.err.empty()) {
      ASSERT_TRUE(certs.has_value()) << certs.error().text();
      EXPECT_EQ(certs->size(), 1u);
    } else {
      ASSERT_FALSE(certs.has_value());
      // A prefix comparison, so an expected text may end before the message does.
      EXPECT_EQ(certs.error().text().substr(0, cs.err.size()), cs.err);
    }
  }
}

TEST_F(Mock, KeyIsBoundByModulusWhenTheIDIsAmbiguousOrMissing) {
  const auto& pki = PKI();
  // The leaf's modulus, used below to give a key a CKA_MODULUS that differs from it only by a
  // leading zero byte.
  std::string modulus = CertificateModulus(pki.leaf.cert);
  struct Case {
    const char* name;
    std::function<void(MockToken&)> keys;
    std::string wantLabel;  // of the key that must sign
  } cases[] = {
      {"two keys share the certificate's ID",
       [&](MockToken& t) {
         // The wrong key comes first under the certificate's ID, so picking by ID alone would sign
         // with it.
         t.AddKey(pki.intermediate.keyPEM, "\x01", "other");
         t.AddKey(pki.leaf.keyPEM, "\x01", "right");
       },
       "right"},
      {"key modulus carries a leading zero byte",
       [&](MockToken& t) {
         t.AddKey(pki.intermediate.keyPEM, "\x05", "other");
         // Neither key's ID matches the certificate's; only the modulus binds the right key, and
         // the comparison must ignore the leading zero byte.
         t.AddKey(pki.leaf.keyPEM, "\x06", "right").Attribute("CKA_MODULUS", std::string(1, '\0') + modulus);
       },
       "right"},
  };
  for (const auto& cs : cases) {
    testsupport::TempDir dir;
    MockConfig cfg(dir.path());
    auto& t = cfg.AddToken("card").SlotID(kSlot).Pin(kPIN);
    t.AddCertificate(pki.leaf.cert.der(), "\x01", "cert");
    cs.keys(t);
    ASSERT_TRUE(cfg.Install().has_value());
    auto c = NewChipkeyClient({pkcs11mock::kModulePath});
    ASSERT_TRUE(c.has_value());
    (*c)->SetSlot(kSlot);
    ASSERT_TRUE((*c)->Authenticate(kPIN).has_value());
    auto certs = (*c)->ListCertificates();
    ASSERT_TRUE(certs.has_value());
    ASSERT_TRUE((*c)->SelectCertificate(certs->front()).has_value()) << cs.name;
    auto sig = (*c)->SignData("x");
    ASSERT_TRUE(sig.has_value()) << cs.name;
    // A signature that verifies with the leaf's public key shows that the right key signed.
    EXPECT_TRUE(pkcs11_test::VerifyData(pki.leaf.cert.publicKey(), common::Hash::SHA256, "x", *sig)) << cs.name;
  }
}

TEST_F(Mock, NoMatchingKeyFailsTheSelection) {
  auto& t = cfg_.AddToken("card").SlotID(kSlot).Pin(kPIN);
  t.AddCertificate(PKI().leaf.cert.der(), "\x01", "cert");
  // Different ID and different modulus, so nothing ties this key to the certificate.
  t.AddKey(PKI().intermediate.keyPEM, "\x02", "other");
  auto c = Load();
  ASSERT_TRUE(c->Authenticate(kPIN).has_value());
  auto st = c->SelectCertificate(c->ListCertificates()->front());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "no private key found for selected certificate: nu s-a găsit cheia privată care corespunde "
            "certificatului selectat");
  // A failed selection leaves no signer behind.
  EXPECT_EQ(c->GetSigner(), nullptr);
}

TEST_F(Mock, CertificatesWithAKeyAreListedFirstInTheModulesOrder) {
  const auto& pki = PKI();
  // A second signing certificate of the same holder, under its own key.
  testsupport::IssueOptions o;
  o.commonName = "Ion Popescu (autentificare)";
  o.bits = 1024;
  const testsupport::CertKey second = testsupport::Issue(o, &pki.intermediate);
  const std::string modulus = CertificateModulus(pki.leaf.cert);
  struct Case {
    const char* name;
    std::function<void(MockToken&)> objects;  // in the module's order
    std::vector<std::string> want;            // labels, as listed
  } cases[] = {
      {"CA certificates before the user's",
       [&](MockToken& t) {
         t.AddCertificate(pki.root.cert.der(), "\x0a", "root");
         t.AddCertificate(pki.intermediate.cert.der(), "\x0b", "intermediate");
         // An empty ID.
         t.AddCertificate(pki.root.cert.der(), "", "root again");
         // Added last in the module's order, yet its certificate must be listed first because it
         // has a key.
         t.AddKeyPair(pki.leaf.cert.der(), pki.leaf.keyPEM, "\x01", "user");
       },
       {"user", "root", "intermediate", "root again"}},
      {"key found by its modulus only",
       [&](MockToken& t) {
         t.AddCertificate(pki.intermediate.cert.der(), "", "intermediate");
         t.AddCertificate(pki.leaf.cert.der(), "\x02", "user");
         // The key's ID differs from the certificate's, so only the modulus links them.
         t.AddKey(pki.leaf.keyPEM, "\x03", "key").Attribute("CKA_MODULUS", std::string(1, '\0') + modulus);
       },
       {"user", "intermediate"}},
      {"two keyed certificates keep their order",
       [&](MockToken& t) {
         t.AddCertificate(second.cert.der(), "\x02", "second");
         t.AddCertificate(pki.root.cert.der(), "\x0a", "root");
         t.AddKeyPair(pki.leaf.cert.der(), pki.leaf.keyPEM, "\x01", "user");
         // "second" and "user" both have keys; between them the module's order holds, so "second",
         // added first, is listed first.
         t.AddKey(second.keyPEM, "\x02", "second key");
       },
       {"second", "user", "root"}},
  };
  for (const auto& cs : cases) {
    testsupport::TempDir dir;
    MockConfig cfg(dir.path());
    cs.objects(cfg.AddToken("card").SlotID(kSlot).Pin(kPIN));
    ASSERT_TRUE(cfg.Install().has_value());
    auto c = NewChipkeyClient({pkcs11mock::kModulePath});
    ASSERT_TRUE(c.has_value());
    (*c)->SetSlot(kSlot);
    ASSERT_TRUE((*c)->Authenticate(kPIN).has_value());
    auto labels = [&] {
      std::vector<std::string> out;
      auto certs = (*c)->ListCertificates();
      EXPECT_TRUE(certs.has_value()) << cs.name;
      if (certs) {
        for (const auto& info : *certs) out.push_back(info.Label);
      }
      return out;
    };
    EXPECT_EQ(labels(), cs.want) << cs.name;
    EXPECT_EQ(labels(), cs.want) << cs.name << ": a second listing gives the same order";
  }
}

TEST_F(Mock, ExternalCertificatesAreOrderedBestFirst) {
  const auto& pki = PKI();
  // All four certificates share the leaf's key, so each one matches the token's key; they differ
  // in validity window and in whether nonRepudiation is set.
  auto same = [&](const char* cn, long notBefore, long notAfter, bool nonRep) {
    testsupport::IssueOptions o;
    o.commonName = cn;
    o.existingKey = pki.leaf.privateKey;
    o.notBeforeOffset = notBefore;
    o.notAfterOffset = notAfter;
    o.keyUsage = nonRep ? "critical,digitalSignature,nonRepudiation" : "critical,digitalSignature";
    return testsupport::Issue(o, &pki.intermediate).cert;
  };
  // Offsets are seconds from now: expired ended a day ago, plain runs 400 days, and the
  // nonRepudiation pair run 100 and 300 days.
  const long day = 24 * 3600;
  auto expired = same("expired", -30 * day, -day, true);
  auto plain = same("plain", -day, 400 * day, false);
  auto nonRepShort = same("nonrep-short", -day, 100 * day, true);
  auto nonRepLong = same("nonrep-long", -day, 300 * day, true);

  // The token holds only a key, padded label included; the certificates are supplied from outside.
  cfg_.AddToken("card").SlotID(kSlot).Pin(kPIN).AddKey(pki.leaf.keyPEM, "\x01", "  cheie  ");
  auto c = Load();
  ASSERT_TRUE(c->Authenticate(kPIN).has_value());
  auto got = c->MatchExternalCertificates({expired, plain, nonRepShort, nonRepLong, pki.root.cert});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> order;
  for (const auto& ci : *got) order.push_back(ci.Cert.CommonName());
  // nonRepudiation comes first, the longer validity first within it; plain follows despite its 400
  // days, expired comes last, and the root, with another key, is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"nonrep-long", "nonrep-short", "plain", "expired"}));
  // The key's label is trimmed of its spaces.
  EXPECT_EQ((*got)[0].Label, "cheie");
}

// ---- signing ----

TEST_F(Mock, MechanismFallbackRemembersWhatWorked) {
  Card();
  // Only C_SignInit with CKM_RSA_X_509, shown as 0x3 in the log, is refused, with 0x70 mechanism
  // invalid.
  cfg_.AddRule(MockRule("C_SignInit").Mechanism("CKM_RSA_X_509").Rv(0x70));
  auto c = Ready();
  auto signer = c->Signer();
  common::PublicKey pub = PKI().leaf.cert.publicKey();
  for (int i = 0; i < 2; i++) {
    std::string digest = common::Digest(common::Hash::SHA256, "doc" + std::to_string(i));
    size_t before = Calls().size();
    common::log::Capture logs;
    auto sig = signer->Sign(digest, common::Hash::SHA256);
    ASSERT_TRUE(sig.has_value()) << sig.error().text();
    EXPECT_TRUE(pkcs11_test::VerifyDigest(pub, common::Hash::SHA256, digest, *sig));
    EXPECT_EQ(signer->preferredRawMech(), static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS));
    // Trace: the first signature tries CKM_RSA_X_509, is refused and succeeds with CKM_RSA_PKCS,
    // which makes two inits; the second starts from the remembered CKM_RSA_PKCS, with one init and
    // no fallback log line.
    EXPECT_EQ(CountCalls("C_SignInit", before), i == 0 ? 2u : 1u) << "signature " << i;
    EXPECT_EQ(logs.Contains("[pkcs11] Sign(0x3) unsupported by token (failed to initialize signing: pkcs11: "
                            "0x70: CKR_MECHANISM_INVALID) - trying next mechanism"),
              i == 0)
        << logs.Text();
  }
}

TEST_F(Mock, OtherSigningFailuresAreNotRetriedWithAnotherMechanism) {
  Card();
  // 0x6 is function failed, which says nothing about the mechanism.
  cfg_.AddRule(MockRule("C_Sign").Rv(0x6));
  auto c = Ready();
  size_t before = Calls().size();
  auto sig = c->Signer()->Sign(common::Digest(common::Hash::SHA256, "d"), common::Hash::SHA256);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(), "failed to sign: pkcs11: 0x6: CKR_FUNCTION_FAILED");
  EXPECT_EQ(CountCalls("C_SignInit", before), 1u);
  // One init, no second mechanism, and none remembered: preferredRawMech stays zero.
  EXPECT_EQ(c->Signer()->preferredRawMech(), 0u);
}

TEST_F(Mock, AlwaysAuthenticateKeyLogsInBeforeEverySignature) {
  auto& t = cfg_.AddToken("card").SlotID(kSlot).Pin(kPIN);
  t.AddCertificate(PKI().leaf.cert.der(), "\x01", "Semnatura");
  // The key is marked always-authenticate and has the certificate's ID.
  t.AddKey(PKI().leaf.keyPEM, "\x01", "Semnatura").AlwaysAuthenticate(true);
  auto c = Ready();
  ASSERT_TRUE(c->SignData("a").has_value());
  ASSERT_TRUE(c->Signer()->Sign(common::Digest(common::Hash::SHA1, "b"), common::Hash::SHA1).has_value());
  auto pins = Pins();
  // The user login from Ready, then one context-specific login per signature, each with the PIN
  // given at login.
  ASSERT_EQ(pins.size(), 3u);
  EXPECT_EQ(pins[0].user_type, CKU_USER);
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(pins[i].user_type, CKU_CONTEXT_SPECIFIC);
    EXPECT_EQ(pins[i].pin, kPIN);
  }
  // Each context login comes right after its C_SignInit.
  auto names = pkcs11mock::FunctionNames(Calls());
  // A context-specific login applies to the operation just initialised, so it must come straight
  // after C_SignInit.
  for (size_t i = 0; i + 1 < names.size(); i++) {
    if (names[i] == "C_SignInit") {
      EXPECT_EQ(names[i + 1], "C_Login");
    }
  }
}

TEST_F(Mock, SignerOutlivingItsClientFailsCleanly) {
  Card();
  auto c = Ready();
  // The shared_ptr keeps the signer object alive after the client is destroyed.
  std::shared_ptr<common::Signer> signer = c->GetSigner();
  auto* raw = dynamic_cast<common::RawAttributesSigner*>(signer.get());
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->SignRawAttributes("before", common::Hash::SHA256).has_value());
  c.reset();  // closes the session and finalises the module
  // The signer still calls into the module and gets 0x190 back as an ordinary error.
  auto sig = raw->SignRawAttributes("after", common::Hash::SHA256);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(), "failed to initialize signing: pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED");
}

TEST_F(Mock, ConcurrentSignaturesThroughOneSignerAreSerialised) {
  Card();
  auto c = Ready();
  auto signer = c->Signer();
  common::PublicKey pub = PKI().leaf.cert.publicKey();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 8 threads of 25 signatures make the 200 expected below; even iterations sign a digest and odd
  // ones raw data, so both signing paths interleave.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string data = "t" + std::to_string(t) + "-" + std::to_string(i);
        bool digestWay = (i % 2) == 0;
        auto sig = digestWay ? signer->Sign(common::Digest(common::Hash::SHA256, data), common::Hash::SHA256)
                             : signer->SignRawAttributes(data, common::Hash::SHA256);
        // A signature counts only if it verifies against its data, so a wrong result counts
        // against the total just as an error does.
        if (sig && pkcs11_test::VerifyData(pub, common::Hash::SHA256, data, *sig)) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200) << "interleaved C_SignInit/C_Sign on one session fail with 0x90";
}

// ---- recovery ----

TEST_F(Mock, StaleSessionIsReopenedOnceAndSigningGoesOn) {
  Card();
  auto c = Ready();
  // The module treats every open session handle of the token as invalid, as after a replug.
  ASSERT_TRUE(control_.InvalidateSessions("card").has_value());
  common::log::Capture logs;
  auto sig = c->Signer()->SignRawAttributes("after replug", common::Hash::SHA256);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(pkcs11_test::VerifyData(PKI().leaf.cert.publicKey(), common::Hash::SHA256, "after replug", *sig));
  EXPECT_TRUE(logs.Contains("[pkcs11] stale session/handle (failed to initialize signing: pkcs11: 0xB3: "
                            "CKR_SESSION_HANDLE_INVALID) - reopening session and retrying once"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("[pkcs11] session reopened after stale handles (slot 7)"));
  auto pins = Pins();
  ASSERT_EQ(pins.size(), 2u) << "one login, one re-login with the saved PIN";
  EXPECT_EQ(pins[1].pin, kPIN);
}

// Two threads on one session, as the local API and the tunnel share the
// tray's: one is inside a slow token call when the other needs the session.
// Neither may find the session closed or replaced under it.
TEST_F(Mock, ListingAndRecoveryOnOneSessionWaitForEachOther) {
  Card();
  auto c = Ready();
  std::shared_ptr<PKCS11Signer> signer = c->Signer();
  // Each lambda returns an empty string on success and an error text otherwise, so results from
  // both threads compare the same way.
  auto listing = [&]() -> std::string {
    auto certs = c->ListCertificates();
    if (!certs) return certs.error().text();
    return certs->size() == 1 ? "" : "wrong listing";
  };
  auto signing = [&]() -> std::string {
    auto sig = signer->SignRawAttributes("x", common::Hash::SHA256);
    if (!sig) return sig.error().text();
    return pkcs11_test::VerifyData(PKI().leaf.cert.publicKey(), common::Hash::SHA256, "x", *sig) ? "" : "bad signature";
  };
  struct Case {
    const char* name;
    MockRule slow;  // holds the first thread inside the token
    std::function<std::string()> first, second;
  } cases[] = {
      // The API lists the token's certificates (for a chain) while the
      // tunnel's signature finds its session stale and reopens it.
      {"listing first", MockRule("C_FindObjects").FromCall(CountCalls("C_FindObjects") + 1).Times(1), listing,
       signing},
      // The tunnel's recovery is reopening the session when the API lists.
      {"recovery first", MockRule("C_OpenSession").FromCall(CountCalls("C_OpenSession") + 1).Times(1), signing,
       listing},
  };
  int round = 0;
  for (auto& cs : cases) {
    // A distinct gate file per round, so the previous round's file cannot release the new hold.
    const std::string gate = (dir_.path() / ("gate" + std::to_string(round++))).string();
    // Clear drops the previous round's rules before the new ones are added.
    ASSERT_TRUE(control_.Clear().has_value());
    // Hold keeps the first thread inside the slow call until the gate file exists; the module
    // creates gate.held once it starts waiting.
    ASSERT_TRUE(control_.AddRule(cs.slow.Hold(gate)).has_value());
    // The next C_Sign answers 0xB3, so the signing thread always goes through recovery.
    ASSERT_TRUE(control_.AddRule(MockRule("C_Sign").FromCall(CountCalls("C_Sign") + 1).Times(1).Rv(0xB3)).has_value());

    std::string firstErr = "not run", secondErr = "not run";
    std::thread first([&] { firstErr = cs.first(); });
    // Up to 5000 waits of 2 ms, about 10 seconds, for the first thread to be held.
    for (int i = 0; i < 5000 && !std::filesystem::exists(gate + ".held"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(std::filesystem::exists(gate + ".held")) << cs.name;
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
      secondErr = cs.second();
      secondDone = true;
    });
    // Waiting for the session, the second thread does not return; left to
    // race, it would be done (or have closed the session) well within this.
    for (int i = 0; i < 250 && !secondDone; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Creating the gate file releases the held call.
    std::ofstream(gate).put('\n');
    first.join();
    second.join();
    EXPECT_EQ(firstErr, "") << cs.name;
    EXPECT_EQ(secondErr, "") << cs.name;
  }
  // One login from Ready plus one re-login in each of the two rounds: 1 + 2 = 3.
  EXPECT_EQ(Pins().size(), 3u) << "the login and one re-login per recovery";
}

TEST_F(Mock, PulledTokenFailsRecoveryUntilItIsBack) {
  Card();
  auto c = Ready();
  // With the token gone from its slot, the stale session starts a recovery that cannot reopen it.
  ASSERT_TRUE(control_.SetPresent("card", false).has_value());
  auto absent = Sign(*c);
  ASSERT_FALSE(absent.has_value());
  // A substring search; the exact code after 0x is left open.
  EXPECT_NE(absent.error().text().find("(recuperarea sesiunii a eșuat: redeschiderea sesiunii a eșuat (token "
                                       "absent?): pkcs11: 0x"),
            std::string::npos)
      << absent.error().text();

  ASSERT_TRUE(control_.SetPresent("card", true).has_value());
  // The signer recovers by itself once the token is back, with no new Authenticate.
  auto back = Sign(*c);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(pkcs11_test::VerifyData(PKI().leaf.cert.publicKey(), common::Hash::SHA256, "x", *back));
}

TEST_F(Mock, SecondStaleAnswerInTheRepeatedAttemptIsReturned) {
  Card();
  auto c = Ready();
  size_t signs = CountCalls("C_Sign");
  // The next two C_Sign calls answer 0xB3: the first starts the recovery, and the retry gets the
  // second.
  ASSERT_TRUE(control_.AddRule(MockRule("C_Sign").FromCall(signs + 1).Times(2).Rv(0xB3)).has_value());
  auto sig = Sign(*c);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(), "failed to sign: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
  // Two opens, the one from Ready and the single recovery; the second stale answer does not start
  // another.
  EXPECT_EQ(CountCalls("C_OpenSession"), 2u) << "exactly one recovery";
}

TEST_F(Mock, RecoveryRefusesASwappedTokenUntilTheRightOneReturns) {
  // Index 0 holds the serial and label the client logged in against; index 1 is a different token.
  Card().Serials({"1001", "2002"}).Labels({"Semnatura", "Alt token"});
  auto c = Ready();
  // Switching to index 1 puts a different token in the same slot.
  ASSERT_TRUE(control_.SetSerialIndex("card", 1).has_value());
  ASSERT_TRUE(control_.InvalidateSessions("card").has_value());
  size_t opens = CountCalls("C_OpenSession");
  auto sig = Sign(*c);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(),
            "failed to initialize signing: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID (recuperarea sesiunii a "
            "eșuat: în slot e ALT token (\"Alt token\" în loc de \"Semnatura\"); nu încerc PIN-ul salvat pe el - "
            "repornește agentul după ce pui tokenul potrivit)");
  // The mismatch is found from token information alone, before any session is opened or any PIN is
  // sent.
  EXPECT_EQ(CountCalls("C_OpenSession"), opens) << "no session on the wrong token";
  EXPECT_EQ(Pins().size(), 1u);

  // Back at index 0, recovery goes ahead with the saved PIN.
  ASSERT_TRUE(control_.SetSerialIndex("card", 0).has_value());
  auto again = Sign(*c);
  ASSERT_TRUE(again.has_value()) << again.error().text();
}

// A re-login during recovery that the token refuses, or answers unclearly,
// stops the saved PIN: whether a try was spent is not known for the second.
struct SavedPINRefusalCase {
  const char* name;
  CK_RV rv;
  // The sentinel that the PIN-refused handler must receive.
  const common::Error* reported;
  const char* later;  // the text of the next signature, which sends nothing
};

// The Mock fixture's setup is reused for every parameter case.
class SavedPINRefusal : public Mock, public ::testing::WithParamInterface<SavedPINRefusalCase> {};

TEST_P(SavedPINRefusal, IsNotSentAgainUntilTheNextLogin) {
  const SavedPINRefusalCase& cs = GetParam();
  Card();
  auto c = Ready();
  std::vector<common::Error> refusals;
  // The handler collects every refusal the client reports.
  c->SetPINRefusedHandler([&](const common::Error& err) { refusals.push_back(err); });
  ASSERT_TRUE(control_.InvalidateSessions("card").has_value());
  // Call(2) targets the second C_Login: the first was Ready's, so only the recovery's re-login
  // gets cs.rv.
  ASSERT_TRUE(control_.AddRule(MockRule("C_Login").Call(2).Rv(cs.rv)).has_value());
  auto first = Sign(*c);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().text().find(
                fmt::format("re-autentificarea după reconectarea tokenului a eșuat: pkcs11: 0x{:X}", cs.rv)),
            std::string::npos)
      << first.error().text();
  // Both logins reached the token.
  ASSERT_EQ(Pins().size(), 2u);
  // The owner of the saved PIN hears of it, so it can erase its own copy
  // or mark the login unclear.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_TRUE(common::Is(refusals[0], *cs.reported)) << refusals[0].text();

  size_t opens = CountCalls("C_OpenSession");
  // The refusal is remembered: this call fails with cs.later without opening a session or sending
  // the PIN.
  auto second = Sign(*c);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find(cs.later), std::string::npos) << second.error().text();
  EXPECT_EQ(Pins().size(), 2u) << "the saved PIN is not sent again";
  EXPECT_EQ(CountCalls("C_OpenSession"), opens);
  EXPECT_EQ(refusals.size(), 1u) << "reported once";

  // A fresh login by the user clears the refusal.
  ASSERT_TRUE(c->Logout().has_value());
  ASSERT_TRUE(c->Authenticate(kPIN).has_value());
  ASSERT_TRUE(c->SelectCertificate(c->ListCertificates()->front()).has_value());
  ASSERT_TRUE(control_.InvalidateSessions("card").has_value());
  EXPECT_TRUE(Sign(*c).has_value());
}

// One clear rejection, CKR_PIN_INCORRECT, and one unclear answer, CKR_DEVICE_ERROR; the lambda
// turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Recovery, SavedPINRefusal,
    ::testing::Values(
        SavedPINRefusalCase{"Rejected", CKR_PIN_INCORRECT, &ErrPINIncorrect, "PIN-ul salvat a fost respins de token"},
        SavedPINRefusalCase{"Unclear", CKR_DEVICE_ERROR, &ErrLoginIndeterminate,
                            "tokenul a răspuns neclar la PIN-ul salvat; agentul nu îl mai trimite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mock, FinalTrySeenByRecoveryStopsLaterRecoveriesWithoutReadingTheToken) {
  // Three tries, so the other program's two wrong PINs leave only the final try.
  Card().PinTries(3);
  auto c = Ready();
  std::vector<common::Error> refusals;
  c->SetPINRefusedHandler([&](const common::Error& err) { refusals.push_back(err); });
  // Another program spends two tries on the same token.
  auto other = NewChipkeyClient({pkcs11mock::kModuleCopyPath});
  ASSERT_TRUE(other.has_value());
  (*other)->SetSlot(kSlot);
  ASSERT_FALSE((*other)->Authenticate("0000").has_value());
  ASSERT_FALSE((*other)->Authenticate("0000").has_value());
  ASSERT_TRUE(control_.InvalidateSessions("card").has_value());

  // Recovery reads the token information, sees one try left and does not send the saved PIN.
  auto first = Sign(*c);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().text().find("tokenul mai are o singură încercare de PIN; nu risc automat"),
            std::string::npos)
      << first.error().text();
  auto calls = Calls();
  size_t before = calls.size();
  auto second = Sign(*c);
  ASSERT_FALSE(second.has_value());
  // The later attempt reports the refused saved PIN, not the final-try text.
  EXPECT_NE(second.error().text().find("PIN-ul salvat a fost respins de token"), std::string::npos);
  auto after = Calls();
  // No token information is read and no session is opened: the remembered refusal is answered
  // without touching the token.
  for (size_t i = before; i < after.size(); i++) {
    EXPECT_NE(after[i].function, "C_GetTokenInfo");
    EXPECT_NE(after[i].function, "C_OpenSession");
  }
  EXPECT_EQ(Pins().size(), 3u) << "our one login and the other program's two wrong PINs";
  ASSERT_EQ(refusals.size(), 1u);
  // The handler hears of the final try exactly once.
  EXPECT_TRUE(common::Is(refusals[0], ErrPINFinalTry)) << refusals[0].text();
}

}  // namespace
}  // namespace pkcs11
