// The cost of the long-term levels: a 1 MB document signed at B-LTA (the
// signature with its timestamp, the DSS with every certificate's OCSP
// response or CRL, the document timestamp over it, and the level read back
// from the written bytes, as the local API does) next to the same document
// signed at B-T (the signature, its timestamp and the read-back). The
// timestamp authority, the OCSP responders and the CRLs are the tests' own,
// on one loopback server: each OCSP answer and each timestamp is made by an
// `openssl` process, as in the tests.
//
//   chipkey-levels-bench [ROUNDS]      (7 when not given)
//
// Prints the medians, their ratio against the 3 x target, the median time
// of each engine stage and of the read-back ("Measure"), and for each
// B-LTA run the OCSP requests the responders received next to the number of
// distinct certificates of the document that name an OCSP responder: the
// agent must ask once per certificate per request, however many signatures
// and chains share it. A second table does the same for a document that
// already carries a B-T signature of the same signer (two signatures, one
// set of certificates). Exits non-zero when a count differs or a level is
// not reached.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfsign/revocation/validation.h"
#include "pdfsign/sign/sign.h"

namespace {

using Clock = std::chrono::steady_clock;
using pdfsign::sign::Level;

// A one-page document of about size bytes: the page draws one image of
// random grey samples, stored uncompressed, so the size is the image's.
std::string OnePage(size_t size) {
  std::string samples(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(samples.data()), static_cast<int>(samples.size()));
  const size_t side = 1024;
  const size_t rows = size / side;
  samples.resize(rows * side);
  const std::string draw = "q 500 0 0 500 50 200 cm /Im1 Do Q\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
      " /Resources << /XObject << /Im1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", draw.size(), draw),
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray"
                  " /BitsPerComponent 8 /Length {} >>\nstream\n",
                  side, rows, samples.size()) +
          samples + "\nendstream",
  };
  std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

struct Run {
  double ms = 0;
  Level reached = Level::Legacy;
  std::vector<std::string> missing;
  int ocspRequests = 0;      // received by the responders
  int crlRequests = 0;       // received by the CRL paths
  int ocspCertificates = 0;  // distinct certificates of the output naming a responder
  std::string output;
  std::map<std::string, double> stages;  // ms per engine stage, and "Measure"
};

