// Load for the local API: N concurrent clients, each on its own keep-alive
// connection, send requests back to back; the run reports requests per
// second and the median and 99th percentile latency, and counts every answer
// that is not 200 as a failure.
//
//   bench_http_load --port P --path /api/health --clients 8 --seconds 10
//   bench_http_load --port P --path /api/sign --pin PIN --clients 8 --seconds 10
//   ... --reuse 0   (a new connection for every request)
//
// For /api/sign the program logs in once (first labelled token, first
// certificate) and every client signs under that one session, as the pages of
// one browser would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 5184;
  std::string path = "/api/health";
  std::string pin;
  int clients = 1;
  double seconds = 10;
  std::string data = "benchmark payload";
  bool reuse = true;  // keep-alive, as a browser does; 0 = a new connection per request
};

size_t Append(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

struct Client {
  bool reuse = true;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;
  ~Client() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  long Do(const std::string& url, const std::string* form) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    if (form) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// Logs in and selects the first certificate; the session's bearer token.
std::string Login(const Options& o, const std::string& base) {
  Client c;
  if (c.Do(base + "/api/slots", nullptr) != 200) throw std::runtime_error("slots: " + c.body);
  // The first initialised token (SoftHSM2 also lists an empty one).
  nlohmann::json slot;
  const auto listing = nlohmann::json::parse(c.body);
  for (const auto& s : listing["slots"])
    if (slot.is_null() && !s.value("token_label", "").empty()) slot = s;
  if (slot.is_null()) throw std::runtime_error("no token");
  std::string form = "pin=" + Escape(o.pin) + "&slot_id=" + std::to_string(slot["slot_id"].get<unsigned long>()) +
                     "&module_index=" + std::to_string(slot["module_index"].get<int>());
  if (c.Do(base + "/api/authenticate", &form) != 200) throw std::runtime_error("authenticate: " + c.body);
  std::string token = nlohmann::json::parse(c.body)["token"];
  c.headers = curl_slist_append(c.headers, ("Authorization: Bearer " + token).c_str());
  std::string select = "index=0";
  if (c.Do(base + "/api/certificates/select", &select) != 200) throw std::runtime_error("select: " + c.body);
  return token;
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--path") o.path = v;
    else if (k == "--pin") o.pin = v;
    else if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--reuse") o.reuse = v != "0";
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (const char* pin = std::getenv("BENCH_PIN"); o.pin.empty() && pin) o.pin = pin;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = fmt::format("http://127.0.0.1:{}", o.port);
  const bool sign = o.path == "/api/sign";
  std::string token;
  try {
    if (sign) token = Login(o, base);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "login failed: %s\n", e.what());
    return 1;
  }

  std::atomic<long> ok{0}, failed{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(o.clients));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&, t] {
      Client c;
      c.reuse = o.reuse;
      if (sign) c.headers = curl_slist_append(c.headers, ("Authorization: Bearer " + token).c_str());
      const std::string url = base + o.path;
      const std::string form = "data=" + Escape(o.data);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        long status = c.Do(url, sign ? &form : nullptr);
        auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        latencies[static_cast<size_t>(t)].push_back(dt);
        if (status == 200) {
          ++ok;
        } else {
          ++failed;
          if (failed == 1) std::fprintf(stderr, "first failure: %ld %s\n", status, c.body.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  fmt::print("| {} | {} | {} | {} | {} | {:.0f} | {:.2f} | {:.2f} |\n", o.path, o.reuse ? "keep-alive" : "new",
             o.clients, ok.load(), failed.load(),
             static_cast<double>(ok.load()) / elapsed, Percentile(all, 0.5), Percentile(all, 0.99));
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
