// Baseline levels end to end: signatures made at each level against a real
// timestamp authority and real revocation sources on loopback, measured by
// the agent's own reader and accepted, every signature of the file, by the
// independent validators.
#include <gtest/gtest.h>

#include "helpers.h"
#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfs/pdfs.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {
namespace {

struct Env {
  ocsp_tsa::LongTermPKI pki;
  signcheck::Validators check{pki.root.certPEM};
};

class Levels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new Env(); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  static Env* env;

  static SignData Data(Level level) {
    SignData d;
    d.Level = level;
    d.Signature.CertType = ApprovalSignature;
    d.Signature.Info.Name = "Ion Popescu";
    d.Signature.Info.Date = SignTime::Now();
    d.Signer.Key = env->pki.leaf.Signer();
    d.Signer.Certificate = env->pki.leaf.cert;
    d.Embed.CertificateChains = {env->pki.Chain()};
    if (level >= Level::BT) d.Embed.TSA.URL = env->pki.TSAURL();
    return d;
  }
};
Env* Levels::env = nullptr;

const pkcs7::ObjectIdentifier kSigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};

TEST_F(Levels, BasicLevelsAreReachedAndKeepTheirRules) {
  for (Level level : {Level::BB, Level::BT}) {
    SCOPED_TRACE(LevelName(level));
    const std::string input = testpdfs::Make();
    auto out = signtest::SignBytes(input, Data(level));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(env->check.All(input, *out), "");
    EXPECT_NE(out->find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
    EXPECT_NE(out->find(" /M (D:"), std::string::npos);

    auto cms = pkcs7::Parse(signcheck::LastCMS(*out));
    ASSERT_TRUE(cms);
    const auto& si = cms->Signers.at(0);
    bool found = false;
    si.FindSignedAttribute(pkcs7::OIDAttributeSigningTime, &found);
    EXPECT_FALSE(found) << "signing time in the CMS";
    si.FindSignedAttribute(kSigningCertificateV2, &found);
    EXPECT_TRUE(found) << "no signing-certificate-v2";
    si.FindSignedAttribute(pdfsign::revocation::OIDRevocationInfoArchival, &found);
    EXPECT_FALSE(found) << "revocation data inside the CMS";

    auto report = MeasureLevels(*out, level);
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_NE(report->Newest(), nullptr);
    EXPECT_EQ(report->Newest()->Reached, level);
    EXPECT_TRUE(report->Newest()->Missing.empty());
  }
}

TEST_F(Levels, TimestampedLevelsNeedAnAuthority) {
  auto d = Data(Level::BT);
  d.Embed.TSA.URL.clear();
  auto out = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_FALSE(out);
  EXPECT_TRUE(common::IsKind(out.error(), common::ErrorKind::InvalidArgument));
  EXPECT_EQ(out.error().text(), "level B-T needs a timestamp authority");
}

TEST_F(Levels, TheReaderDoesNotTakeTheLegacyFormForABaselineSignature) {
  auto d = Data(Level::BT);
  d.Level = Level::Legacy;
  auto out = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_TRUE(out) << out.error().text();
  auto report = MeasureLevels(*out, Level::BB);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Newest()->Reached, Level::Legacy);
  EXPECT_EQ(report->Newest()->Missing, std::vector<std::string>{"the SubFilter ETSI.CAdES.detached"});
}

}  // namespace
}  // namespace pdfsign::sign
