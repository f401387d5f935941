// The tray program's end-to-end fixture: a SoftHSM2 token with its chain
// served over loopback, an Xvfb desktop, the program as a process with a
// private home, and the local API over HTTP.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"

namespace traytest {

namespace fs = std::filesystem;

constexpr const char* kPIN = "135790";
constexpr const char* kOrigin = "https://app.tindral.ro";

inline std::string TrayPath() { return std::string(CHIPKEY_BINARY_DIR) + "/src/cmd/chipkey-tray/chipkey-tray"; }

using testsupport::FreePort;

// The status dot of the tray icon, by the colours the icons paint.
enum class Dot { None, OK, Warn, Err };

inline std::ostream& operator<<(std::ostream& o, Dot d) {
  static const char* names[] = {"none", "OK", "warn", "error"};
  return o << names[static_cast<int>(d)];
}

// The signer's key and certificate on a SoftHSM2 token; the rest of the
// chain is fetched from a loopback server, as with real tokens.
struct Token {
  testsupport::HttpServer issuers;
  testsupport::TestPKI pki;
  testsupport::SoftHsmToken token{"Chipkey Semnare", kPIN};
  signcheck::Validators check;

  Token() : pki(MakePKI(issuers)), check(pki.root.certPEM) {
    issuers.Set("/ca/issuing.cer", 200, "application/pkix-cert", pki.intermediate.cert.der());
    issuers.Set("/ca/root.cer", 200, "application/pkix-cert", pki.root.cert.der());
    token.Import(pki.leaf, "Semnătură calificată", "\x01");
  }
  static testsupport::TestPKI MakePKI(const testsupport::HttpServer& s) {
    testsupport::PKIOptions o;
    o.leafCommonName = "Ion Popescu";
    o.leafCAIssuers = {s.URL("/ca/issuing.cer")};
    o.intermediateCAIssuers = {s.URL("/ca/root.cer")};
    return testsupport::TestPKI::Create(o);
  }
};

class TrayE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_ = new Token(); }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }

  void SetUp() override {
    fs::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
    port_ = FreePort();
  }

  // The screenshots of this test: <artefacts>/<test name>-<step>.png.
  void Shot(const std::string& step) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    desk_->Screenshot(ArtefactDir() / (std::string(info->name()) + "-" + step + ".png"));
  }

  void StartDesktop(bool trayHost) { desk_ = std::make_unique<Desktop>(home_.path(), trayHost); }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = desk_->Env();
    const fs::path h = home_.path();
    env["HOME"] = h.string();
    env["XDG_CONFIG_HOME"] = (h / "config").string();
    env["XDG_DATA_HOME"] = (h / "data").string();
    env["XDG_RUNTIME_DIR"] = (h / "run").string();
    env["CHIPKEY_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    env["CHIPKEY_PKCS11_MODULES"] = testsupport::SoftHsmToken::ModulePath();
    env["SOFTHSM2_CONF"] = token_->token.confPath().string();
    env["CHIPKEY_TRAY_TIMING"] =
        "no-pin=200ms,bad-pin=200ms,no-token=300ms,token-busy=300ms,session-open=300ms,error=300ms,"
        "local-poll=200ms,unlock-poll=50ms,unlock-deadline=20s,listen-retry=200ms,serve-restart=200ms,"
        "quit-wait=3s,confirm-timeout=30s,confirm-arm=300ms" +
        timingExtra_;
    env["QT_QPA_PLATFORM"] = "xcb";
    // Under the sanitizers: the system libraries Qt loads keep a few
    // allocations to the end (D-Bus, fontconfig); those are not ours.
    const fs::path supp = h / "lsan.supp";
    if (!fs::exists(supp)) testsupport::WriteFile(supp, "leak:libdbus-1.so\nleak:libfontconfig.so\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env["LSAN_OPTIONS"] = (lsan != nullptr && *lsan != '\0' ? std::string(lsan) + ":" : "") + "suppressions=" + supp.string();
    env["RELAY_BROKER_URL"] = "";
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    return env;
  }

  std::unique_ptr<Process> Launch(const std::vector<std::string>& args, const std::string& logName) {
    std::vector<std::string> argv = {TrayPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, Env(), home_.path() / logName);
  }

  // The agent, started and ready.
  void StartAgent() {
    agent_ = Launch({}, "agent.log");
    ASSERT_TRUE(agent_->WaitForLog("Tindral Zirivov supervisor pornit\n", 20s)) << agent_->Log();
    ASSERT_TRUE(WaitFor([&] { return Get("/api/health").first == 200; }, 20s)) << agent_->Log();
  }

  template <class F>
  static bool WaitFor(F cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(60s);
    return c;
  }
  std::pair<int, std::string> Get(const std::string& path, const std::string& bearer = "") {
    auto c = Client();
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    auto r = c.Get(path, h);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  std::pair<int, std::string> PostForm(const std::string& path, const httplib::Params& form,
                                       const std::string& bearer = "") {
    auto c = Client();
    httplib::Headers h{{"Origin", kOrigin}};
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    auto r = c.Post(path, h, form);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  std::pair<int, std::string> SignPDF(const std::string& bearer, const std::string& pdf,
                                      const std::string& name = "contract.pdf") {
    auto c = Client();
    httplib::Headers h{{"Origin", kOrigin}, {"Authorization", "Bearer " + bearer}};
    httplib::MultipartFormDataItems items = {{"pdf", pdf, name, "application/pdf"},
                                             {"reason", "Aprobat", "", ""}};
    auto r = c.Post("/api/sign-pdf", h, items);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  // The token's slot as the API lists it.
  nlohmann::json Slot() {
    auto [status, body] = Get("/api/slots");
    if (status != 200) return nullptr;
    const nlohmann::json list = nlohmann::json::parse(body, nullptr, false);
    if (!list.is_object() || !list.contains("slots")) return nullptr;
    for (const auto& s : list["slots"]) {
      if (s.value("has_token", false)) return s;
    }
    return nullptr;
  }

  // The page unlocks the agent with the PIN (the supervisor opens the
  // session); the bearer of the API session, "" when refused.
  std::string UnlockFromPage() {
    if (!WaitFor([&] { return !Slot().is_null(); }, 20s)) return "";
    const nlohmann::json slot = Slot();
    auto [st, body] =
        PostForm("/api/authenticate", {{"pin", kPIN},
                                       {"slot_id", std::to_string(slot["slot_id"].get<unsigned long>())},
                                       {"module_index", std::to_string(slot["module_index"].get<int>())}});
    if (st != 200) return "";
    return nlohmann::json::parse(body, nullptr, false).value("token", "");
  }

  // The page asks the user to confirm signing these documents; the answer
  // comes once the dialog is closed.
  std::future<std::pair<int, std::string>> AskApproval(const nlohmann::json& documents) {
    return std::async(std::launch::async, [this, body = nlohmann::json({{"documents", documents}}).dump()] {
      auto c = Client();
      auto r = c.Post("/api/approve", httplib::Headers{{"Origin", kOrigin}}, body, "application/json");
      return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
    });
  }

  // How many times the agent's log holds text.
  int LogCount(const std::string& text) const {
    const std::string log = agent_->Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
  }
  // Waits until the log holds text more than `before` times.
  bool WaitForLogCount(const std::string& text, int before, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return LogCount(text) > before; }, limit);
  }

  // The dot the tray icon shows now.
  Dot IconDot() {
    auto panel = desk_->TrayPanel();
    if (!panel) return Dot::None;
    const std::string px = desk_->Pixels(*panel);
    struct Colour {
      Dot dot;
      int r, g, b;
    } colours[] = {{Dot::OK, 15, 157, 110}, {Dot::Warn, 245, 166, 35}, {Dot::Err, 225, 29, 72}};
    int counts[4] = {0, 0, 0, 0};
    for (size_t i = 0; i + 2 < px.size(); i += 3) {
      const int r = static_cast<unsigned char>(px[i]), g = static_cast<unsigned char>(px[i + 1]),
                b = static_cast<unsigned char>(px[i + 2]);
      for (const auto& c : colours) {
        if (std::abs(r - c.r) <= 8 && std::abs(g - c.g) <= 8 && std::abs(b - c.b) <= 8) {
          counts[static_cast<int>(c.dot)]++;
        }
      }
    }
    Dot best = Dot::None;
    int most = 3;  // a few pixels of an edge are no dot
    for (Dot d : {Dot::OK, Dot::Warn, Dot::Err}) {
      if (counts[static_cast<int>(d)] > most) {
        most = counts[static_cast<int>(d)];
        best = d;
      }
    }
    return best;
  }
  bool WaitForDot(Dot want, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return IconDot() == want; }, limit);
  }

  // Opens the tray menu and chooses the item n places up from its end
  // (separators do not count): 1 "Ieșire", 2 "Despre", 4 "Repornește
  // agentul", 5 "Blochează".
  void MenuItemFromBottom(int n) {
    auto panel = desk_->TrayPanel();
    ASSERT_TRUE(panel.has_value());
    desk_->ClickAt(panel->x + panel->w / 2, panel->y + panel->h / 2);
    std::this_thread::sleep_for(700ms);
    desk_->Keys(std::vector<std::string>(static_cast<size_t>(n), "Up"));
    Shot("menu-" + std::to_string(n));
    desk_->Keys({"Return"});
  }

  fs::path PINFile() const { return home_.path() / "config" / "TindralZarozad" / "pin.dpapi"; }

  inline static Token* token_ = nullptr;
  std::map<std::string, std::string> extraEnv_;  // over the environment above
  std::string timingExtra_;  // ",name=value" items over the timing above
  testsupport::TempDir home_;
  int port_ = 0;
  std::unique_ptr<Desktop> desk_;
  std::unique_ptr<Process> agent_;
};

}  // namespace traytest
