// The revocation callback against a real `openssl ocsp` responder and CRLs
// served over loopback HTTP, including every way a fetch can fail: each must
// cost one log line and nothing else.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>

#include "common/log.h"
#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfsign/revocation/revocation.h"
#include "pkcs7/pkcs7.h"
#include "testpki/testpki.h"
#include "pdfsign/fetch/revocation.h"

namespace pdfsign::fetch {
namespace {

using pdfsign::revocation::InfoArchival;
using testsupport::TestPKI;

class RevocationTest : public ::testing::Test {
 protected:
  // The services are created once for the whole suite, and the PKI is issued with their addresses,
  // so the leaf's certificate names /ocsp/int and /crl/leaf.crl and the intermediate's names
  // /ocsp/root and /crl/int.crl; the responders behind those paths are installed later, in SetUp.
  static void SetUpTestSuite() {
    svc = new ocsp_tsa::Services();
    testsupport::PKIOptions o;
    o.ocspURL = svc->URL("/ocsp/int");
    o.crlURL = svc->URL("/crl/leaf.crl");
    o.intermediateOCSPURL = svc->URL("/ocsp/root");
    o.intermediateCRLURL = svc->URL("/crl/int.crl");
    pki = new TestPKI(TestPKI::Create(o));
  }
  static void TearDownTestSuite() {
    delete pki;
    delete svc;
  }
  // Runs before each test, and again by hand inside the failure loop: tests replace these handlers
  // on the shared services, so each test or case must first restore working answers for all four
  // paths.
  void SetUp() override {
    // Every test starts from working services.
    svc->AddOCSPResponder("/ocsp/int", pki->intermediate, {&pki->leaf});
    svc->AddOCSPResponder("/ocsp/root", pki->root, {&pki->intermediate});
    svc->Set("/crl/leaf.crl", 200, testsupport::IssueCRL(pki->intermediate, {}));
    svc->Set("/crl/int.crl", 200, testsupport::IssueCRL(pki->root, {}));
  }

  // The leaf's common name as the log lines print it, inside double quotes; the log expectations
  // below are built from it.
  static std::string CN() { return "\"Ion Popescu\""; }

  static ocsp_tsa::Services* svc;
  static TestPKI* pki;
};

// Suite-wide objects, set in SetUpTestSuite and deleted in TearDownTestSuite.
ocsp_tsa::Services* RevocationTest::svc = nullptr;
TestPKI* RevocationTest::pki = nullptr;

// Parses a DER OCSP response and returns the status it gives for cert under issuer, or -1 when the
// bytes do not parse, the response carries no basic body, or no single response matches; the ID is
// built with SHA-1, so a response that identifies the certificate with another hash also yields
// -1.
int OCSPCertStatus(const std::string& der, const testsupport::CertKey& cert, const testsupport::CertKey& issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
  if (resp == nullptr) return -1;
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert.cert.x509(), issuer.cert.x509());
  int status = -1, reason = 0;
  ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
  if (basic == nullptr || OCSP_resp_find_status(basic, id, &status, &reason, &rev, &thisUpd, &nextUpd) != 1) {
    status = -1;
  }
  OCSP_CERTID_free(id);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(resp);
  return status;
}

// Walks the chain leaf, intermediate, root, each call given its issuer, and the root given none;
// all the calls append to one record.
TEST_F(RevocationTest, WholeChainCollectsOCSPAndCRLs) {
  common::log::Capture log;
  InfoArchival ia;
  const int rootOCSPBefore = svc->Hits("/ocsp/root");
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->leaf.cert, &pki->intermediate.cert, ia).has_value());
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->intermediate.cert, &pki->root.cert, ia).has_value());
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->root.cert, nullptr, ia).has_value());

  // Two of each: the leaf and the intermediate each add one OCSP answer and one CRL, and the root,
  // having no issuer, adds neither.
  ASSERT_EQ(ia.OCSP.size(), 2u) << log.Text();
  ASSERT_EQ(ia.CRL.size(), 2u) << log.Text();
  EXPECT_EQ(OCSPCertStatus(ia.OCSP[0], pki->leaf, pki->intermediate), V_OCSP_CERTSTATUS_GOOD);
  EXPECT_EQ(OCSPCertStatus(ia.OCSP[1], pki->intermediate, pki->root), V_OCSP_CERTSTATUS_GOOD);
  const auto* p = reinterpret_cast<const unsigned char*>(ia.CRL[0].data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(ia.CRL[0].size()));
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(pki->intermediate.cert.x509())), 0);
  X509_CRL_free(crl);
  // The leaf is asked about at /ocsp/int; only the intermediate's call reaches /ocsp/root, so that
  // counter rises by exactly one.
  EXPECT_EQ(svc->Hits("/ocsp/root"), rootOCSPBefore + 1) << "only the intermediate is asked there";

  EXPECT_TRUE(log.Contains(fmt::format("[revocation] OCSP embedded for cn={} ({} bytes)", CN(), ia.OCSP[0].size())))
      << log.Text();
  EXPECT_TRUE(log.Contains(fmt::format("[revocation] CRL embedded for cn={} ({} bytes)", CN(), ia.CRL[0].size())))
      << log.Text();
  EXPECT_TRUE(log.Contains("[revocation] OCSP embedded for cn=\"Chipkey Test Issuing CA\"")) << log.Text();
  // A successful collection logs no failure line of either kind.
  EXPECT_FALSE(log.Contains("failed")) << log.Text();

  // The record is what gets signed; it carries the items unchanged.
  auto back = InfoArchival::Unmarshal(ia.Marshal());
  // Marshal and Unmarshal must keep both lists in order and byte for byte.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->OCSP, ia.OCSP);
  EXPECT_EQ(back->CRL, ia.CRL);
}

