// The relay's two-phase signer over a SoftHSM2 token, opened the way the
// console opens it: the digest handed out for approval is the one the
// signature carries, a preparation is completed once, and it survives a
// failed completion and a restart of the agent.
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/dirs.h"
#include "agent/errors.h"
#include "agent/real_signer_session.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
// The fixture creates the token with this PIN, and Open logs in with it.
constexpr char kPIN[] = "246810";

class TokenSigner : public ::testing::Test {
 protected:
  // Config and data folders point into a per-test temporary home, so the preparation cache starts
  // empty. The module list names the test token's module. The leaf is imported with its key; the
  // intermediate and root are imported as certificates only.
  TokenSigner() : token_("Chipkey Relay", kPIN), check_(pki_.root.certPEM) {
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath().c_str(), 1);
    token_.Import(pki_.leaf, "Semnătură calificată", "\x01");
    const testsupport::ImportParts certOnly{.certificate = true, .privateKey = false};
    token_.Import(pki_.intermediate, "Emitent", "\x02", certOnly);
    token_.Import(pki_.root, "Rădăcină", "\x03", certOnly);
  }
  // The variables are removed so that later tests do not inherit this token or these folders.
  ~TokenSigner() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("CHIPKEY_PKCS11_MODULES");
  }

  // -1, -1 asks for automatic slot and certificate choice. A failure throws, which fails the test
  // with the error text.
  RealSignerSession Open() {
    auto rs = BuildRealSignerSession(kPIN, -1, -1);
    if (!rs) throw std::runtime_error(rs.error().text());
    return std::move(*rs);
  }

  // Each pending preparation leaves one entry in the cache folder, so this count is the number of
  // preparations not yet completed.
  size_t PreparedFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(CacheDir().value())) n++;
    return n;
  }

  // SHA-256 of the bytes the last signature covers.
  static std::string ByteRangeDigest(const std::string& pdf) {
    // br holds two offset/length pairs. The covered bytes are the two ranges joined, leaving out
    // the gap between them that holds the signature; for example, {0, 100, 150, 50} covers bytes
    // 0–99 and 150–199.
    auto br = signcheck::LastByteRange(pdf);
    std::string covered = pdf.substr(static_cast<size_t>(br[0]), static_cast<size_t>(br[1])) +
                          pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
    return common::Digest(common::Hash::SHA256, covered);
  }

  testsupport::TempDir home_;
  testsupport::TestPKI pki_ = testsupport::TestPKI::Create();
  testsupport::SoftHsmToken token_;
  signcheck::Validators check_;
  const std::string input_ = testpdfs::Make({.pageTree = {2}});
};

TEST_F(TokenSigner, ApprovedDigestIsTheSignedOneAndIsSignedOnce) {
  auto rs = Open();
  EXPECT_EQ(rs.Info.Label, "Chipkey Relay");
  EXPECT_EQ(rs.Info.CertCN, pki_.leaf.cert.CommonName());
  EXPECT_EQ(rs.Signer->CertFingerprint(), relay::CertFingerprint(pki_.leaf.cert));

  relay::SignPayload p;
  p.Page = 2;
  p.LLX = 50;
  p.LLY = 60;
  p.Scale = 1.5;
  p.Reason = "Aprobat pe telefon";
  p.ExpectedCertSHA256 = rs.Signer->CertFingerprint();
  // The expected fingerprint is upper-cased, so the comparison must ignore case for the request to
  // go through.
  for (char& c : p.ExpectedCertSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto digest = rs.Signer->HashToSign(input_, p);
  ASSERT_TRUE(digest) << digest.error().text();
  // Asking again returns the same digest and leaves one cache file, so a second request reuses the
  // stored preparation.
  EXPECT_EQ(rs.Signer->HashToSign(input_, p).value(), *digest);
  EXPECT_EQ(PreparedFiles(), 1u);

  auto signedPdf = rs.Signer->Sign(input_, p, *digest);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  // All returns an empty string when every check passes.
  EXPECT_EQ(check_.All(input_, *signedPdf), "");
  // What the phone approved is the digest of the signed byte ranges, which
  // the signature carries as its message digest.
  EXPECT_EQ(signcheck::MessageDigest(*signedPdf), *digest);
  EXPECT_EQ(ByteRangeDigest(*signedPdf), *digest);
  auto widget = signcheck::FindWidget(*signedPdf);
  EXPECT_EQ(widget.page, 2);
  // The widget is 210 by 70 scaled by 1.5 from its lower-left corner: 50+315 and 60+105.
  EXPECT_EQ(widget.rect, (std::vector<double>{50, 60, 50 + 210 * 1.5, 60 + 70 * 1.5}));
  EXPECT_EQ(widget.reason, p.Reason);
  // Completing a preparation deletes its cache file.
  EXPECT_EQ(PreparedFiles(), 0u);

  // A second completion finds no preparation left and says so.
  auto again = rs.Signer->Sign(input_, p, *digest);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("nu mai există pe agent"), std::string::npos) << again.error().text();

  // A fingerprint of another certificate is refused before anything is prepared.
  p.ExpectedCertSHA256 = relay::CertFingerprint(pki_.intermediate.cert);
  auto wrong = rs.Signer->HashToSign(input_, p);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "certificatul de pe token nu e cel al firmei pentru care e cererea (semnarea s-a oprit): tokenul "
            "potrivit nu e conectat sau e al altei firme");
}

TEST_F(TokenSigner, PreparationSurvivesAFailedCompletionAndARestart) {
  relay::SignPayload p;
  p.LLX = 300;
  p.LLY = 40;
  std::string digest;
  {
    auto rs = Open();
    auto d = rs.Signer->HashToSign(input_, p);
    ASSERT_TRUE(d) << d.error().text();
    digest = *d;
    // The token goes away before the approval comes back.
    ASSERT_TRUE(rs.Session->Close());
    auto failed = rs.Signer->Sign(input_, p, digest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(PreparedFiles(), 1u);
  }

  // A new agent process: new session, new signer, the same cache.
  auto rs = Open();
  // The new signer finds the preparation by the same input and payload and returns the same
  // digest.
  EXPECT_EQ(rs.Signer->HashToSign(input_, p).value(), digest);
  auto signedPdf = rs.Signer->Sign(input_, p, digest);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(check_.All(input_, *signedPdf), "");
  EXPECT_EQ(signcheck::MessageDigest(*signedPdf), digest);
  EXPECT_EQ(PreparedFiles(), 0u);
}

TEST_F(TokenSigner, WrongPINOpensNothing) {
  TokenInfo info;
  // A wrong PIN leaves the passed TokenInfo with no label and creates no cache folder.
  auto rs = BuildRealSignerSession("000000", -1, -1, &info);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(common::Is(rs.error(), ErrBadPIN)) << rs.error().text();
  EXPECT_EQ(info.Label, "");
  EXPECT_FALSE(fs::exists(CacheDir().value()));
}

}  // namespace
}  // namespace agent
