// Signing with a real timestamp authority (openssl ts) and real revocation
// sources (openssl ocsp, CRLs over HTTP), all on loopback.
#include <gtest/gtest.h>

#include "common/log.h"
#include "helpers.h"
#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfs/pdfs.h"
#include "pkcs7/pkcs7.h"
#include "pdfsign/fetch/revocation.h"

namespace pdfsign::sign {
namespace {

// The OID of the CMS unsigned attribute that carries an RFC 3161 timestamp token.
const pkcs7::ObjectIdentifier kTimestampToken{1, 2, 840, 113549, 1, 9, 16, 2, 14};

// One loopback set of services shared by every test: a PKI whose certificates point at the local
// OCSP and CRL URLs, and a root-issued TSA certificate. The PKI files are written into dir for the
// openssl verifications.
struct Env {
  ocsp_tsa::Services svc;
  testsupport::TestPKI pki;
  testsupport::CertKey tsa;
  testsupport::TempDir dir;
  Env() {
    testsupport::PKIOptions o;
    // The leaf's sources are served at /ocsp/int and /crl/leaf.crl, and the intermediate's at
    // /ocsp/root and /crl/int.crl.
    o.ocspURL = svc.URL("/ocsp/int");
    o.crlURL = svc.URL("/crl/leaf.crl");
    o.intermediateOCSPURL = svc.URL("/ocsp/root");
    o.intermediateCRLURL = svc.URL("/crl/int.crl");
    pki = testsupport::TestPKI::Create(o);
    testsupport::IssueOptions t;
    t.commonName = "Chipkey Test TSA";
    // openssl ts -verify requires the TSA certificate to carry a critical timeStamping extended
    // key usage.
    t.extendedKeyUsage = "critical,timeStamping";
    t.keyUsage = "critical,digitalSignature";
    tsa = testsupport::Issue(t, &pki.root);
    svc.AddTimestampAuthority("/tsa", tsa);
    pki.WriteFiles(dir.path());
    testsupport::WriteFile(dir.path() / "tsa.pem", tsa.certPEM);
  }
  // Puts every responder and CRL back into a good state with no revocations. Tests that break a
  // source must call this first, because Env is shared.
  void Reset() {
    svc.AddOCSPResponder("/ocsp/int", pki.intermediate, {&pki.leaf});
    svc.AddOCSPResponder("/ocsp/root", pki.root, {&pki.intermediate});
    svc.Set("/crl/leaf.crl", 200, testsupport::IssueCRL(pki.intermediate, {}));
    svc.Set("/crl/int.crl", 200, testsupport::IssueCRL(pki.root, {}));
  }
  // An approval signature by the leaf with its full chain, without a TSA or revocation data, which
  // callers add as needed.
  SignData Data() {
    SignData d;
    d.Signature.CertType = ApprovalSignature;
    d.Signer.Key = pki.leaf.Signer();
    d.Signer.Certificate = pki.leaf.cert;
    d.Embed.CertificateChains = {{pki.leaf.cert, pki.intermediate.cert, pki.root.cert}};
    return d;
  }
  // openssl cms -verify over the last signature with this PKI's root.
  std::string VerifyCMS(const std::string& pdf) {
    // The signed bytes are everything except the /Contents hole, that is, the file up to br[1]
    // plus the file from br[2] on.
    auto br = signtest::LastByteRange(pdf);
    testsupport::WriteFile(dir.path() / "content.bin", pdf.substr(0, static_cast<size_t>(br[1])) +
                                                           pdf.substr(static_cast<size_t>(br[2])));
    testsupport::WriteFile(dir.path() / "sig.der", signtest::LastCMS(pdf));
    std::string out;
    // -binary stops MIME canonicalisation of the content, and -purpose any skips the checks for
    // key-usage purpose.
    int rc = testpdfs::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                            (dir.path() / "sig.der").string(), "-content", (dir.path() / "content.bin").string(),
                            "-CAfile", (dir.path() / "root.pem").string(), "-purpose", "any", "-out", "/dev/null"},
                           &out);
    // Returns "" on success, otherwise openssl's output for the failure message.
    return rc == 0 ? "" : out;
  }
  // openssl ts -verify of token over data.
  std::string VerifyToken(const std::string& token, const std::string& data) {
    testsupport::WriteFile(dir.path() / "token.der", token);
    testsupport::WriteFile(dir.path() / "data.bin", data);
    std::string out;
    int rc = testpdfs::Run({"openssl", "ts", "-verify", "-token_in", "-in", (dir.path() / "token.der").string(), "-data",
                            (dir.path() / "data.bin").string(), "-CAfile", (dir.path() / "root.pem").string(),
                            "-untrusted", (dir.path() / "tsa.pem").string()},
                           &out);
    // Success needs both exit code 0 and the "Verification: OK" line.
    return rc == 0 && out.find("Verification: OK") != std::string::npos ? "" : out;
  }
};

