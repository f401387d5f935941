// Chain completion: the pool first, then downloads from the CA-issuers
// addresses, with a cache, a download cap and a step cap.
#include <gtest/gtest.h>

#include "common/log.h"
#include "pkcs11/chain.h"
#include "testpki/testpki.h"

namespace pkcs11 {
namespace {

using testsupport::CertKey;
using testsupport::HttpServer;
using testsupport::IssueOptions;

// Every certificate made here is a CA with a 1024-bit key, which keeps key generation quick;
// caIssuers becomes its CA-issuers addresses, and the empty default gives the certificate nothing
// to download.
CertKey CA(const std::string& cn, const CertKey* issuer, std::vector<std::string> caIssuers = {}) {
  IssueOptions o;
  o.commonName = cn;
  o.isCA = true;
  o.bits = 1024;
  o.caIssuers = std::move(caIssuers);
  return testsupport::Issue(o, issuer);
}

TEST(ResolveChain, DownloadAnswersEndOrExtendTheChain) {
  CertKey root = CA("Root", nullptr);
  // A PEM block followed by unrelated text must still parse, so the parser is expected to stop
  // after the first block.
  std::string pemPlusJunk = root.certPEM + "trailing text\n";
  // Two DER certificates back to back; the expected chain length of 2 shows that only the first
  // one is taken as the issuer.
  std::string twoDER = root.cert.der() + root.cert.der();
  struct Case {
    const char* name;
    int status;
    std::string body;
    size_t chainLen;
    std::string log;  // expected in the log ("" = nothing particular)
  } cases[] = {
      {"DER", 200, root.cert.der(), 2, "[pkcs11] AIA fetched"},
      {"PEM", 200, pemPlusJunk, 2, "[pkcs11] AIA fetched"},
      {"DER sequence", 200, twoDER, 2, "[pkcs11] AIA fetched"},
      {"404", 404, "missing", 1, ": http 404"},
      {"500", 500, root.cert.der(), 1, ": http 500"},
      {"garbage", 200, "<html>nope</html>", 1, ": response is not a parseable certificate"},
      {"empty", 200, "", 1, ": response is not a parseable certificate"},
  };
  // Each case issues a new CA that points at its own server, so a cached answer from an earlier
  // case cannot satisfy this one.
  for (const auto& c : cases) {
    HttpServer server;  // a fresh address each time: the cache is keyed by address
    server.Set("/root.cer", c.status, "application/pkix-cert", c.body);
    CertKey ca = CA("Issuing CA", &root, {server.URL("/root.cer")});
    common::log::Capture logs;
    // An empty pool forces the issuer to come from the download.
    auto chain = ResolveChain(ca.cert, {});
    ASSERT_EQ(chain.size(), c.chainLen) << c.name << "\n" << logs.Text();
    EXPECT_EQ(chain[0], ca.cert);
    if (c.chainLen == 2) {
      EXPECT_EQ(chain[1], root.cert) << c.name;
    }
    EXPECT_TRUE(logs.Contains(c.log)) << c.name << "\n" << logs.Text();
    // Each failing case also logs the subject and the address, then the reason checked above.
    if (c.chainLen == 1) {
      EXPECT_TRUE(logs.Contains("[pkcs11] ResolveChain: AIA fetch failed for subject=\"Issuing CA\": " +
                                server.URL("/root.cer") + ": "))
          << c.name << "\n" << logs.Text();
    }
    // One hit in every case, failures included: a bad answer is not retried within one call.
    EXPECT_EQ(server.Hits("/root.cer"), 1) << c.name;
  }
}

TEST(ResolveChain, EndsWithoutNetworkAtARootOrACertificateWithoutAddresses) {
  CertKey root = CA("Root", nullptr);
  CertKey orphan = CA("Orphan", &root);  // no CA-issuers address
  EXPECT_EQ(ResolveChain(root.cert, {}).size(), 1u);
  // A default-constructed certificate gives an empty chain, not a chain of one.
  EXPECT_TRUE(ResolveChain(common::Certificate(), {}).empty());

  common::log::Capture logs;
  EXPECT_EQ(ResolveChain(orphan.cert, {}).size(), 1u);
  EXPECT_TRUE(logs.Contains("AIA fetch failed for subject=\"Orphan\": no AIA IssuingCertificateURL")) << logs.Text();

  // With the issuer in the pool (next to unrelated certificates) no address is needed.
  CertKey other = CA("Other", nullptr);
  // The issuer is picked out of the pool regardless of order, passing over the unrelated root and
  // the orphan itself, with no network use.
  auto chain = ResolveChain(orphan.cert, {other.cert, orphan.cert, root.cert});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], root.cert);
}