// The record collected for leaf and intermediate (two OCSP answers, two CRLs) is signed as an
// extra signed attribute of a detached SHA-256 signature, and OpenSSL must then verify that
// signature.
TEST_F(RevocationTest, CollectedRecordSignsAsAnAttributeOpenSSLAccepts) {
  InfoArchival ia;
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->leaf.cert, &pki->intermediate.cert, ia).has_value());
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->intermediate.cert, &pki->root.cert, ia).has_value());
  ASSERT_EQ(ia.OCSP.size() + ia.CRL.size(), 4u);

  const std::string content = "document byte ranges";
  auto sd = pkcs7::SignedData::NewSignedData(content);
  sd->SetDigestAlgorithm(pkcs7::OIDDigestAlgorithmSHA256);
  pkcs7::SignerInfoConfig config;
  config.ExtraSignedAttributes = {{pdfsign::revocation::OIDRevocationInfoArchival, ia.Marshal()}};
  ASSERT_TRUE(sd->AddSignerChain(pki->leaf.cert, pki->leaf.Signer(), {pki->intermediate.cert, pki->root.cert}, config)
                  .has_value());
  sd->Detach();
  const std::string der = sd->Finish().value();

  // The attribute holds the record unchanged, and sorts last (it is the
  // longest encoding).
  auto parsed = pkcs7::Parse(der);
  ASSERT_TRUE(parsed.has_value());
  const auto& attrs = parsed->Signers[0].AuthenticatedAttributes;
  // Four signed attributes in all, the record among them.
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs.back().Type, pdfsign::revocation::OIDRevocationInfoArchival);
  EXPECT_EQ(attrs.back().Value, ia.Marshal());

  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "sig.der", der);
  testsupport::WriteFile(dir.path() / "content", content);
  testsupport::WriteFile(dir.path() / "root.pem", pki->root.certPEM);
  std::string err;
  // openssl cms verifies the detached signature against the content file, trusting only the root;
  // -binary keeps the content bytes untranslated, and RunProgram returns the exit status, 0 on
  // success, with its error text left in err.
  EXPECT_EQ(ocsp_tsa::RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                  (dir.path() / "sig.der").string(), "-content", (dir.path() / "content").string(),
                                  "-CAfile", (dir.path() / "root.pem").string(), "-purpose", "any", "-out",
                                  "/dev/null"},
                                 dir.path(), std::chrono::seconds(30), &err),
            0)
      << err;
}

// With no issuer passed, the OCSP step is skipped, but the intermediate's CRL is still fetched
// from /crl/int.crl.
TEST_F(RevocationTest, LastCertificateIsNeverAskedAboutOCSP) {
  InfoArchival ia;
  const int before = svc->Hits("/ocsp/root");
  // The intermediate names a responder, but as the last element of a chain
  // it has no issuer to ask about.
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->intermediate.cert, nullptr, ia).has_value());
  EXPECT_EQ(svc->Hits("/ocsp/root"), before);
  EXPECT_TRUE(ia.OCSP.empty());
  EXPECT_EQ(ia.CRL.size(), 1u);
}