Env& E() {
  // Built on the first call and never deleted, so the services stay up until the process exits and
  // are never destroyed at static teardown.
  static Env* e = new Env();
  return *e;
}

TEST(Services, SignatureTimestampVerifiesWithOpenSSL) {
  Env& e = E();
  auto d = e.Data();
  d.Embed.TSA.URL = e.svc.URL("/tsa");
  std::string input = testpdfs::Make();
  auto signedPdf = signtest::SignBytes(input, d);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(e.VerifyCMS(*signedPdf), "");
  EXPECT_EQ(signtest::Check().Qpdf(*signedPdf), "");
  auto cms = pkcs7::Parse(signtest::LastCMS(*signedPdf));
  ASSERT_TRUE(cms) << cms.error().text();
  const auto& si = cms->Signers.at(0);
  // The timestamp must be the only unsigned attribute.
  ASSERT_EQ(si.UnauthenticatedAttributes.size(), 1u);
  EXPECT_EQ(si.UnauthenticatedAttributes[0].Type, kTimestampToken);
  // A signature timestamp's imprint covers the signature value, so the token is verified over
  // EncryptedDigest.
  EXPECT_EQ(e.VerifyToken(si.UnauthenticatedAttributes[0].Value, si.EncryptedDigest), "");
}

TEST(Services, DocumentTimestampCoversTheByteRanges) {
  Env& e = E();
  SignData d;
  d.Signature.CertType = TimeStampSignature;
  d.Embed.TSA.URL = e.svc.URL("/tsa");
  std::string input = testpdfs::Make();
  auto signedPdf = signtest::SignBytes(input, d);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  // The exact dictionary text, with the spacing this writer uses.
  EXPECT_NE(signedPdf->find(" /Type /DocTimeStamp\n /Filter /Adobe.PPKLite\n /SubFilter /ETSI.RFC3161\n"),
            std::string::npos);
  EXPECT_EQ(signtest::Check().Qpdf(*signedPdf), "");
  auto br = signtest::LastByteRange(*signedPdf);
  std::string content = signedPdf->substr(0, static_cast<size_t>(br[1])) + signedPdf->substr(static_cast<size_t>(br[2]));
  // For a document timestamp the CMS is the token itself, and it must cover exactly the ByteRange
  // content.
  EXPECT_EQ(e.VerifyToken(signtest::LastCMS(*signedPdf), content), "");
}

TEST(Services, FailingTimestampAuthorityFailsTheSigning) {
  Env& e = E();
  // A path that answers 500, added alongside the good /tsa, which is left intact for the other
  // tests.
  e.svc.Set("/tsa-broken", 500, "authority unavailable");
  auto d = e.Data();
  d.Embed.TSA.URL = e.svc.URL("/tsa-broken");
  auto out = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_FALSE(out);
  // rfind(prefix, 0) == 0 tests that the error starts with the whole chain of contexts.
  EXPECT_EQ(out.error().text().rfind("failed to replace signature: failed to create signature: get timestamp: ", 0), 0u)
      << out.error().text();
}

