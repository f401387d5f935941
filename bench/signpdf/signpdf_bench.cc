// Times POST /api/sign-pdf end to end next to the engine alone and next to
// the loopback floor of the same server, and reads the agent's memory.
//
//   chipkey-signpdf-bench MODULE PIN REPEATS IN.pdf...
//
// The agent runs as a child process (this program with --serve), so its
// resident memory is its own and not the client's. The child serves the
// local API on 127.0.0.1 over the token MODULE sees (SOFTHSM2_CONF for
// SoftHSM2) and three routes of its own beside it:
//   POST /bench/engine  signs the PDF the body names with the endpoint's own
//                       options and answers how long the engine took;
//   POST /bench/echo    the trivial endpoint: reads the body into one buffer
//                       and sends it back, through the same server, with the
//                       same body limit as /api/sign-pdf;
//   GET  /bench/peak    the peak resident memory since the last ask and the
//                       resident memory now (KiB), and starts a new peak.
// Per input it prints the medians (milliseconds) of the engine alone, the
// whole request, the floor (the same multipart body up to /bench/echo and
// back) and the request's upload stage as the endpoint saw it; then the
// agent's resident memory when idle, just before each request, and the
// highest peak of a request above it, against input + 64 MiB. The last
// input is also sent by four clients at once (peak above idle against
// 4 x input + 64 MiB) and by five (what the fifth got, and the peak).
#include <sys/wait.h>
#include <unistd.h>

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

#include "appearance/appearance.h"
#include "common/log.h"
#include "pdfsign/fetch/revocation.h"
#include "pdfsign/sign/sign.h"
#include "web/form.h"
#include "web/handler.h"
#include "web/sign_pdf.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Read into a buffer of the file's size, so the agent's own routes leave no
// grown-and-copied buffers behind in its memory.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return in ? out : std::string();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "chipkey-signpdf-bench: %s\n", msg.c_str());
  return 1;
}

// ---- the agent (child process) ----

// The endpoint's own signing work, without HTTP: the same options it builds.
common::Status SignWithEngine(pkcs11::ChipkeyClientInterface& client, std::shared_ptr<const std::string> bytes,
                              std::string& out) {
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
  auto reader = pdfsign::sign::PdfReader::Open(bytes);
  if (!reader) return common::Fail(reader.error());
  // As the endpoint does: the update alone, the input left where it is.
  auto update = pdfsign::sign::SignedUpdate(*bytes, **reader, static_cast<int64_t>(bytes->size()), std::move(d));
  if (!update) return common::Fail(update.error());
  out = std::move(*update);
  return common::Ok();
}

// A figure of /proc/self/status in KiB: "VmHWM:" (the peak resident
// memory) or "VmRSS:" (the resident memory now).
long StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads a body into one buffer sized from its length.
bool ReadWhole(const httplib::Request& req, const httplib::ContentReader& reader, std::string& out) {
  out.reserve(web::ContentLength(req).value_or(0));
  return reader([&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
}

int Serve(const std::string& module) {
  common::log::Discard();
  auto h = web::NewChipkeyHandler({module});
  if (!h) return Fail("token client: " + h.error().text());
  auto handler = *h;
  auto listener = web::Listen("127.0.0.1:0");
  if (!listener) return Fail(listener.error().text());
  httplib::Server& srv = (*listener)->server();
  srv.Post("/bench/engine", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
    // The body names the input file: other routes than /api/sign-pdf take
    // small bodies only.
    std::string path;
    if (!ReadWhole(req, body, path)) return void(res.status = 400);
    auto input = std::make_shared<std::string>(ReadFile(path));
    std::string update;
    const auto t0 = Clock::now();
    auto st = SignWithEngine(handler->client(), input, update);
    const double ms = Ms(Clock::now() - t0);
    if (!st) return res.set_content(st.error().text(), "text/plain"), void(res.status = 500);
    res.set_content(nlohmann::json{{"ms", ms}, {"bytes", input->size() + update.size()}}.dump(), "application/json");
  });
  srv.Post("/bench/echo", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
    auto bytes = std::make_shared<std::string>();
    if (!ReadWhole(req, body, *bytes)) return void(res.status = 400);
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(bytes->data() + offset, std::min<size_t>(length, 32 << 20));
                             });
  });
  handler->AddUploadRoute("/bench/echo");
  srv.Get("/bench/peak", [](const httplib::Request&, httplib::Response& res) {
    const long peak = StatusKiB("VmHWM:");
    ResetPeak();
    res.set_content(nlohmann::json{{"peak", peak}, {"rss", StatusKiB("VmRSS:")}}.dump(), "application/json");
  });
  // The endpoint's own account of the last request, stage by stage.
  auto stagesMu = std::make_shared<std::mutex>();
  auto stages = std::make_shared<nlohmann::json>(nlohmann::json::object());
  handler->SetStageObserver([stagesMu, stages](std::string_view stage, std::chrono::nanoseconds took) {
    std::lock_guard lock(*stagesMu);
    (*stages)[std::string(stage)] = (*stages).value(std::string(stage), 0.0) + Ms(took);
  });
  srv.Get("/bench/stages", [stagesMu, stages](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(*stagesMu);
    res.set_content(stages->dump(), "application/json");
    *stages = nlohmann::json::object();
  });
  std::printf("%d\n", (*listener)->Port());
  std::fflush(stdout);
  std::thread server([&] { (void)web::ServeQuiet(handler, **listener); });
  // Serves until the parent closes our standard input.
  char c;
  while (read(0, &c, 1) > 0) {
  }
  (*listener)->Close();
  server.join();
  (void)handler->client().Close();
  return 0;
}

