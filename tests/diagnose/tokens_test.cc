// What the token reader sees through a module, without a login: the PIN
// flags of each token, its certificates with their expiry, absent tokens,
// and modules that are missing or cannot be loaded.
#include "diagnose/tokens.h"

#include <gtest/gtest.h>

#include "mock_config.h"
#include "testpki/testpki.h"

namespace diagnose {
namespace {

using testsupport::TestPKI;

const SlotFacts* SlotNamed(const ModuleFacts& m, const std::string& label) {
  for (const auto& s : m.slots) {
    if (s.label == label) return &s;
  }
  return nullptr;
}

TEST(ReadTokens, FlagsAndCertificatesOfEachToken) {
  testsupport::TempDir dir;
  pkcs11mock::MockConfig cfg(dir.path());
  const auto& pki = TestPKI::Small();
  testsupport::IssueOptions expiredOpts;
  expiredOpts.commonName = "Maria Ionescu";
  expiredOpts.notBeforeOffset = -3 * 365L * 24 * 3600;
  expiredOpts.notAfterOffset = -24 * 3600;
  const auto expired = testsupport::Issue(expiredOpts, &pki.intermediate);

  cfg.AddToken("ok").SlotID(1).Label("Semnatura").Serial("1001").Model("Card").Pin("1234").PinTries(3)
      .AddKeyPair(pki.leaf.cert.der(), pki.leaf.keyPEM, "\x01", "Semnatura");
  cfg.AddToken("low").SlotID(2).Label("Scazut").Serial("1002").Pin("1234").PinTries(3).PinTriesLeft(2);
  cfg.AddToken("final").SlotID(3).Label("Ultima").Serial("1003").Pin("1234").PinTries(3).PinTriesLeft(1);
  cfg.AddToken("locked").SlotID(4).Label("Blocat").Serial("1004").Pin("1234").PinTries(3).PinTriesLeft(0);
  cfg.AddToken("old").SlotID(5).Label("Expirat").Serial("1005").Pin("1234")
      .AddCertificate(expired.cert.der(), "\x02", "Vechi");
  cfg.AddToken("empty").SlotID(6).Present(false);
  ASSERT_TRUE(cfg.Install().has_value());

  auto modules = ReadTokens({pkcs11mock::kModulePath, "/nonexistent/opensc-pkcs11.so", "/etc/hostname"});
  ASSERT_EQ(modules.size(), 3u);
  const ModuleFacts& m = modules[0];
  ASSERT_TRUE(m.loaded) << m.error;
  EXPECT_NE(m.library, "");
  ASSERT_EQ(m.slots.size(), 6u);

  struct Want {
    std::string label;
    bool low, final, locked;
  } wants[] = {
      {"Semnatura", false, false, false},
      {"Scazut", true, false, false},
      {"Ultima", true, true, false},
      {"Blocat", false, false, true},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.label);
    const SlotFacts* s = SlotNamed(m, w.label);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(UsableToken(*s));
    EXPECT_EQ(s->pinCountLow, w.low);
    EXPECT_EQ(s->pinFinalTry, w.final);
    EXPECT_EQ(s->pinLocked, w.locked);
  }

  const SlotFacts* ok = SlotNamed(m, "Semnatura");
  EXPECT_EQ(ok->serial, "1001");
  EXPECT_EQ(ok->model, "Card");
  ASSERT_EQ(ok->certificates.size(), 1u);
  EXPECT_EQ(ok->certificates[0].label, "Semnatura");
  EXPECT_EQ(ok->certificates[0].subject, "Ion Popescu");
  EXPECT_EQ(ok->certificates[0].issuer, pki.intermediate.cert.CommonName());
  EXPECT_FALSE(ok->certificates[0].expired);
  EXPECT_EQ(ok->certificates[0].notAfter.size(), 10u) << ok->certificates[0].notAfter;

  const SlotFacts* old = SlotNamed(m, "Expirat");
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(old->certificates.size(), 1u);
  EXPECT_EQ(old->certificates[0].subject, "Maria Ionescu");
  EXPECT_TRUE(old->certificates[0].expired);

  const SlotFacts& empty = m.slots.back();
  EXPECT_EQ(empty.id, 6u);
  EXPECT_FALSE(empty.tokenPresent);
  EXPECT_FALSE(UsableToken(empty));

  EXPECT_FALSE(modules[1].exists);
  EXPECT_FALSE(modules[1].loaded);
  EXPECT_TRUE(modules[2].exists);
  EXPECT_FALSE(modules[2].loaded);
  EXPECT_NE(modules[2].error, "");
}

// SoftHSM2 always shows a free slot with an uninitialised token: that is no
// token to sign with.
TEST(ReadTokens, AnUninitialisedTokenIsNotUsable) {
  testsupport::SoftHsmToken token("Chipkey Diag");
  auto modules = ReadTokens({testsupport::SoftHsmToken::ModulePath()});
  ASSERT_EQ(modules.size(), 1u);
  ASSERT_TRUE(modules[0].loaded) << modules[0].error;
  int usable = 0, uninitialised = 0;
  for (const auto& s : modules[0].slots) {
    if (UsableToken(s)) {
      ++usable;
      EXPECT_EQ(s.label, "Chipkey Diag");
    } else if (s.tokenPresent && !s.initialized) {
      ++uninitialised;
    }
  }
  EXPECT_EQ(usable, 1);
  EXPECT_EQ(uninitialised, 1);
}

}  // namespace
}  // namespace diagnose