TEST_F(RevocationTest, RevokedAnswerIsEmbeddedLikeAGoodOne) {
  // The responder now answers "revoked" for the leaf; the fetch must keep that answer rather than
  // treat it as a failure.
  svc->AddOCSPResponder("/ocsp/int", pki->intermediate, {}, {&pki->leaf});
  InfoArchival ia;
  ASSERT_TRUE(EmbedRevocationBestEffort(pki->leaf.cert, &pki->intermediate.cert, ia).has_value());
  ASSERT_EQ(ia.OCSP.size(), 1u);
  EXPECT_EQ(OCSPCertStatus(ia.OCSP[0], pki->leaf, pki->intermediate), V_OCSP_CERTSTATUS_REVOKED);
}

// A certificate issued by the same intermediate but naming no OCSP or CRL address: nothing is
// fetched and not a single log line is written.
TEST_F(RevocationTest, CertificateWithoutAddressesAddsAndLogsNothing) {
  testsupport::IssueOptions o;
  o.commonName = "No URLs";
  const auto plain = testsupport::Issue(o, &pki->intermediate);
  common::log::Capture log;
  InfoArchival ia;
  ASSERT_TRUE(EmbedRevocationBestEffort(plain.cert, &pki->intermediate.cert, ia).has_value());
  EXPECT_TRUE(ia.OCSP.empty());
  EXPECT_TRUE(ia.CRL.empty());
  EXPECT_EQ(log.Text(), "");
}