// The distinct certificates of the document's DSS that name an OCSP
// responder and are not trust anchors: each needs one OCSP request.
int CertificatesNamingOCSP(const std::string& pdf) {
  auto reader = pdfsign::sign::PdfReader::Open(pdf);
  if (!reader) return -1;
  QPDFObjectHandle certs = (*reader)->Trailer().getKey("/Root").getKey("/DSS").getKey("/Certs");
  if (!certs.isArray()) return 0;
  std::set<std::string> distinct;
  for (auto& s : certs.aitems()) {
    auto data = s.getStreamData(qpdf_dl_generalized);
    const std::string der(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    auto cert = common::Certificate::ParseDER(der);
    if (!cert || pdfsign::revocation::IsSelfSigned(*cert)) continue;
    STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(cert->x509());
    if (urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0) distinct.insert(der);
    X509_email_free(urls);
  }
  return static_cast<int>(distinct.size());
}

class Bench {
 public:
  Bench() {
    for (const char* path : {"/ocsp-signing", "/ocsp-tsa"}) ocspPaths_.emplace_back(path);
    for (const char* path : {"/root.crl", "/signing.crl", "/tsa.crl"}) crlPaths_.emplace_back(path);
  }

  // Signs input at B-T, then takes it to level (B-T adds nothing) and reads
  // the level of the new signature back, as POST /api/sign-pdf does.
  Run Sign(const std::string& input, Level level) {
    const int ocspBefore = Hits(ocspPaths_), crlBefore = Hits(crlPaths_);
    const auto start = Clock::now();
    Run r;
    pdfsign::sign::SignData d;
    d.Level = Level::BT;
    d.Signature.CertType = pdfsign::sign::ApprovalSignature;
    d.Signature.Info.Name = "Ion Popescu";
    d.Signature.Info.Date = pdfsign::sign::SignTime::Now();
    d.Signer.Key = pki_.leaf.Signer();
    d.Signer.Certificate = pki_.leaf.cert;
    d.Embed.CertificateChains = {pki_.Chain()};
    d.Embed.TSA.URL = pki_.TSAURL();
    auto observe = [&r](pdfsign::sign::Stage s, std::chrono::nanoseconds t) {
      r.stages[std::string(pdfsign::sign::StageName(s))] += std::chrono::duration<double, std::milli>(t).count();
    };
    d.OnStage = observe;
    auto reader = pdfsign::sign::PdfReader::Open(input);
    if (!reader) Die(reader.error().text());
    auto update = pdfsign::sign::SignedUpdate(input, **reader, static_cast<int64_t>(input.size()), std::move(d));
    if (!update) Die(update.error().text());
    std::string doc = input + *update;
    if (level >= Level::BLT) {
      pdfsign::sign::ExtendData x;
      x.Target = level;
      x.TSA.URL = pki_.TSAURL();
      x.OnStage = observe;
      auto more = pdfsign::sign::Extend(doc, std::move(x));
      if (!more) Die(more.error().text());
      doc += *more;
    }
    const auto measuring = Clock::now();
    auto report = pdfsign::sign::MeasureLevels(doc, level);
    r.stages["Measure"] += std::chrono::duration<double, std::milli>(Clock::now() - measuring).count();
    if (!report || report->Newest() == nullptr) Die("cannot read the level back");
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.reached = report->Newest()->Reached;
    r.missing = report->Newest()->Missing;
    r.ocspRequests = Hits(ocspPaths_) - ocspBefore;
    r.crlRequests = Hits(crlPaths_) - crlBefore;
    if (level >= Level::BLT) r.ocspCertificates = CertificatesNamingOCSP(doc);
    r.output = std::move(doc);
    return r;
  }

  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "chipkey-levels-bench: %s\n", why.c_str());
    std::exit(1);
  }

 private:
  int Hits(const std::vector<std::string>& paths) const {
    int n = 0;
    for (const auto& p : paths) n += pki_.svc.Hits(p);
    return n;
  }

  ocsp_tsa::LongTermPKI pki_;
  std::vector<std::string> ocspPaths_, crlPaths_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) Bench::Die("ROUNDS must be at least 1");
  Bench bench;
  const std::string input = OnePage(1 << 20);
  // One warm-up of each, so the first measured round does not pay for
  // loading the programs and the authority's first answers.
  bench.Sign(input, Level::BT);
  const Run countersign = bench.Sign(input, Level::BT);
  bench.Sign(countersign.output, Level::BLTA);

  bool ok = true;
  std::vector<double> bt, blta, second;
  std::map<std::string, std::vector<double>> btStages, bltaStages;
  std::fprintf(stdout, "input %zu bytes, %d rounds, B-T and B-LTA taken in turn\n\n", input.size(), rounds);
  std::fprintf(stdout, "| round | B-T ms | B-LTA ms | OCSP requests | certificates needing OCSP | CRL downloads | "
                       "second signature B-LTA ms | its OCSP requests | its certificates needing OCSP |\n");
  std::fprintf(stdout, "|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 0; i < rounds; i++) {
    const Run t = bench.Sign(input, Level::BT);
    const Run a = bench.Sign(input, Level::BLTA);
    const Run s = bench.Sign(countersign.output, Level::BLTA);
    for (const Run* r : {&t, &a, &s}) {
      const Level want = r == &t ? Level::BT : Level::BLTA;
      if (r->reached != want) {
        ok = false;
        std::fprintf(stderr, "level %s not reached (got %s): %s\n", std::string(LevelName(want)).c_str(),
                     std::string(LevelName(r->reached)).c_str(), fmt::format("{}", fmt::join(r->missing, "; ")).c_str());
      }
    }
    if (t.ocspRequests != 0 || a.ocspRequests != a.ocspCertificates || s.ocspRequests != s.ocspCertificates) ok = false;
    for (const auto& [name, ms] : t.stages) btStages[name].push_back(ms);
    for (const auto& [name, ms] : a.stages) bltaStages[name].push_back(ms);
    bt.push_back(t.ms);
    blta.push_back(a.ms);
    second.push_back(s.ms);
    std::fprintf(stdout, "| %d | %.1f | %.1f | %d | %d | %d | %.1f | %d | %d |\n", i + 1, t.ms, a.ms, a.ocspRequests,
                 a.ocspCertificates, a.crlRequests, s.ms, s.ocspRequests, s.ocspCertificates);
  }
  const double mt = Median(bt), ma = Median(blta), ms = Median(second);
  std::fprintf(stdout, "\nmedian B-T %.1f ms, B-LTA %.1f ms: %.2f x (target 3 x: %s); second signature B-LTA %.1f ms\n",
               mt, ma, ma / mt, ma <= 3 * mt ? "met" : "NOT met", ms);
  std::fprintf(stdout, "\n| stage | B-T median ms | B-LTA median ms |\n|---|---|---|\n");
  std::set<std::string> names;
  for (const auto& [name, v] : btStages) names.insert(name);
  for (const auto& [name, v] : bltaStages) names.insert(name);
  for (const auto& name : names) {
    auto median = [&](const std::map<std::string, std::vector<double>>& m) {
      auto it = m.find(name);
      return it == m.end() ? std::string("-") : fmt::format("{:.1f}", Median(it->second));
    };
    std::fprintf(stdout, "| %s | %s | %s |\n", name.c_str(), median(btStages).c_str(), median(bltaStages).c_str());
  }
  std::fprintf(stdout, "\nOCSP requests equal the certificates needing OCSP in every run: %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
