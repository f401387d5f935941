// The tray program as a user meets it: on an Xvfb display with trayer as
// the tray host, on a SoftHSM2 token, driven with xdotool and over HTTP.
// Screenshots of each step are kept under build/artefacts/tray/.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tray_fixture.h"

namespace traytest {
namespace {

// A timestamp authority that takes connections on loopback and never
// answers; they are closed when it ends.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    HangUp();
    ::close(fd_);
  }
  // Closes every connection taken and takes no more.
  void HangUp() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::mutex mu_;  // guards held_
  std::vector<int> held_;
};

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

// Wrong PINs from pages are compared on this computer and counted: after
// three in a row pages are refused, the right PIN too, until the user types
// the PIN at the tray. None of it costs a try on the token.
TEST_F(TrayE2ETest, ThreeWrongPINsFromPagesStopPageLoginsWithoutATokenTry) {
  StartDesktop(true);
  StartAgent();
  const std::string bearer = UnlockFromPage();
  ASSERT_NE(bearer, "") << agent_->Log();
  const nlohmann::json slot = Slot();
  const httplib::Params where = {{"slot_id", std::to_string(slot["slot_id"].get<unsigned long>())},
                                 {"module_index", std::to_string(slot["module_index"].get<int>())}};
  auto login = [&](const std::string& pin) {
    httplib::Params form = where;
    form.emplace("pin", pin);
    return PostForm("/api/authenticate", form);
  };

  for (const char* wrong : {"000000", "111111", "222222"}) {
    auto [st, body] = login(wrong);
    EXPECT_EQ(st, 401) << wrong << " " << body;
  }
  auto [st, body] = login(kPIN);
  EXPECT_EQ(st, 429) << body;
  EXPECT_EQ(nlohmann::json::parse(body, nullptr, false).value("error", ""),
            "prea multe PIN-uri greșite trimise din pagini web: autentificarea din pagini este oprită; deschide "
            "meniul agentului din bară și alege „Deblochează token...” (sau „Blochează”)");
  // The page's earlier session ended with its first new login.
  EXPECT_EQ(PostForm("/api/sign", {{"data", "aGVsbG8="}}, bearer).first, 401);
  EXPECT_TRUE(agent_->WaitForLog("wrong PINs in a row from pages", 5s)) << agent_->Log();

  // The token never saw a page's PIN: its flags are clear and the token's
  // own tool logs in with the PIN.
  const nlohmann::json after = Slot();
  EXPECT_FALSE(after.value("pin_count_low", false)) << after.dump();
  EXPECT_FALSE(after.value("pin_final_try", false)) << after.dump();
  const std::string listed =
      traytest::Run({"pkcs11-tool", "--module", testsupport::SoftHsmToken::ModulePath(), "--login", "--pin", kPIN,
           "--list-objects", "--type", "privkey"},
          {{"SOFTHSM2_CONF", token_->token.confPath().string()}}, 20s);
  EXPECT_NE(listed.find("Private Key Object"), std::string::npos) << listed;

  // A restart of the agent keeps the refusal.
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->WaitExit(20s), std::optional<int>(0)) << agent_->Log();
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return !Slot().is_null(); }, 20s));
  EXPECT_EQ(login(kPIN).first, 429);

  // The user types the PIN at the tray ("Deblochează token...", offered
  // over the open session): pages may log in again.
  ASSERT_TRUE(WaitForDot(Dot::OK, 20s)) << agent_->Log();
  MenuItemFromBottom(6);
  auto windows = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(windows.size(), 1u) << agent_->Log();
  desk_->ClickIn(windows[0], 38 + 20, 128 + 10);  // the PIN field
  desk_->Type(kPIN);
  Shot("pin-at-the-tray");
  desk_->Keys({"Return"});
  ASSERT_TRUE(WaitFor([&] { return login(kPIN).first == 200; }, 20s)) << agent_->Log();
}

// The keyboard can only refuse a signature: Enter, typed text and Space
// never approve it, and neither does a mouse press on "Semnează" that began
// before the dialog was armed and ends after.
TEST_F(TrayE2ETest, TheKeyboardAndAnEarlyPressNeverApprove) {
  timingExtra_ = ",confirm-arm=1500ms";  // room to press before arming
  StartDesktop(true);
  StartAgent();
  ASSERT_NE(UnlockFromPage(), "") << agent_->Log();
  const int buttonY = 202 + 20 + 17;  // one document line

  auto approval = AskApproval({"contract.pdf"});
  auto dialogs = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(dialogs.size(), 1u) << agent_->Log();
  desk_->PressIn(dialogs[0], 280 + 63, buttonY);  // "Semnează", held down
  std::this_thread::sleep_for(3s);                 // past the arm delay
  desk_->Release();
  desk_->Keys({"Return", "KP_Enter"});
  desk_->Type("Semnez");
  Shot("keys");
  EXPECT_EQ(approval.wait_for(1s), std::future_status::timeout) << "answered by a stray key or an early press";
  EXPECT_EQ(desk_->WaitForWindow("Tindral Zirivov", 1s).size(), 1u);
  // Space presses the focused button: "Refuză".
  desk_->Keys({"space"});
  ASSERT_EQ(approval.wait_for(20s), std::future_status::ready);
  auto [st, body] = approval.get();
  EXPECT_EQ(st, 403) << body;

  // Esc refuses as well.
  auto second = AskApproval({"contract.pdf"});
  dialogs = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(dialogs.size(), 1u) << agent_->Log();
  std::this_thread::sleep_for(2s);  // armed
  desk_->Keys({"Escape"});
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.get().first, 403);
  EXPECT_TRUE(desk_->WaitWindowGone("Tindral Zirivov"));
}

