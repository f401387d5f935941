// The tray program as a user meets it: on an Xvfb display with trayer as
// the tray host, on a SoftHSM2 token, driven with xdotool and over HTTP.
// Screenshots of each step are kept under build/artefacts/tray/.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"

namespace traytest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPIN = "135790";
constexpr const char* kOrigin = "https://app.tindral.ro";

std::string TrayPath() { return std::string(CHIPKEY_BINARY_DIR) + "/src/cmd/chipkey-tray/chipkey-tray"; }

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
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
        "quit-wait=3s,confirm-timeout=30s,confirm-arm=300ms";
    env["QT_QPA_PLATFORM"] = "xcb";
    // Under the sanitizers: the system libraries Qt loads keep a few
    // allocations to the end (D-Bus, fontconfig); those are not ours.
    const fs::path supp = h / "lsan.supp";
    if (!fs::exists(supp)) testsupport::WriteFile(supp, "leak:libdbus-1.so\nleak:libfontconfig.so\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env["LSAN_OPTIONS"] = (lsan != nullptr && *lsan != '\0' ? std::string(lsan) + ":" : "") + "suppressions=" + supp.string();
    env["RELAY_BROKER_URL"] = "";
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
  std::pair<int, std::string> SignPDF(const std::string& bearer, const std::string& pdf) {
    auto c = Client();
    httplib::Headers h{{"Origin", kOrigin}, {"Authorization", "Bearer " + bearer}};
    httplib::MultipartFormDataItems items = {{"pdf", pdf, "contract.pdf", "application/pdf"},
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

  fs::path PINFile() const { return home_.path() / "config" / "TindralZarozad" / "pin.dpapi"; }

  static Token* token_;
  testsupport::TempDir home_;
  int port_ = 0;
  std::unique_ptr<Desktop> desk_;
  std::unique_ptr<Process> agent_;
};
Token* TrayE2ETest::token_ = nullptr;

TEST_F(TrayE2ETest, ASecondAgentExitsAtOnceAndTheFirstCarriesOn) {
  StartDesktop(true);
  StartAgent();
  Shot("agent");
  auto second = Launch({}, "second.log");
  EXPECT_EQ(second->WaitExit(10s), std::optional<int>(0));
  EXPECT_EQ(second->Log(), "");
  EXPECT_TRUE(agent_->Running());
  EXPECT_EQ(Get("/api/health").first, 200);
}

TEST_F(TrayE2ETest, RunsAndServesWithoutATrayHost) {
  StartDesktop(false);
  StartAgent();
  EXPECT_NE(agent_->Log().find("no notification area"), std::string::npos) << agent_->Log();
  EXPECT_EQ(Get("/api/health").first, 200);
  Shot("no-tray-host");
  // Without a menu, SIGTERM (logout) is how it ends: the same way as Quit.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->WaitExit(20s), std::optional<int>(0)) << agent_->Log();
}

// The two invocations that show one window and end, without an agent.
TEST_F(TrayE2ETest, AboutAndUnlockInvocationsShowTheirWindows) {
  StartDesktop(true);

  auto about = Launch({"--about"}, "about.log");
  auto windows = desk_->WaitForWindow("Despre Tindral Zirivov");
  ASSERT_EQ(windows.size(), 1u) << about->Log();
  Shot("about");
  Desktop::Geometry g = desk_->WindowGeometry(windows[0]);
  EXPECT_EQ(g.w, 460);
  desk_->ClickIn(windows[0], 176 + 44, g.h - 52 + 17);  // "Închide"
  EXPECT_EQ(about->WaitExit(10s), std::optional<int>(0)) << about->Log();

  // The first matching argument decides.
  auto unlock = Launch({"--verbose", "/unlock", "about"}, "unlock.log");
  windows = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(windows.size(), 1u) << unlock->Log();
  std::string pinDialog = windows[0];
  desk_->ClickIn(pinDialog, 38 + 20, 128 + 10);  // the PIN field
  desk_->Type(kPIN);
  Shot("unlock");
  desk_->ClickIn(pinDialog, 250 + 63, 230 + 17);  // "Deblochează"
  // The information box takes its place.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(PINFile()) ? false : true; }, 10s));
  windows = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_NE(windows[0], pinDialog);
  Shot("unlock-saved");
  desk_->Keys({"Return"});
  EXPECT_EQ(unlock->WaitExit(10s), std::optional<int>(0)) << unlock->Log();
}

// The web page unlocks the agent, a wrong PIN is answered without the
// token, a confirmation on screen grants one PDF, and Lock from the tray
// menu ends it all.
TEST_F(TrayE2ETest, WebUnlockConfirmedSigningAndLockFromTheMenu) {
  StartDesktop(true);
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return !Slot().is_null(); }, 20s)) << Get("/api/slots").second;
  nlohmann::json slot = Slot();
  const std::string slotID = std::to_string(slot["slot_id"].get<unsigned long>());
  const std::string module = std::to_string(slot["module_index"].get<int>());

  // Web unlock: the PIN is stored and the supervisor opens the session.
  ASSERT_FALSE(fs::exists(PINFile()));
  auto [st, body] = PostForm("/api/authenticate", {{"pin", kPIN}, {"slot_id", slotID}, {"module_index", module}});
  ASSERT_EQ(st, 200) << body << agent_->Log();
  const std::string bearer = nlohmann::json::parse(body)["token"];
  EXPECT_TRUE(fs::exists(PINFile()));
  EXPECT_EQ(Get("/api/certificates", bearer).first, 200);
  Shot("unlocked");

  // A wrong PIN while the session is open is compared with the stored one:
  // refused, and the token never saw it.
  auto [wst, wbody] =
      PostForm("/api/authenticate", {{"pin", "000000"}, {"slot_id", slotID}, {"module_index", module}});
  EXPECT_NE(wst, 200) << wbody;
  slot = Slot();
  EXPECT_FALSE(slot.value("pin_count_low", false)) << slot.dump();
  EXPECT_FALSE(slot.value("pin_final_try", false)) << slot.dump();
  EXPECT_FALSE(slot.value("pin_locked", false)) << slot.dump();

  // The page asks for one document; the dialog shows; a click grants it.
  auto approval = std::async(std::launch::async, [&] {
    auto c = Client();
    auto r = c.Post("/api/approve", httplib::Headers{{"Origin", kOrigin}}, R"({"documents":["contract.pdf"]})",
                    "application/json");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  });
  auto dialogs = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(dialogs.size(), 1u) << agent_->Log();
  Desktop::Geometry g = desk_->WindowGeometry(dialogs[0]);
  EXPECT_EQ(g.w, 430);
  EXPECT_EQ(g.h, 252 + 20);
  Shot("confirm");
  // Presses count only after the arm delay (300 ms here) from showing.
  std::this_thread::sleep_for(1s);
  desk_->ClickIn(dialogs[0], 280 + 63, 202 + 20 + 17);  // "Semnează"
  ASSERT_EQ(approval.wait_for(20s), std::future_status::ready);
  auto [ast, abody] = approval.get();
  ASSERT_EQ(ast, 200) << abody;
  const std::string grant = nlohmann::json::parse(abody)["token"];

  // Raw data is never signable under a document grant.
  auto [sst, sbody] = PostForm("/api/sign", {{"data", "aGVsbG8="}}, grant);
  EXPECT_EQ(sst, 403) << sbody;

  // One PDF passes the validators; a second is refused.
  const std::string pdf = testpdfs::Make();
  auto [pst, signedPdf] = SignPDF(grant, pdf);
  ASSERT_EQ(pst, 200) << signedPdf;
  EXPECT_EQ(token_->check.All(pdf, signedPdf), "");
  EXPECT_NE(SignPDF(grant, pdf).first, 200);

  // Lock from the menu: a click on the tray icon opens it; the keyboard
  // walks up from "Ieșire" to "Blochează" whatever the unlock item's state.
  auto panel = desk_->TrayPanel();
  ASSERT_TRUE(panel.has_value());
  desk_->ClickAt(panel->x + panel->w / 2, panel->y + panel->h / 2);
  std::this_thread::sleep_for(700ms);
  Shot("menu");
  desk_->Keys({"Up", "Up", "Up", "Up", "Up"});
  Shot("menu-lock");
  desk_->Keys({"Return"});
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(PINFile()); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return Get("/api/certificates", bearer).first != 200; }, 10s));
  EXPECT_TRUE(WaitFor(
      [&] { return nlohmann::json::parse(Get("/api/health").second, nullptr, false).value("unlocked", true) == false; },
      10s));
  std::this_thread::sleep_for(500ms);  // the menu's lines follow the state
  desk_->ClickAt(panel->x + panel->w / 2, panel->y + panel->h / 2);
  std::this_thread::sleep_for(700ms);
  Shot("locked-menu");

  // "Ieșire": the session closes, the icon goes, the agent ends.
  desk_->Keys({"Up", "Return"});
  EXPECT_EQ(agent_->WaitExit(20s), std::optional<int>(0)) << agent_->Log();
  Shot("quit");
}

}  // namespace
}  // namespace traytest