TEST(ResolveChain, StopsAfterFourDownloads) {
  HttpServer server;
  std::vector<CertKey> cas = {CA("CA0", nullptr)};
  // CA i names the address /ca(i-1).cer, which serves CA(i-1), so each CA's issuer can come only
  // from a download.
  for (int i = 1; i <= 5; i++) {
    std::string path = "/ca" + std::to_string(i - 1) + ".cer";
    cas.push_back(CA("CA" + std::to_string(i), &cas.back(), {server.URL(path)}));
    server.Set(path, 200, "application/pkix-cert", cas[static_cast<size_t>(i - 1)].cert.der());
  }
  IssueOptions leafOpts;
  leafOpts.commonName = "Leaf";
  leafOpts.bits = 1024;
  leafOpts.caIssuers = {server.URL("/ca5.cer")};
  server.Set("/ca5.cer", 200, "application/pkix-cert", cas[5].cert.der());
  CertKey leaf = testsupport::Issue(leafOpts, &cas[5]);

  common::log::Capture logs;
  // Trace: /ca5.cer gives CA5, /ca4.cer CA4, /ca3.cer CA3 and /ca2.cer CA2; that is the fourth
  // download, so CA2's address /ca1.cer is never requested.
  auto chain = ResolveChain(leaf.cert, {});
  EXPECT_EQ(chain.size(), 5u);  // leaf, CA5, CA4, CA3, CA2
  EXPECT_TRUE(logs.Contains("[pkcs11] ResolveChain: aia fetch cap (4) reached")) << logs.Text();
  EXPECT_EQ(server.Hits("/ca1.cer"), 0);
}

TEST(ResolveChain, IssuerLoopEndsAtTheStepCap) {
  // Two CAs that name each other as issuer: A is issued by B, B by A.
  CertKey bSelf = CA("B", nullptr);
  CertKey a = CA("A", &bSelf);
  IssueOptions bo;
  bo.commonName = "B";
  bo.isCA = true;
  bo.existingKey = bSelf.privateKey;
  // B reuses bSelf's key, so A verifies under B and B under A, and neither is self-signed: the
  // issuer search could go round without end.
  CertKey b = testsupport::Issue(bo, &a);
  IssueOptions lo;
  lo.commonName = "Leaf";
  lo.bits = 1024;
  CertKey leaf = testsupport::Issue(lo, &a);

  common::log::Capture logs;
  // With A and B both in the pool, every step finds an issuer, so only the step cap ends the walk
  // of leaf, A, B, A and so on.
  auto chain = ResolveChain(leaf.cert, {a.cert, b.cert});
  EXPECT_EQ(chain.size(), 9u);  // the pool's size plus 6 steps
  EXPECT_TRUE(logs.Contains("[pkcs11] ResolveChain: depth cap reached; returning 9 cert(s)")) << logs.Text();
}

TEST(DownloadAndParseCert, OnlyWebAddressesAreFetched) {
  testsupport::TempDir dir;
  CertKey root = CA("Root", nullptr);
  testsupport::WriteFile(dir.path() / "root.cer", root.cert.der());
  // The file exists and holds a valid certificate, so an empty result can only mean that the file
  // scheme was refused.
  auto got = DownloadAndParseCert("file://" + (dir.path() / "root.cer").string());
  EXPECT_FALSE(got.has_value()) << "a certificate must not make us read local files";
}

}  // namespace
}  // namespace pkcs11
