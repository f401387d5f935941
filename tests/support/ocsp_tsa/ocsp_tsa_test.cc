// The long-term test hierarchy, checked with the openssl and curl command
// line tools rather than with the agent's own code: a fixture that answered
// wrongly would let the agent's checks pass for the wrong reason.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "ocsp_tsa/ocsp_tsa.h"

namespace ocsp_tsa {
namespace {

using testsupport::CertKey;
using testsupport::TempDir;
using testsupport::WriteFile;

// Upper bound on each command the tests run; RunProgram kills the child and returns -1 once it
// passes.
constexpr std::chrono::seconds kLimit{30};

// One LongTermPKI, built with 1024-bit keys, is shared by every test in the suite, while each test
// gets its own TempDir for scratch files.
class LongTermPKITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new LongTermPKI(1024); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  static LongTermPKI* pki;
  TempDir dir;

  // Writes data under the test's directory and returns the full path, so it can go straight into
  // an argv; a second call with the same name overwrites the file.
  std::string Write(const std::string& name, const std::string& data) {
    WriteFile(dir.path() / name, data);
    return (dir.path() / name).string();
  }
  // `openssl ocsp` as a client, trusting only the root; its report.
  std::string AskOCSP(const CertKey& cert, const CertKey& issuer, const std::string& path) {
    // The client checks the answer's signature against the root alone, so the signing CA and the
    // delegated responder must both be reachable from what the answer carries.
    std::string err;
    const int rc = RunProgram({"openssl", "ocsp", "-issuer", Write("issuer.pem", issuer.certPEM), "-cert",
                               Write("cert.pem", cert.certPEM), "-url", pki->svc.URL(path), "-CAfile",
                               Write("root.pem", pki->root.certPEM), "-respout",
                               (dir.path() / "resp.der").string(), "-resp_text", "-out",
                               (dir.path() / "out.txt").string()},
                              dir.path(), kLimit, &err);
    // EXPECT rather than ASSERT, because this helper returns a value; a failure still hands back
    // the report for the caller's checks.
    EXPECT_EQ(rc, 0) << err;
    // The report file and stderr are joined so the callers' searches find a phrase in either
    // stream.
    return testsupport::ReadFile(dir.path() / "out.txt") + err;
  }
};
// Static member behind the suite-wide fixture; it is null outside SetUpTestSuite and
// TearDownTestSuite.
LongTermPKI* LongTermPKITest::pki = nullptr;

TEST_F(LongTermPKITest, DelegatedRespondersAnswerWithAndWithoutNoCheck) {
  struct Case {
    const char* what;
    const CertKey* cert;
    const CertKey* issuer;
    const char* path;
    const char* status;
    const char* responder;
    bool noCheck;
  };
  // Both signing cases ask the same responder; the third asks the TSA's responder, whose
  // certificate lacks nocheck.
  const Case cases[] = {
      {"good signer", &pki->leaf, &pki->signingCA, "/ocsp-signing", ": good", "Chipkey LT Signing OCSP", true},
      {"revoked signer", &pki->revokedLeaf, &pki->signingCA, "/ocsp-signing", ": revoked", "Chipkey LT Signing OCSP",
       true},
      {"timestamp authority", &pki->tsa, &pki->tsaCA, "/ocsp-tsa", ": good", "Chipkey LT TSA OCSP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = AskOCSP(*c.cert, *c.issuer, c.path);
    EXPECT_NE(out.find("Response verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
    // The answer is signed by the responder, whose certificate travels in it.
    EXPECT_NE(out.find(std::string("Responder Id: C = RO, CN = ") + c.responder), std::string::npos) << out;
    // The phrase appears in the -resp_text dump only when the responder certificate carried in the
    // answer has that extension, so its absence is checked as strictly as its presence.
    EXPECT_EQ(out.find("OCSP No Check") != std::string::npos, c.noCheck) << out;
  }
}

TEST_F(LongTermPKITest, TimestampTokensCarryTheAuthorityChain) {
  std::string err;
  // -cert asks the authority to put its certificate in the token, which the root-only verification
  // below relies on.
  ASSERT_EQ(RunProgram({"openssl", "ts", "-query", "-data", Write("data", "x"), "-sha256", "-cert", "-out",
                        (dir.path() / "q.tsq").string()},
                       dir.path(), kLimit, &err),
            0)
      << err;
  // -f makes curl exit nonzero on an HTTP error status, so a 404 from the server fails this step.
  ASSERT_EQ(RunProgram({"curl", "-sf", "--data-binary", "@" + (dir.path() / "q.tsq").string(), "-H",
                        "Content-Type: application/timestamp-query", "-o", (dir.path() / "r.tsr").string(),
                        pki->TSAURL()},
                       dir.path(), kLimit, &err),
            0)
      << err;
  // Verifies against the root alone: the intermediate comes from the token.
  EXPECT_EQ(RunProgram({"openssl", "ts", "-verify", "-data", (dir.path() / "data").string(), "-in",
                        (dir.path() / "r.tsr").string(), "-CAfile", Write("root.pem", pki->root.certPEM)},
                       dir.path(), kLimit, &err),
            0)
      << err;
}

TEST_F(LongTermPKITest, CRLsListTheRevokedSignerAndTheCRLOnlyCANamesNoResponder) {
  std::string err;
  const std::string crl = (dir.path() / "signing.crl").string();
  ASSERT_EQ(RunProgram({"curl", "-sf", "-o", crl, pki->svc.URL("/signing.crl")}, dir.path(), kLimit, &err), 0);
  // With -CAfile, openssl checks the CRL's signature against the signing CA's certificate.
  EXPECT_EQ(RunProgram({"openssl", "crl", "-inform", "DER", "-in", crl, "-noout", "-CAfile",
                        Write("ca.pem", pki->signingCA.certPEM)},
                       dir.path(), kLimit, &err),
            0)
      << err;
  // The revoked signer's serial is listed; the good one's is not.
  X509_CRL* parsed = nullptr;
  {
    const std::string der = testsupport::ReadFile(crl);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  }
  ASSERT_NE(parsed, nullptr);
  X509_REVOKED* entry = nullptr;
  // Returns 1 when the certificate's serial is listed and 0 when it is not.
  EXPECT_EQ(X509_CRL_get0_by_cert(parsed, &entry, pki->revokedLeaf.cert.x509()), 1);
  EXPECT_EQ(X509_CRL_get0_by_cert(parsed, &entry, pki->leaf.cert.x509()), 0);
  X509_CRL_free(parsed);

  // Yields null when the certificate names no OCSP URL in its authority information access.
  STACK_OF(OPENSSL_STRING)* ocsp = X509_get1_ocsp(pki->crlOnlyLeaf.cert.x509());
  EXPECT_EQ(ocsp, nullptr);
  X509_email_free(ocsp);
}

TEST_F(LongTermPKITest, EachObjectMakesItsOwnCAs) {
  LongTermPKI other(1024);
  EXPECT_NE(other.root.cert.der(), pki->root.cert.der());
  EXPECT_NE(other.crlOnlyCA.cert.der(), pki->crlOnlyCA.cert.der());
}

TEST_F(LongTermPKITest, SignerRevocationDownLeavesTheOthersAnswering) {
  LongTermPKI down(1024);
  down.SignerRevocationDown();
  std::string err;
  // After SignerRevocationDown the signing CRL answers with an error, which makes curl -f fail.
  EXPECT_NE(RunProgram({"curl", "-sf", "-o", "/dev/null", down.svc.URL("/signing.crl")}, dir.path(), kLimit, &err), 0);
  // The TSA CA's CRL on the same server still answers normally.
  EXPECT_EQ(RunProgram({"curl", "-sf", "-o", "/dev/null", down.svc.URL("/tsa.crl")}, dir.path(), kLimit, &err), 0);
}

}  // namespace
}  // namespace ocsp_tsa