TEST_F(RevocationTest, FailuresAreOneLogLineEachAndSigningGoesOn) {
  const std::string ocspURL = svc->URL("/ocsp/int");
  const std::string crlURL = svc->URL("/crl/leaf.crl");
  // 65536 + 3000 = 68536 bytes and 65536 − 3000 = 62536 bytes, the two sizes the cap cases expect
  // in their log lines.
  const std::string bigCRL(65536 + 3000, 'c');
  const std::string smallCRL(65536 - 3000, 'c');
  // An answer signed by a responder that has no say over this certificate.
  const TestPKI stranger = TestPKI::Create();

  // Each case breaks one of the leaf's two items and expects the other to arrive anyway: OCSP
  // failures still leave one CRL, CRL failures still leave one OCSP answer.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantLine;  // "" = no line of this kind
    size_t wantOCSP, wantCRL;
  };
  // The garbage case's "(8 bytes)" is the length of "not ocsp"; the wrong-responder case fixes
  // only the start of its line, up to the open parenthesis.
  const std::vector<Case> cases = {
      {"OCSP 500", [&] { svc->Set("/ocsp/int", 500, "boom"); },
       fmt::format("[revocation] OCSP fetch failed for cn={}: POST {}: HTTP 500 (continuing without)", CN(), ocspURL),
       0, 1},
      {"OCSP 404", [&] { svc->Set("/ocsp/int", 404, "gone"); },
       fmt::format("[revocation] OCSP fetch failed for cn={}: POST {}: HTTP 404 (continuing without)", CN(), ocspURL),
       0, 1},
      {"OCSP garbage", [&] { svc->Set("/ocsp/int", 200, "not ocsp"); },
       fmt::format("[revocation] OCSP fetch failed for cn={}: parse OCSP response (8 bytes): ", CN()), 0, 1},
      {"OCSP from the wrong responder",
       [&] { svc->AddOCSPResponder("/ocsp/int", stranger.intermediate, {&pki->leaf}); },
       fmt::format("[revocation] OCSP fetch failed for cn={}: parse OCSP response (", CN()), 0, 1},
      {"CRL 404", [&] { svc->Set("/crl/leaf.crl", 404, "no"); },
       fmt::format("[revocation] CRL fetch failed for cn={}: GET {}: HTTP 404 (continuing without)", CN(), crlURL), 1,
       0},
      {"CRL 500", [&] { svc->Set("/crl/leaf.crl", 500, "no"); },
       fmt::format("[revocation] CRL fetch failed for cn={}: GET {}: HTTP 500 (continuing without)", CN(), crlURL), 1,
       0},
      {"CRL over the cap", [&] { svc->Set("/crl/leaf.crl", 200, bigCRL); },
       fmt::format("[revocation] CRL for cn={} is 68536 bytes (> 65536 cap), skipping embed — verifiers will fetch "
                   "revocation online",
                   CN()),
       1, 0},
      {"CRL under the cap", [&] { svc->Set("/crl/leaf.crl", 200, smallCRL); },
       fmt::format("[revocation] CRL embedded for cn={} (62536 bytes)", CN()), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the suite's services, so the handlers the previous case broke are put back
    // before this case breaks its own.
    SetUp();
    c.arrange();
    // The capture begins after the arrangement, so only lines from this case's fetch are counted.
    common::log::Capture log;
    InfoArchival ia;
    ASSERT_TRUE(EmbedRevocationBestEffort(pki->leaf.cert, &pki->intermediate.cert, ia).has_value());
    EXPECT_TRUE(log.Contains(c.wantLine)) << log.Text();
    EXPECT_EQ(ia.OCSP.size(), c.wantOCSP) << log.Text();
    EXPECT_EQ(ia.CRL.size(), c.wantCRL) << log.Text();
    // Exactly two lines: one per item, success or not.
    const std::string text = log.Text();
    // Counting newlines counts log lines: one for OCSP and one for CRL, whatever each outcome.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

// The leaf's OCSP and CRL addresses both point at a loopback port with no listener, so each fetch
// fails at connection time.
TEST_F(RevocationTest, UnreachableServersFailWithTheAddress) {
  // A port that was just free: nothing listens there.
  std::string deadURL;
  {
    // The server is destroyed when this block ends, so its port is left with no listener before
    // the certificates are issued.
    testsupport::HttpServer gone;
    deadURL = gone.URL("/dead");
  }
  testsupport::PKIOptions o;
  o.ocspURL = deadURL;
  o.crlURL = deadURL;
  const TestPKI dead = TestPKI::Create(o);
  common::log::Capture log;
  InfoArchival ia;
  ASSERT_TRUE(EmbedRevocationBestEffort(dead.leaf.cert, &dead.intermediate.cert, ia).has_value());
  // Only the start of each line is fixed, up to the address; the connection error text that
  // follows is left open.
  EXPECT_TRUE(log.Contains(fmt::format("OCSP fetch failed for cn={}: POST {}: ", CN(), deadURL))) << log.Text();
  EXPECT_TRUE(log.Contains(fmt::format("CRL fetch failed for cn={}: GET {}: ", CN(), deadURL))) << log.Text();
  EXPECT_TRUE(ia.OCSP.empty() && ia.CRL.empty());

  // The direct operations report the same errors to their caller.
  auto st = embedCRL(dead.leaf.cert, ia);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("GET " + deadURL + ": ", 0), 0u) << st.error().text();
}

// An ftp address for OCSP and a file address for the CRL: both are refused before any I/O, each
// with its scheme named in a single log line.
TEST_F(RevocationTest, AddressesFromCertificatesAreFetchedOnlyOverHTTP) {
  // The addresses come from whoever issued the certificate; a local file or
  // another protocol must not be read on their behalf.
  testsupport::IssueOptions o;
  o.commonName = "Odd URLs";
  o.ocspURL = "ftp://127.0.0.1/ocsp";
  o.crlURL = "file:///etc/hostname";
  const auto odd = testsupport::Issue(o, &pki->intermediate);
  common::log::Capture log;
  InfoArchival ia;
  ASSERT_TRUE(EmbedRevocationBestEffort(odd.cert, &pki->intermediate.cert, ia).has_value());
  EXPECT_TRUE(ia.OCSP.empty() && ia.CRL.empty());
  EXPECT_TRUE(log.Contains("[revocation] OCSP fetch failed for cn=\"Odd URLs\": NewRequest ftp://127.0.0.1/ocsp: "
                           "unsupported protocol scheme \"ftp\" (continuing without)"))
      << log.Text();
  EXPECT_TRUE(log.Contains("[revocation] CRL fetch failed for cn=\"Odd URLs\": GET file:///etc/hostname: "
                           "unsupported protocol scheme \"file\" (continuing without)"))
      << log.Text();
}

}  // namespace
}  // namespace pdfsign::fetch
