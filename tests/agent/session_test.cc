// Discovery and opening on the scriptable test module: which slots are tried
// and in which order, when the PIN may go to a second module and when it
// must not, the user's certificate store for a token that shows only keys,
// and the certificate choice.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/dirs.h"
#include "agent/errors.h"
#include "agent/session.h"
#include "mock_config.h"
#include "relay/stores.h"
#include "testpki/testpki.h"

namespace agent {
namespace {

using pkcs11mock::MockRule;
using pkcs11mock::MockToken;

// Every mock token is configured with this PIN.
constexpr char kPIN[] = "1234";
// These names identify each module copy in the PIN log and in rules limited to one module.
const std::string kModuleA = "libchipkey_pkcs11mock.so";
const std::string kModuleB = "libchipkey_pkcs11mock_b.so";

// Key generation is slow: one hierarchy, and one more key, per program.
const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

// A second certificate of the same person without non-repudiation (an
// authentication certificate), with a key of its own.
const testsupport::CertKey& AuthCert() {
  // Built once, on first use. It uses a 1024-bit key, and its key usage lacks non-repudiation.
  static const testsupport::CertKey ck = [] {
    testsupport::IssueOptions o;
    o.commonName = "Ion Popescu (autentificare)";
    o.bits = 1024;
    o.keyUsage = "critical,digitalSignature";
    return testsupport::Issue(o, &PKI().intermediate);
  }();
  return ck;
}

class Open : public ::testing::Test {
 protected:
  Open() : cfg_(home_.path()) {
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // Clears any configuration variable for the copy module, so the second module starts
    // unconfigured unless a test sets it.
    unsetenv(pkcs11mock::ConfigEnvFor(pkcs11mock::kModuleCopyPath).c_str());
  }
  ~Open() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("CHIPKEY_PKCS11_MODULES");
  }

  // A token with the signing certificate and its key.
  MockToken& Card(const std::string& name, unsigned long slot, const std::string& serial) {
    auto& t = cfg_.AddToken(name).SlotID(slot).Label("Semnatura").Serial(serial).Pin(kPIN);
    t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
    return t;
  }

  // Installs the configuration and makes the given modules the search list.
  void Use(const std::vector<std::string>& modules) {
    ASSERT_TRUE(cfg_.Install().has_value());
    std::string list;
    // Modules are joined with colons; {A, B} becomes "A:B".
    for (const auto& m : modules) list += (list.empty() ? "" : ":") + m;
    setenv("CHIPKEY_PKCS11_MODULES", list.c_str(), 1);
  }

  // Every PIN the mock received, with its slot and module.
  std::vector<pkcs11mock::PinRecord> Pins() { return pkcs11mock::ReadPinLog(cfg_.pin_log()).value(); }

  testsupport::TempDir home_;
  pkcs11mock::MockConfig cfg_;
};

TEST_F(Open, ExpectedSerialIsTriedFirstAndOtherTokensNever) {
  Card("a", 1, "1001");
  Card("b", 2, "2002");
  Use({pkcs11mock::kModulePath});
  // Storing 2002 as the expected serial makes slot 2 the only token tried.
  ASSERT_TRUE(relay::SaveExpectedTokenSerial("2002").has_value());

  auto s = OpenTokenSession(kPIN, -1, -1);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->SlotInfo().SlotID, 2u);
  auto pins = Pins();
  ASSERT_EQ(pins.size(), 1u);
  // Exactly one PIN was sent, and it went to slot 2; slot 1 was never tried.
  EXPECT_EQ(pins[0].slot, 2u);

  // Discovery steers by the same serial, without any login.
  (*s)->Close();
  auto found = DiscoverToken();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->SlotID, 2u);
  // Discovery sent no PIN: the log still has one entry.
  EXPECT_EQ(Pins().size(), 1u);
}

TEST_F(Open, FirstAutomaticSuccessStoresTheSerial) {
  Card("a", 1, "1001");
  Card("b", 2, "2002");
  Use({pkcs11mock::kModulePath});

  // A forced slot does not decide which token is expected.
  auto forced = OpenTokenSession(kPIN, 1, -1);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ((*forced)->SlotInfo().SlotID, 2u);
  (*forced)->Close();
  // A forced success saves no serial.
  EXPECT_EQ(relay::LoadExpectedTokenSerial(), "");
  EXPECT_EQ(DiscoverToken()->SlotID, 1u);

  auto s = OpenTokenSession(kPIN, -1, -1);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->SlotInfo().SlotID, 1u);
  EXPECT_EQ((*s)->Info.Label, "Semnatura");
  EXPECT_EQ((*s)->Info.CertCN, PKI().leaf.cert.CommonName());
  (*s)->Close();
  // The first automatic success saves its token's serial.
  EXPECT_EQ(relay::LoadExpectedTokenSerial(), "1001");

  // Stored once: a later automatic success on another token keeps it.
  auto again = OpenTokenSession(kPIN, 1, -1);
  ASSERT_TRUE(again);
  EXPECT_EQ(relay::LoadExpectedTokenSerial(), "1001");
}