// ---- the client (parent process) ----

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Posts the PDF the way a browser or curl does (a multipart form), or as it
// is when raw; the status, 0 on a transport failure.
long Post(int port, const std::string& path, const std::string& bearer, const std::string& pdf, std::string& answer,
          bool raw = false) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_mime* mime = nullptr;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (raw) {
    headers = curl_slist_append(headers, "Content-Type: application/pdf");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, pdf.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pdf.size()));
  } else {
    mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "pdf");
    curl_mime_filename(part, "bench.pdf");
    curl_mime_type(part, "application/pdf");
    curl_mime_data(part, pdf.data(), pdf.size());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  answer.clear();
  answer.reserve(pdf.size() + (1 << 20));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return status;
}

struct Memory {
  long peak = 0;  // KiB, the highest since the last ask
  long rss = 0;   // KiB, resident when the new peak began
};

Memory MemoryOf(httplib::Client& c) {
  auto r = c.Get("/bench/peak");
  if (!r || r->status != 200) return {};
  const auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return {};
  return {j.value("peak", 0L), j.value("rss", 0L)};
}

double MiB(double kib) { return kib / 1024.0; }

int Run(const std::string& self, const std::string& module, const std::string& pin, int repeats,
        const std::vector<std::string>& paths) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return Fail("pipe");
  const pid_t child = fork();
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(self.c_str(), self.c_str(), "--serve", module.c_str(), nullptr);
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  struct Stop {
    int fd;
    pid_t pid;
    ~Stop() {
      close(fd);
      waitpid(pid, nullptr, 0);
    }
  } stop{toChild[1], child};
  FILE* in = fdopen(fromChild[0], "r");
  int port = 0;
  if (!in || std::fscanf(in, "%d", &port) != 1) return Fail("the agent did not start");

  httplib::Client c("127.0.0.1", port);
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
  auto sel = c.Post("/api/certificates/select", httplib::Headers{{"Authorization", "Bearer " + token}},
                    httplib::Params{{"index", "0"}});
  if (!sel || sel->status != 200) return Fail("certificate selection failed");

  const Memory start = MemoryOf(c);
  std::printf("agent at rest after login: %.1f MiB resident\n\n", MiB(start.rss));
  std::printf("%-7s %9s %9s %9s %13s %6s %9s | %8s %8s %11s %10s\n", "input", "engine ms", "http ms", "floor ms",
              "engine+2floor", "within", "upload ms", "idle MiB", "peak MiB", "request MiB", "target MiB");
  std::vector<std::string> breakdown;
  std::string last;
  bool allWithin = true;
  for (const auto& path : paths) {
    const std::string input = ReadFile(path);
    if (input.empty()) return Fail("cannot read " + path);
    last = path;
    std::vector<double> engine, http, floor, upload, idle;
    std::map<std::string, std::vector<double>> stages;
    long peak = 0, own = 0;
    for (int r = 0; r < repeats; ++r) {
      std::string answer;
      if (Post(port, "/bench/engine", token, path, answer, true) != 200) return Fail("engine: " + answer);
      const auto done = nlohmann::json::parse(answer, nullptr, false);
      if (!done.is_object() || !done.contains("ms")) return Fail("engine: " + answer.substr(0, 200));
      engine.push_back(done["ms"].get<double>());

      // The floor first: its buffers are gone before the request's peak
      // begins, as are the engine's.
      auto t0 = Clock::now();
      const long echoed = Post(port, "/bench/echo", token, input, answer);
      if (echoed != 200) return Fail(fmt::format("echo failed: {}", echoed));
      floor.push_back(Ms(Clock::now() - t0));
      if (answer.size() < input.size()) return Fail("echo came back short");

      (void)c.Get("/bench/stages");
      // The agent at rest, just before the request: its libraries, the
      // token module, what its allocator keeps from earlier requests.
      const Memory before = MemoryOf(c);
      idle.push_back(before.rss);
      t0 = Clock::now();
      const long status = Post(port, "/api/sign-pdf", token, input, answer);
      http.push_back(Ms(Clock::now() - t0));
      const Memory after = MemoryOf(c);
      peak = std::max(peak, after.peak);
      own = std::max(own, after.peak - before.rss);
      if (status != 200) return Fail(fmt::format("POST /api/sign-pdf failed: {} {}", status, answer.substr(0, 200)));
      if (auto s = c.Get("/bench/stages"); s && s->status == 200) {
        const auto took = nlohmann::json::parse(s->body);
        for (auto& [name, ms] : took.items()) stages[name].push_back(ms.get<double>());
      }
    }
    const double e = Median(engine), w = Median(http), f = Median(floor);
    const double target = input.size() / 1048576.0 + 64;
    const bool within = w <= e + 2 * f;
    allWithin = allWithin && within && MiB(own) <= target;
    const std::string label = std::to_string((input.size() + 500000) / 1000000) + " MB";
    std::printf("%-7s %9.1f %9.1f %9.1f %13.1f %6s %9.1f | %8.1f %8.1f %11.1f %10.1f\n", label.c_str(), e, w, f,
                e + 2 * f, within ? "yes" : "NO", Median(stages["upload"]), MiB(Median(idle)), MiB(peak), MiB(own),
                target);
    breakdown.push_back("  " + label + ":");
    for (const auto& [name, v] : stages) breakdown.back() += fmt::format(" {}={:.1f}", name, Median(v));
  }
  std::printf("\nmedian ms per stage of one POST /api/sign-pdf (the endpoint's own account):\n");
  for (const auto& line : breakdown) std::printf("%s\n", line.c_str());

  // Several uploads of the last input at once: four fit, a fifth is
  // refused rather than held.
  const std::string input = ReadFile(last);
  std::printf("\n");
  for (const int clients : {4, 5}) {
    const Memory before = MemoryOf(c);
    std::vector<long> statuses(clients);
    std::vector<double> took(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        std::string answer;
        const auto t0 = Clock::now();
        statuses[i] = Post(port, "/api/sign-pdf", token, input, answer);
        took[i] = Ms(Clock::now() - t0);
      });
    }
    for (auto& t : threads) t.join();
    const Memory after = MemoryOf(c);
    const double target = std::min(clients, web::kMaxUploadsInFlight) * (input.size() / 1048576.0) + 64;
    const double own = MiB(after.peak - before.rss);
    allWithin = allWithin && own <= target;
    std::string answers;
    for (int i = 0; i < clients; ++i) answers += fmt::format(" {} in {:.0f} ms;", statuses[i], took[i]);
    std::printf("%d at once, %.0f MB each: idle %.1f MiB, peak %.1f MiB, request peak %.1f MiB (target %.1f MiB)\n"
                "  answers:%s\n",
                clients, input.size() / 1e6, MiB(before.rss), MiB(after.peak), own, target, answers.c_str());
  }
  std::printf("\n%s\n", allWithin ? "all within target" : "NOT all within target");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
  if (argc < 5) return Fail("usage: chipkey-signpdf-bench MODULE PIN REPEATS IN.pdf...");
  std::vector<std::string> paths(argv + 4, argv + argc);
  return Run("/proc/self/exe", argv[1], argv[2], std::max(1, std::atoi(argv[3])), paths);
}