// Throws at any step that fails, so a test calling this errors out instead of reading empty data.
pdfsign::revocation::InfoArchival SignedRevocation(const std::string& pdf) {
  auto cms = pkcs7::Parse(signtest::LastCMS(pdf));
  if (!cms) throw std::runtime_error(cms.error().text());
  bool found = false;
  std::string_view v = cms->Signers.at(0).FindSignedAttribute(pdfsign::revocation::OIDRevocationInfoArchival, &found);
  if (!found) throw std::runtime_error("no revocation attribute");
  auto ia = pdfsign::revocation::InfoArchival::Unmarshal(v);
  if (!ia) throw std::runtime_error(ia.error().text());
  return *ia;
}

// With every source answering, the revocation record holds 2 OCSP responses and 2 CRLs, for the
// leaf and the intermediate. Breaking one of the leaf's sources drops that count to 1 and logs
// why, while signing still succeeds and verifies. A 70000-byte CRL is over the 65536 cap.
TEST(Services, RevocationDataIsSignedAndFailuresOnlyLog) {
  Env& e = E();
  std::string input = testpdfs::Make();
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    size_t ocsp, crl;
    const char* log;
  } cases[] = {
      {"all sources answer", [] {}, 2, 2, "[revocation] OCSP embedded for cn=\"Ion Popescu\""},
      {"OCSP answers 500", [&] { e.svc.Set("/ocsp/int", 500, "oops"); }, 1, 2,
       "[revocation] OCSP fetch failed for cn=\"Ion Popescu\""},
      {"OCSP answer cannot be parsed", [&] { e.svc.Set("/ocsp/int", 200, "not an OCSP response"); }, 1, 2,
       "[revocation] OCSP fetch failed for cn=\"Ion Popescu\""},
      {"CRL missing", [&] { e.svc.Set("/crl/leaf.crl", 404, ""); }, 2, 1,
       "[revocation] CRL fetch failed for cn=\"Ion Popescu\""},
      {"CRL over the cap", [&] { e.svc.Set("/crl/leaf.crl", 200, std::string(70000, 'x')); }, 2, 1,
       "[revocation] CRL for cn=\"Ion Popescu\" is 70000 bytes (> 65536 cap)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets first, so a source broken by the previous case does not leak into this one.
    e.Reset();
    c.breakIt();
    auto d = e.Data();
    d.Embed.RevocationFunction = pdfsign::fetch::EmbedRevocationBestEffort;
    // Captures the log lines written while this case signs.
    common::log::Capture logs;
    auto signedPdf = signtest::SignBytes(input, d);
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    EXPECT_EQ(e.VerifyCMS(*signedPdf), "");
    EXPECT_EQ(signtest::Check().Qpdf(*signedPdf), "");
    auto ia = SignedRevocation(*signedPdf);
    EXPECT_EQ(ia.OCSP.size(), c.ocsp);
    EXPECT_EQ(ia.CRL.size(), c.crl);
  }
}

// Collected at preparation, kept in the state, signed at finalisation
// without asking again.
TEST(Services, TwoPhaseKeepsRevocationDataFromPreparation) {
  Env& e = E();
  e.Reset();
  std::string input = testpdfs::Make();
  auto r = PdfReader::Open(input);
  ASSERT_TRUE(r);
  auto d = e.Data();
  // Preparation runs without a signing key.
  d.Signer.Key = nullptr;
  d.Embed.RevocationFunction = pdfsign::fetch::EmbedRevocationBestEffort;
  auto prepared = PrepareSign((*r)->Data(), **r, static_cast<int64_t>(input.size()), d);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->RevocationData.OCSP.size(), 2u);
  // A round trip through JSON text shows the collected revocation data survives serialisation.
  auto back = Prepared::FromJSONText(prepared->ToJSON().dump());
  ASSERT_TRUE(back);
  // Counting hits on the leaf's OCSP responder proves that finalisation fetches nothing again.
  int before = e.svc.Hits("/ocsp/int");
  auto signedPdf = FinalizeSign(&*back, e.Data());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(e.svc.Hits("/ocsp/int"), before);
  EXPECT_EQ(SignedRevocation(*signedPdf).OCSP, prepared->RevocationData.OCSP);
  EXPECT_EQ(e.VerifyCMS(*signedPdf), "");
}

}  // namespace
}  // namespace pdfsign::sign