TEST_F(Open, BusyThroughTheFirstModuleLogsInThroughTheSecond) {
  Card("card", 7, "1001");
  // Only the first module refuses to open a session.
  cfg_.AddRule(MockRule("C_OpenSession").Module(kModuleA).Rv(CKR_SESSION_COUNT));
  Use({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});

  auto s = OpenTokenSession(kPIN, -1, -1);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->SlotInfo().ModuleIndex, 1);
  auto pins = Pins();
  // Busy means no PIN was sent through the first module, so the single PIN went through the
  // second.
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].module, kModuleB);

  // The session signs through the second module.
  auto sig = (*s)->SignData("date");
  EXPECT_TRUE(sig) << sig.error().text();
}

TEST_F(Open, EveryModuleBusyReportsTheLastFailure) {
  Card("card", 7, "1001");
  // With no module given, the rule applies to both modules.
  cfg_.AddRule(MockRule("C_OpenSession").Rv(CKR_SESSION_COUNT));
  Use({pkcs11mock::kModulePath, pkcs11mock::kModuleCopyPath});

  auto s = OpenTokenSession(kPIN, -1, -1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(common::Is(s.error(), ErrTokenBusy));
  EXPECT_TRUE(s.error().text().starts_with(
      "certificatul nu a putut fi deschis prin modulele aceluiași token: token ocupat de alt program: "))
      << s.error().text();
  // No module opened a session, so no PIN was sent.
  EXPECT_TRUE(Pins().empty());
}

TEST_F(Open, AnAnswerToThePINEndsTheAttempt) {
  struct Case {
    const char* name;
    int triesLeft;
    std::string pin;
    const common::Error& sentinel;
    size_t pinsSent;
  } cases[] = {
      {"wrong PIN", 3, "9999", ErrBadPIN, 1},
      {"final try: nothing is sent", 1, kPIN, ErrPINFinalTry, 0},
      {"locked: nothing is sent", 0, kPIN, ErrPINLocked, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    pkcs11mock::MockConfig cfg(dir.path());
    // The tries left decide the case: 3 lets the wrong PIN be sent, 1 is the final try, and 0 is
    // locked.
    auto& t = cfg.AddToken("card").SlotID(7).Serial("1001").Pin(kPIN).PinTriesLeft(c.triesLeft);
    t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
    ASSERT_TRUE(cfg.Install().has_value());
    setenv("CHIPKEY_PKCS11_MODULES",
           (std::string(pkcs11mock::kModulePath) + ":" + pkcs11mock::kModuleCopyPath).c_str(), 1);

    auto s = OpenTokenSession(c.pin, -1, -1);
    ASSERT_FALSE(s);
    EXPECT_TRUE(common::Is(s.error(), c.sentinel)) << s.error().text();
    EXPECT_TRUE(s.error().text().starts_with(c.sentinel.text() + ": ")) << s.error().text();
    auto pins = pkcs11mock::ReadPinLog(cfg.pin_log()).value();
    // No PIN reached the second module; any answer about the PIN ends the attempt.
    EXPECT_EQ(pins.size(), c.pinsSent);
    for (const auto& p : pins) EXPECT_EQ(p.module, kModuleA);
  }
}

TEST_F(Open, KeyOnlyTokenTakesItsCertificateFromTheUserStore) {
  // The token holds the key but no certificate, so the certificate must come from the certs
  // folder.
  auto& t = cfg_.AddToken("card").SlotID(7).Label("Semnatura").Serial("1001").Pin(kPIN);
  t.AddKey(PKI().leaf.keyPEM, "\x01", "Semnatura");
  Use({pkcs11mock::kModulePath});
  const auto store = home_.path() / "config" / "TindralZarozad" / "certs";
  std::filesystem::create_directories(store);

  // An empty store: both failures are named.
  auto none = OpenTokenSession(kPIN, -1, -1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with(
      "certificatul nu a putut fi deschis prin modulele aceluiași token: listarea certificatelor a eșuat: "
      "PKCS#11: no certificates found on smart card; magazin Windows: niciunul dintre cele 0 certificate"))
      << none.error().text();

  // The store now holds a certificate that does not match the token's key and one that does.
  testsupport::WriteFile(store / "other.pem", testsupport::ToPEM(AuthCert().cert));
  testsupport::WriteFile(store / "leaf.pem", PKI().leaf.certPEM);
  auto s = OpenTokenSession(kPIN, -1, -1);
  ASSERT_TRUE(s) << s.error().text();
  // Handle 0 because the certificate is not on the token, while its private key is.
  EXPECT_EQ((*s)->CertInfo().Handle, 0u);
  EXPECT_NE((*s)->CertInfo().PrivateKeyHandle, 0u);
  EXPECT_EQ((*s)->Certificate(), PKI().leaf.cert);
  EXPECT_EQ((*s)->Info.CertCN, PKI().leaf.cert.CommonName());
  auto sig = (*s)->SignData("date");
  EXPECT_TRUE(sig) << sig.error().text();
}

TEST_F(Open, CertificateChoice) {
  auto& t = cfg_.AddToken("card").SlotID(7).Label("Semnatura").Serial("1001").Pin(kPIN);
  t.AddCertificate(AuthCert().cert.der(), "\x02", "Autentificare");
  t.AddKey(AuthCert().keyPEM, "\x02", "Autentificare");
  t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
  Use({pkcs11mock::kModulePath});

  struct Case {
    int index;
    std::string cn;
  } cases[] = {
      {-1, PKI().leaf.cert.CommonName()},  // the non-repudiation one, though listed second
      {0, AuthCert().cert.CommonName()},
      {1, PKI().leaf.cert.CommonName()},
  };
  for (const auto& c : cases) {
    // The certificate index counts the token's certificates in listing order.
    auto s = OpenTokenSession(kPIN, -1, c.index);
    ASSERT_TRUE(s) << c.index << ": " << s.error().text();
    EXPECT_EQ((*s)->Info.CertCN, c.cn) << c.index;
  }

  // EnvIndex accepts 5, and OpenTokenSession then refuses it against the two certificates.
  setenv("CHIPKEY_RELAY_CERT_INDEX", "5", 1);
  auto index = EnvIndex("CHIPKEY_RELAY_CERT_INDEX");
  unsetenv("CHIPKEY_RELAY_CERT_INDEX");
  ASSERT_TRUE(index);
  auto bad = OpenTokenSession(kPIN, -1, *index);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "index certificat invalid: 5 din 2");
}

// The re-login after the token came back is refused, or answered unclearly:
// the owner hears it as a bad PIN, or as a login whose try may have counted.
struct RecoveryLoginCase {
  const char* name;
  CK_RV rv;
  const common::Error* want;
};

class RecoveryLogin : public Open, public ::testing::WithParamInterface<RecoveryLoginCase> {};

TEST_P(RecoveryLogin, IsReportedOnceAndThePINNotSentAgain) {
  const RecoveryLoginCase& cs = GetParam();
  Card("card", 1, "1001");
  // Only the second C_Login, the re-login, fails with the case's return value.
  cfg_.AddRule(MockRule("C_Login").Call(2).Rv(cs.rv));  // the re-login after the token came back
  cfg_.AddRule(MockRule("C_Sign").Call(1).Rv(0xB3));    // the session went stale meanwhile
  Use({pkcs11mock::kModulePath});
  auto session = OpenTokenSession(kPIN, -1, -1);
  ASSERT_TRUE(session) << session.error().text();
  std::vector<common::Error> reported;
  (*session)->OnPINRefused([&](const common::Error& err) { reported.push_back(err); });

  // The failed sign triggers a re-login, which fails; the callback is told exactly once.
  auto sig = (*session)->SignData("x");
  ASSERT_FALSE(sig);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(common::Is(reported[0], *cs.want)) << reported[0].text();
  EXPECT_FALSE((*session)->SignData("x")) << "nothing is sent again";
  EXPECT_EQ(reported.size(), 1u);
  // Two PINs in total: the first login and the one re-login.
  EXPECT_EQ(Pins().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Open, RecoveryLogin,
                         ::testing::Values(RecoveryLoginCase{"Refused", CKR_PIN_INCORRECT, &ErrBadPIN},
                                           RecoveryLoginCase{"Unclear", CKR_DEVICE_ERROR, &ErrAuthIndeterminate}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Open, NoTokenAndBadSlotIndex) {
  // The only slot has no token present.
  cfg_.AddToken("empty").SlotID(3).Present(false);
  Use({pkcs11mock::kModulePath});
  auto none = OpenTokenSession(kPIN, -1, -1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(common::Is(none.error(), ErrNoToken));
  EXPECT_FALSE(DiscoverToken());

  // A module that cannot be loaded gives its own error, and discovery finds nothing.
  setenv("CHIPKEY_PKCS11_MODULES", "/nonexistent/libnothing.so", 1);
  auto unloaded = OpenTokenSession(kPIN, -1, -1);
  ASSERT_FALSE(unloaded);
  EXPECT_TRUE(unloaded.error().text().starts_with("nu s-a încărcat niciun modul PKCS#11: ")) << unloaded.error().text();
  EXPECT_FALSE(DiscoverToken());
}

TEST_F(Open, SlotIndexPastTheTokens) {
  Card("card", 7, "1001");
  Use({pkcs11mock::kModulePath});
  // Index 3 is past the one token, so it is refused before any PIN is sent.
  auto s = OpenTokenSession(kPIN, 3, -1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "index slot invalid: 3 din 1");
  EXPECT_TRUE(Pins().empty());
}

}  // namespace
}  // namespace agent