// A grant covers the documents the user saw: an upload under another name
// is refused and spends nothing, and the confirmed document then signs.
TEST_F(TrayE2ETest, AGrantSignsOnlyTheConfirmedDocument) {
  StartDesktop(true);
  StartAgent();
  ASSERT_NE(UnlockFromPage(), "") << agent_->Log();

  auto approval = AskApproval({"a.pdf"});
  auto dialogs = desk_->WaitForWindow("Tindral Zirivov");
  ASSERT_EQ(dialogs.size(), 1u) << agent_->Log();
  std::this_thread::sleep_for(1s);  // armed
  Shot("confirm-a");
  desk_->ClickIn(dialogs[0], 280 + 63, 202 + 20 + 17);  // "Semnează"
  ASSERT_EQ(approval.wait_for(20s), std::future_status::ready);
  auto [ast, abody] = approval.get();
  ASSERT_EQ(ast, 200) << abody;
  const std::string grant = nlohmann::json::parse(abody)["token"];

  const std::string pdf = testpdfs::Make();
  auto [rst, rbody] = SignPDF(grant, pdf, "contract_vanzare.pdf");
  EXPECT_EQ(rst, 403) << rbody;
  EXPECT_EQ(nlohmann::json::parse(rbody, nullptr, false),
            nlohmann::json({{"error", "documentul „contract_vanzare.pdf” nu este printre cele confirmate pe "
                                      "calculator sau a fost deja semnat; cere din nou confirmarea pentru el"}}));

  auto [pst, signedPdf] = SignPDF(grant, pdf, "a.pdf");
  ASSERT_EQ(pst, 200) << signedPdf.substr(0, 300) << agent_->Log();
  EXPECT_EQ(token_->check.All(pdf, signedPdf), "");
}

// Lock from the menu while a signature waits for a silent timestamp
// authority: the logged state and the icon change at once, and the page's
// session is refused, while the signature is still running.
TEST_F(TrayE2ETest, LockShowsAtOnceWhileASignatureWaitsForItsTimestamp) {
  StartDesktop(true);
  StartAgent();
  const std::string bearer = UnlockFromPage();
  ASSERT_NE(bearer, "") << agent_->Log();
  ASSERT_TRUE(WaitForDot(Dot::OK)) << IconDot();

  SilentServer tsa;
  auto signing = std::async(std::launch::async, [&] {
    auto c = Client();
    c.set_read_timeout(120s);
    httplib::MultipartFormDataItems items = {{"pdf", testpdfs::Make(), "a.pdf", "application/pdf"},
                                             {"tsa_url", tsa.URL(), "", ""}};
    auto r = c.Post("/api/sign-pdf", {{"Origin", kOrigin}, {"Authorization", "Bearer " + bearer}}, items);
    return r ? r->status : 0;
  });
  ASSERT_TRUE(WaitFor([&] { return tsa.Accepted() > 0; }, 30s)) << agent_->Log();

  const std::string locked = "[tray] state: Neîmperecheat - vezi Tindral\n";
  const int before = LogCount(locked);
  MenuItemFromBottom(5);  // "Blochează"
  EXPECT_TRUE(WaitFor([&] { return LogCount(locked) > before && IconDot() == Dot::None; }, 2s))
      << IconDot() << "\n" << agent_->Log();
  Shot("locked-while-signing");
  EXPECT_EQ(signing.wait_for(0s), std::future_status::timeout) << "the signature was not held";
  EXPECT_NE(Get("/api/certificates", bearer).first, 200);
  EXPECT_FALSE(fs::exists(PINFile()));

  // The authority hangs up: the signature ends, and with it the session.
  tsa.HangUp();
  ASSERT_EQ(signing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(agent_->WaitForLog("[tray] state: Neîmperecheat - vezi Tindral\n", 10s));
  EXPECT_EQ(agent_->Log().find("[tray] state: Activ", agent_->Log().rfind(locked)), std::string::npos);
}

}  // namespace
}  // namespace traytest
