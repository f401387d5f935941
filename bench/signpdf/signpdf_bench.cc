// Times POST /api/sign-pdf end to end (upload, form parsing, signing on the
// token, download) next to the engine alone on the same token and input, so
// the cost of the HTTP path shows on its own.
//
//   chipkey-signpdf-bench MODULE PIN REPEATS IN.pdf...
//
// The API is served in this process on 127.0.0.1 over real sockets; the token
// is whatever MODULE sees (SOFTHSM2_CONF for SoftHSM2). Prints one line per
// input: size, engine median, HTTP median (milliseconds) and the overhead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "pdfsign/sign/sign.h"
#include "appearance/appearance.h"
#include "web/handler.h"
#include "pdfsign/fetch/revocation.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "chipkey-signpdf-bench: %s\n", msg.c_str());
  return 1;
}

// The endpoint's own signing work, without HTTP: the same options it builds.
common::Status SignWithEngine(pkcs11::ChipkeyClientInterface& client, const std::string& input, std::string& out) {
  auto fonts = appearance::LoadFontSet();
  if (!fonts) return common::Fail(fonts.error());
  auto cert = client.GetCertificate();
  pdfsign::sign::SignData d;
  d.Signature.CertType = pdfsign::sign::ApprovalSignature;
  d.Signer.DigestAlgorithm = common::Hash::SHA256;
  d.Signature.Info.Name = cert.CommonName();
  d.Signature.Info.Date = pdfsign::sign::SignTime::Now();
  d.Signer.Key = client.GetSigner();
  d.Signer.Certificate = cert;
  d.Embed.CertificateChains = {client.GetCertificateChain()};
  d.Embed.RevocationFunction = pdfsign::fetch::embedRevocationBestEffort;
  d.Appearance.Visible = true;
  d.Appearance.Page = 1;
  d.Appearance.Rect = pdfsign::sign::Rectangle{350, 50, 560, 120};
  d.Appearance.VectorContent = appearance::Build(d.Signature.Info.Name, *fonts);
  d.Appearance.VectorFonts =
      pdfsign::sign::VectorFontSet{fonts->RegularTTF, fonts->BoldTTF, fonts->UsedRegular, fonts->UsedBold};
  d.Appearance.VectorBBox = {210, 70};
  auto bytes = std::make_shared<const std::string>(input);
  auto reader = pdfsign::sign::PdfReader::Open(bytes);
  if (!reader) return common::Fail(reader.error());
  // As the endpoint does: the update alone, the input left where it is.
  auto update = pdfsign::sign::SignedUpdate(*bytes, **reader, static_cast<int64_t>(bytes->size()), std::move(d));
  if (!update) return common::Fail(update.error());
  out = std::move(*update);
  return common::Ok();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Uploads the PDF the way a browser or curl does (libcurl, a multipart form,
// the answer streamed into a buffer sized for it); the status, 0 on a
// transport failure.
long PostPDF(int port, const std::string& bearer, const std::string& pdf, std::string& answer) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "pdf");
  curl_mime_filename(part, "bench.pdf");
  curl_mime_type(part, "application/pdf");
  curl_mime_data(part, pdf.data(), pdf.size());
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/sign-pdf";
  answer.clear();
  answer.reserve(pdf.size() + (1 << 20));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Fail("usage: chipkey-signpdf-bench MODULE PIN REPEATS IN.pdf...");
  const std::string module = argv[1], pin = argv[2];
  const int repeats = std::max(1, std::atoi(argv[3]));
  common::log::Discard();

  auto h = web::NewChipkeyHandler({module});
  if (!h) return Fail("token client: " + h.error().text());
  auto handler = *h;
  auto listener = web::Listen("127.0.0.1:0");
  if (!listener) return Fail(listener.error().text());
  std::thread server([&] { (void)web::ServeQuiet(handler, **listener); });
  struct Stop {
    web::Listener& l;
    std::thread& t;
    ~Stop() {
      l.Close();
      t.join();
    }
  } stop{**listener, server};

  httplib::Client c("127.0.0.1", (*listener)->Port());
  c.set_read_timeout(std::chrono::seconds(300));
  c.set_write_timeout(std::chrono::seconds(300));
  auto slots = c.Get("/api/slots");
  if (!slots || slots->status != 200) return Fail("GET /api/slots failed");
  std::string token, why = slots->body;
  const auto list = nlohmann::json::parse(slots->body)["slots"];
  for (const auto& s : list) {
    if (!s.value("has_token", false) || s.value("token_label", "").empty()) continue;
    auto auth = c.Post("/api/authenticate",
                       httplib::Params{{"pin", pin},
                                       {"slot_id", std::to_string(s["slot_id"].get<unsigned long>())},
                                       {"module_index", std::to_string(s["module_index"].get<int>())}});
    if (auth && auth->status == 200) {
      token = nlohmann::json::parse(auth->body)["token"];
      break;
    }
    why = auth ? auth->body : "no answer";
  }
  if (token.empty()) return Fail("login failed: " + why);
  const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
  auto sel = c.Post("/api/certificates/select", bearer, httplib::Params{{"index", "0"}});
  if (!sel || sel->status != 200) return Fail("certificate selection failed");

  std::vector<std::string> breakdown;
  std::printf("%-8s %10s %10s %9s %12s\n", "input", "engine ms", "http ms", "overhead", "upload ms");
  for (int i = 4; i < argc; ++i) {
    const std::string input = ReadFile(argv[i]);
    if (input.empty()) return Fail(std::string("cannot read ") + argv[i]);
    std::vector<double> engine, http, upload;
    // The endpoint's own account of each HTTP request, stage by stage.
    std::mutex stagesMu;
    std::map<std::string, std::vector<double>> stages;
    std::vector<std::string> order;
    std::map<std::string, double> current;
    handler->SetStageObserver([&](std::string_view stage, std::chrono::nanoseconds took) {
      std::lock_guard lock(stagesMu);
      const std::string name(stage);
      if (!stages.count(name)) order.push_back(name);
      current[name] += std::chrono::duration<double, std::milli>(took).count();
      stages[name];
    });
    for (int r = 0; r < repeats; ++r) {
      std::string out;
      auto t0 = Clock::now();
      if (auto st = SignWithEngine(handler->client(), input, out); !st) return Fail("engine: " + st.error().text());
      engine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      std::string answer;
      {
        std::lock_guard lock(stagesMu);
        current.clear();
      }
      t0 = Clock::now();
      const long status = PostPDF((*listener)->Port(), token, input, answer);
      http.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (status != 200) return Fail("POST /api/sign-pdf failed: " + std::to_string(status) + " " + answer.substr(0, 200));
      {
        std::lock_guard lock(stagesMu);
        for (auto& [name, ms] : current) stages[name].push_back(ms);
        current.clear();
      }

      // The same upload refused for want of a session once the form is
      // read: what sending and parsing the request costs on its own.
      t0 = Clock::now();
      const long refused = PostPDF((*listener)->Port(), "none", input, answer);
      upload.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (refused != 401) return Fail("the session check did not refuse");
    }
    handler->SetStageObserver(nullptr);
    const double e = Median(engine), w = Median(http);
    const std::string label = std::to_string((input.size() + 500000) / 1000000) + " MB";
    std::printf("%-8s %10.1f %10.1f %8.0f%% %12.1f\n", label.c_str(), e, w, e > 0 ? (w - e) / e * 100 : 0,
                Median(upload));
    breakdown.push_back("  " + label + ":");
    for (const auto& name : order) {
      breakdown.back() += fmt::format(" {}={:.1f}", name, Median(stages[name]));
    }
  }
  std::printf("\nmedian ms per stage of one POST /api/sign-pdf (the endpoint's own account):\n");
  for (const auto& line : breakdown) std::printf("%s\n", line.c_str());
  (void)handler->client().Close();
  return 0;
}
