// The collector of long-term validation data against the long-term test
// PKI's services on loopback: it asks for every status it can name at once,
// and for each certificate once in the life of the collector.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfsign/fetch/revocation.h"

namespace pdfsign::fetch {
namespace {

// Answers with body only once `together` requests wait at the gate; a
// request left alone for `patience` gets 503.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int together = 2;
  std::chrono::milliseconds patience{3000};

  static std::function<testsupport::HttpResponse(const testsupport::HttpRequest&)> Hold(std::shared_ptr<Gate> g,
                                                                                        std::string body) {
    return [g, body](const testsupport::HttpRequest&) {
      std::unique_lock<std::mutex> lock(g->mu);
      g->arrived++;
      g->cv.notify_all();
      if (!g->cv.wait_for(lock, g->patience, [&] { return g->arrived >= g->together; })) {
        return testsupport::HttpResponse{503, "text/plain", "alone at the gate"};
      }
      return testsupport::HttpResponse{200, "application/ocsp-response", body};
    };
  }
};

TEST(ValidationCollector, AsksForTheStatusesOfTheChainsAtOnceAndForEachCertificateOnce) {
  ocsp_tsa::LongTermPKI pki(1024);
  const std::vector<common::Certificate> starts{pki.leaf.cert, pki.tsa.cert};
  const std::vector<common::Certificate> pool{pki.leaf.cert, pki.signingCA.cert, pki.tsa.cert, pki.tsaCA.cert,
                                              pki.root.cert};
  // The responders' real answers, the signer's first.
  const ValidationData real = ValidationCollector().Collect(starts, pool);
  ASSERT_EQ(real.OCSPs.size(), 2u);
  ASSERT_EQ(real.Missing, std::vector<std::string>{});

  // Now each responder answers only while the other one is being asked
  // too: a collector that asks one after the other gets no OCSP answer.
  auto gate = std::make_shared<Gate>();
  pki.svc.server().SetHandler("/ocsp-signing", Gate::Hold(gate, real.OCSPs[0]));
  pki.svc.server().SetHandler("/ocsp-tsa", Gate::Hold(gate, real.OCSPs[1]));
  const int signingHits = pki.svc.Hits("/ocsp-signing"), tsaHits = pki.svc.Hits("/ocsp-tsa");
  const int rootCRLHits = pki.svc.Hits("/root.crl");
  ValidationCollector collector;
  const ValidationData data = collector.Collect(starts, pool);
  EXPECT_EQ(data.Missing, std::vector<std::string>{});
  // Compared whole, not printed: DER fills a screen.
  EXPECT_EQ(data.OCSPs.size(), 2u);
  EXPECT_TRUE(data.OCSPs == real.OCSPs);
  EXPECT_TRUE(data.CRLs == real.CRLs);
  EXPECT_EQ(data.Certs.size(), real.Certs.size());
  EXPECT_EQ(collector.OCSPRequests(), 2);
  EXPECT_EQ(pki.svc.Hits("/ocsp-signing") - signingHits, 1);
  EXPECT_EQ(pki.svc.Hits("/ocsp-tsa") - tsaHits, 1);
  // The two intermediates' statuses come from the root's one CRL, asked
  // once for each of them.
  EXPECT_EQ(pki.svc.Hits("/root.crl") - rootCRLHits, 2);

  // The same chains again, and a signature of the same signer: nothing is
  // asked twice.
  const int crls = collector.CRLRequests();
  const ValidationData again = collector.Collect({pki.leaf.cert}, pool);
  EXPECT_EQ(again.Missing, std::vector<std::string>{});
  EXPECT_EQ(collector.OCSPRequests(), 2);
  EXPECT_EQ(collector.CRLRequests(), crls);
  EXPECT_EQ(pki.svc.Hits("/ocsp-signing") - signingHits, 1);
}

}  // namespace
}  // namespace pdfsign::fetch
