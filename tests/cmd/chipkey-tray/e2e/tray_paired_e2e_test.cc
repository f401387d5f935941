// The tray program paired with the portal: a page pairs it through the
// local API and the user confirms on screen; then the test broker and its
// phone ask for a two-phase signature and an ANAF listing (from the test
// Apache) through the tunnel, and the broker, the menu and a second pairing
// end the tunnel. What the tray shows is read from its status log and from
// the icon's dot on the screen.
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "apache_server.h"
#include "common/text.h"
#include "relay/real_signer.h"
#include "relay_broker/broker_process.h"
#include "scripts.h"
#include "tray_fixture.h"

namespace traytest {
namespace {

using nlohmann::json;

constexpr const char* kCode = "K7M2P9QX";
constexpr const char* kOnline = "[tray] state: Activ - semnare disponibilă\n";
constexpr const char* kLocalOnly = "[tray] state: Activ - semnare locală (telefonul cere împerechere)\n";
constexpr const char* kLocked = "[tray] state: Blocat - apasă Deblochează\n";
constexpr const char* kConnecting = "[tray] state: Se conectează...\n";
constexpr const char* kRestarting = "[tray] state: Se conectează... (repornire de la distanță)\n";

class PairedTrayE2ETest : public TrayE2ETest {
 protected:
  // The ANAF service on Apache, its server certificate from the token's PKI.
  static void SetUpTestSuite() {
    TrayE2ETest::SetUpTestSuite();
    const auto& pki = token_->pki;
    server_ = new testsupport::CertKey(
        testsupport::Issue({.commonName = "localhost", .extendedKeyUsage = "serverAuth"}, &pki.intermediate));
    apache_ = new anaftest::ApacheServer({
        .serverChainPEM = server_->certPEM + pki.intermediate.certPEM,
        .serverKeyPEM = server_->keyPEM,
        .clientCAPEM = pki.root.certPEM,
        .cgiScript = anaftest::kServiceScript,
        .nphScript = anaftest::kRawScript,
    });
  }
  static void TearDownTestSuite() {
    delete apache_;
    apache_ = nullptr;
    delete server_;
    server_ = nullptr;
    TrayE2ETest::TearDownTestSuite();
  }

  void SetUp() override {
    TrayE2ETest::SetUp();
    broker_ = std::make_unique<testsupport::RelayBroker>();
    // The phone's key reaches the agent with the tunnel's "ready".
    broker_->Command({{"cmd", "set"}, {"p_pub", broker_->phonePub()}});
    // One trust file for the broker's CA and the service's.
    const fs::path roots = home_.path() / "roots.pem";
    testsupport::WriteFile(roots, testsupport::ReadFile(broker_->caFile()) + token_->pki.root.certPEM);
    extraEnv_ = {{"RELAY_BROKER_URL", broker_->URL()},
                 {"SSL_CERT_FILE", roots.string()},
                 {"CHIPKEY_ANAF_HOST", apache_->HostPort()},
                 {"CHIPKEY_RELAY_SLOT_INDEX", ""},
                 {"CHIPKEY_RELAY_CERT_INDEX", ""}};
  }
  void TearDown() override {
    agent_.reset();
    broker_.reset();
  }

  // The page unlocks the agent with the PIN; the supervisor opens the
  // session and, not yet paired, serves local signing only.
  void WebUnlock() {
    ASSERT_TRUE(WaitFor([&] { return !Slot().is_null(); }, 20s)) << Get("/api/slots").second;
    const json slot = Slot();
    auto [st, body] = PostForm("/api/authenticate", {{"pin", kPIN},
                                                     {"slot_id", std::to_string(slot["slot_id"].get<unsigned long>())},
                                                     {"module_index", std::to_string(slot["module_index"].get<int>())}});
    ASSERT_EQ(st, 200) << body << agent_->Log();
  }

  // A portal page at origin asks to pair with kCode; the pairing dialog
  // shows and the user presses "Conectează" (or "Renunță"). The answer.
  std::pair<int, json> Pair(const std::string& origin, bool confirm, const std::string& step) {
    auto answer = std::async(std::launch::async, [&] {
      auto c = Client();
      auto r = c.Post("/api/enroll", httplib::Headers{{"Origin", origin}}, json({{"code", kCode}}).dump(),
                      "application/json");
      return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{0, json()};
    });
    auto dialogs = desk_->WaitForWindow("Tindral Zirivov");
    EXPECT_EQ(dialogs.size(), 1u) << agent_->Log();
    if (dialogs.size() != 1) return {0, json()};
    Desktop::Geometry g = desk_->WindowGeometry(dialogs[0]);
    EXPECT_EQ(g.w, 430);
    Shot(step);
    // Presses count only after the arm delay (300 ms here) from showing.
    std::this_thread::sleep_for(1s);
    const int buttonY = 202 + 20 + 17;  // one origin line
    if (confirm) {
      desk_->ClickIn(dialogs[0], 280 + 63, buttonY);  // "Conectează"
    } else {
      desk_->ClickIn(dialogs[0], 182 + 44, buttonY);  // "Renunță"
    }
    if (answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to the pairing request";
      return {0, json()};
    }
    EXPECT_TRUE(desk_->WaitWindowGone("Tindral Zirivov"));
    return answer.get();
  }

  // A tunnel event of the broker on connection conn.
  static testsupport::RelayBroker::Pred On(const std::string& ev, int conn) {
    return [ev, conn](const json& e) { return e.value("ev", "") == ev && e.value("conn", -1) == conn; };
  }
  static testsupport::RelayBroker::Pred TunnelClosed() {
    return [](const json& e) { return e.value("ev", "") == "closed" && e.value("role", "") == "tunnel"; };
  }

  // The broker's request and the agent's answer to it.
  json Ask(const std::string& type, const std::string& id, json payload, json approval = nullptr) {
    json f = {{"t", type}, {"id", id}, {"payload", std::move(payload)}};
    if (!approval.is_null()) f["approval"] = std::move(approval);
    broker_->Command({{"cmd", "send"}, {"frame", f}});
    const std::string result = type == "prepare-request" ? "prepare-result"
                               : type == "sign-request"  ? "sign-result"
                                                         : "anaf-result";
    auto ev = broker_->Next(
        [&](const json& e) {
          return e.value("ev", "") == "recv" && e.contains("frame") && e["frame"].value("t", "") == result &&
                 e["frame"].value("id", "") == id;
        },
        60s);
    if (!ev) {
      ADD_FAILURE() << "no " << result << " for " << id << "\n" << agent_->Log();
      return json::object();
    }
    return (*ev)["frame"];
  }

  // The agent, paired from kOrigin, with its tunnel up: the tunnel's
  // hello (with its connection number) from the broker.
  json StartOnline() {
    StartDesktop(true);
    StartAgent();
    WebUnlock();
    EXPECT_TRUE(WaitForLogCount(kLocalOnly, 0)) << agent_->Log();
    auto [st, body] = Pair(kOrigin, true, "pairing");
    EXPECT_EQ(st, 200) << body << agent_->Log();
    EXPECT_EQ(body, json({{"success", true}, {"message", "Agentul a fost conectat la acest cont Tindral"}}));
    auto enroll = broker_->Next("enroll");
    EXPECT_TRUE(enroll) << agent_->Log();
    if (enroll) {
      EXPECT_EQ((*enroll)["frame"].value("code", ""), kCode);
    }
    auto hello = broker_->Next("hello", 30s);
    EXPECT_TRUE(hello) << agent_->Log();
    if (!hello) return json::object();
    // The tunnel announces the certificate on the token.
    EXPECT_EQ((*hello)["frame"].value("cert_sha256", ""), relay::CertFingerprint(token_->pki.leaf.cert));
    EXPECT_TRUE(broker_->Next(On("auth_ok", hello->value("conn", -1)), 30s)) << agent_->Log();
    EXPECT_TRUE(WaitForLogCount(kOnline, 0)) << agent_->Log();
    return *hello;
  }

  static testsupport::CertKey* server_;
  static anaftest::ApacheServer* apache_;
  std::unique_ptr<testsupport::RelayBroker> broker_;
};
testsupport::CertKey* PairedTrayE2ETest::server_ = nullptr;
anaftest::ApacheServer* PairedTrayE2ETest::apache_ = nullptr;

std::string Unb64(const std::string& s) {
  std::string out;
  EXPECT_TRUE(common::Base64Decode(s, out)) << s;
  return out;
}

// Pairing confirmed on screen brings the tunnel up; through it the phone
// approves a signature and the portal reads ANAF; the broker restarts the
// agent and, later, drops the connection; Restart from the menu brings a
// new tunnel; Lock from the menu ends it.
TEST_F(PairedTrayE2ETest, PairsSignsRemotelyReadsANAFRestartsAndLocks) {
  const int tunnel = StartOnline().value("conn", -1);
  ASSERT_GT(tunnel, 0);
  EXPECT_TRUE(WaitForDot(Dot::OK)) << IconDot();
  Shot("online");

  // "Despre" from the menu: with the certificate's three rows, the pairing
  // ("Împerecheat ca") and the broker's host, eight rows in all.
  MenuItemFromBottom(2);
  auto about = desk_->WaitForWindow("Despre Tindral Zirivov");
  ASSERT_EQ(about.size(), 1u) << agent_->Log();
  const Desktop::Geometry g = desk_->WindowGeometry(about[0]);
  EXPECT_EQ(g.w, 460);
  EXPECT_EQ(g.h, 248 + 27 * 8);
  Shot("about");
  desk_->ClickIn(about[0], 176 + 44, g.h - 52 + 17);  // "Închide"
  EXPECT_TRUE(desk_->WaitWindowGone("Despre Tindral Zirivov"));

  // A two-phase signature: the phone approves the digest the agent
  // prepared, and that digest is what the signature carries.
  const std::string input = testpdfs::Make({.pageTree = {1}});
  const json payload = {{"pdf_b64", common::Base64Encode(input)},
                        {"doc_name", "Contract 7.pdf"},
                        {"page", 1},
                        {"llx", 320.0},
                        {"lly", 40.0},
                        {"scale", 1.0},
                        {"reason", "Aprobat pe telefon"}};
  json prepared = Ask("prepare-request", "r-1", payload);
  ASSERT_TRUE(prepared.contains("payload")) << prepared;
  const std::string hashB64 = prepared["payload"].value("hash_b64", "");
  const json approval =
      broker_->Command({{"cmd", "approve"}, {"req_id", "r-1"}, {"hash_b64", hashB64}})["approval"];
  json signedFrame = Ask("sign-request", "r-1", payload, approval);
  ASSERT_TRUE(signedFrame.contains("payload")) << signedFrame;
  const std::string signedPdf = Unb64(signedFrame["payload"].value("signed_pdf_b64", ""));
  ASSERT_EQ(signedPdf.rfind(input, 0), 0u) << signedPdf.substr(0, 200);
  EXPECT_EQ(token_->check.All(input, signedPdf), "");
  EXPECT_EQ(common::Base64Encode(signcheck::MessageDigest(signedPdf)), hashB64);

  // ANAF through the tunnel, over mutual TLS with the token's certificate.
  json listed = Ask("anaf-request", "a-1", {{"cmd", "lista"}, {"zile", 5}});
  ASSERT_TRUE(listed.contains("payload")) << listed;
  EXPECT_EQ(Unb64(listed["payload"].value("body_b64", "")), " \r\n\t\n{\"mesaje\":[],\"cerere\":\"zile=5\"}");
  auto served = apache_->LogLines("listaMesaje");
  ASSERT_FALSE(served.empty());
  EXPECT_NE(anaftest::Fields(served.back()).at(3).find("Ion Popescu"), std::string::npos) << served.back();

  // The broker asks for a restart: the tunnel closes, the session is
  // reopened with the stored PIN and a new tunnel comes up.
  const int onlineBefore = LogCount(kOnline);
  broker_->Command({{"cmd", "send"}, {"frame", {{"t", "restart"}, {"id", "x-1"}}}});
  ASSERT_TRUE(broker_->NextFrame("restart-ack"));
  ASSERT_TRUE(broker_->Next(On("closed", tunnel)));
  auto again = broker_->Next("auth_ok", 30s);
  ASSERT_TRUE(again) << agent_->Log();
  EXPECT_NE(again->value("conn", -1), tunnel);
  EXPECT_EQ(LogCount(kRestarting), 1) << agent_->Log();
  EXPECT_TRUE(WaitForLogCount(kOnline, onlineBefore)) << agent_->Log();
  EXPECT_TRUE(WaitForDot(Dot::OK)) << IconDot();

  // The broker drops the connection: the tray says it is connecting while
  // the tunnel reconnects by itself over the same session.
  const int connecting = LogCount(kConnecting), online = LogCount(kOnline);
  broker_->Command({{"cmd", "close"}});
  ASSERT_TRUE(broker_->Next(On("closed", again->value("conn", -1))));
  EXPECT_TRUE(WaitForLogCount(kConnecting, connecting)) << agent_->Log();
  auto reconnected = broker_->Next("auth_ok", 30s);
  ASSERT_TRUE(reconnected) << agent_->Log();
  EXPECT_TRUE(WaitForLogCount(kOnline, online)) << agent_->Log();

  // "Repornește agentul": the tunnel stops, the session is reopened with
  // the stored PIN and a new tunnel comes up.
  const int beforeRestart = LogCount(kOnline);
  MenuItemFromBottom(4);
  ASSERT_TRUE(broker_->Next(On("closed", reconnected->value("conn", -1)))) << agent_->Log();
  auto restarted = broker_->Next("auth_ok", 30s);
  ASSERT_TRUE(restarted) << agent_->Log();
  EXPECT_TRUE(WaitForLogCount(kOnline, beforeRestart)) << agent_->Log();
  EXPECT_TRUE(fs::exists(PINFile()));

  // Lock from the menu: the PIN is forgotten, the tunnel ends and stays
  // down, and the tray shows the agent locked.
  MenuItemFromBottom(5);
  ASSERT_TRUE(broker_->Next(On("closed", restarted->value("conn", -1)))) << agent_->Log();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(PINFile()); }, 10s));
  EXPECT_TRUE(WaitForLogCount(kLocked, 0)) << agent_->Log();
  EXPECT_TRUE(WaitForDot(Dot::Warn)) << IconDot();
  Shot("locked");
  const int hellos = broker_->Count("hello");
  std::this_thread::sleep_for(1500ms);  // several of the loop's passes
  EXPECT_EQ(broker_->Count("hello"), hellos) << agent_->Log();

  MenuItemFromBottom(1);
  EXPECT_EQ(agent_->WaitExit(20s), std::optional<int>(0)) << agent_->Log();
}

// A pairing the user declines changes nothing; one from another portal
// that the user confirms ends the old tunnel before the new one starts.
TEST_F(PairedTrayE2ETest, AReplacingPairingEndsTheOldTunnel) {
  const json first = StartOnline();
  const int tunnel = first.value("conn", -1);
  ASSERT_GT(tunnel, 0);
  const std::string firstAgent = first["frame"].value("agent_id", "");

  auto [declined, why] = Pair("https://www.tindral.ro", false, "declined");
  EXPECT_EQ(declined, 409);
  EXPECT_EQ(why, json({{"error", "împerecherea a fost anulată pe calculator"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(broker_->Count("enroll"), 1);
  EXPECT_EQ(broker_->Count(TunnelClosed()), 0) << agent_->Log();

  auto [st, body] = Pair("https://www.tindral.ro", true, "replacing");
  ASSERT_EQ(st, 200) << body << agent_->Log();
  ASSERT_TRUE(broker_->Next("enroll"));
  // The old tunnel closes after the new pairing and before the new
  // identity's tunnel says hello.
  ASSERT_TRUE(broker_->Next(On("closed", tunnel))) << agent_->Log();
  auto hello = broker_->Next("hello", 30s);
  ASSERT_TRUE(hello) << agent_->Log();
  EXPECT_NE((*hello)["frame"].value("agent_id", ""), firstAgent);
  auto auth = broker_->Next("auth_ok", 30s);
  ASSERT_TRUE(auth) << agent_->Log();
  EXPECT_EQ(auth->value("conn", -1), hello->value("conn", -2));
  EXPECT_TRUE(WaitForLogCount(kOnline, 1)) << agent_->Log();
  EXPECT_TRUE(WaitForDot(Dot::OK)) << IconDot();
  Shot("replaced");

  MenuItemFromBottom(1);
  EXPECT_EQ(agent_->WaitExit(20s), std::optional<int>(0)) << agent_->Log();
  EXPECT_TRUE(broker_->Next(TunnelClosed()));
}

// The portal's own page in a browser pairs the agent: a public https site
// that the user let reach this computer (Local Network Access), its JSON
// request preflighted, the dialog confirmed on screen.
TEST_F(PairedTrayE2ETest, APortalPageInTheBrowserPairsTheAgent) {
  if (std::system("command -v node >/dev/null && test -x /usr/bin/chromium") != 0) {
    GTEST_SKIP() << "node or chromium is not installed";
  }
  StartDesktop(true);
  StartAgent();
  WebUnlock();
  ASSERT_TRUE(WaitForLogCount(kLocalOnly, 0)) << agent_->Log();

  auto page = std::async(std::launch::async, [&] {
    return traytest::Run({"node", std::string(CHIPKEY_SOURCE_DIR) + "/tests/browser/drive.mjs", "--api",
                "http://127.0.0.1:" + std::to_string(port_), "--timeout", "90", "--https", "app.tindral.ro",
                "--loopback", "grant", "--flow", "pair", "--code", "k7m2p9qx"},
                         {}, 120s);
  });
  auto dialogs = desk_->WaitForWindow("Tindral Zirivov", 60s);
  ASSERT_EQ(dialogs.size(), 1u) << agent_->Log();
  Shot("browser-pairing");
  std::this_thread::sleep_for(1s);
  desk_->ClickIn(dialogs[0], 280 + 63, 202 + 20 + 17);  // "Conectează"
  ASSERT_EQ(page.wait_for(120s), std::future_status::ready);
  const json report = json::parse(page.get(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "the driver said nothing readable";
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["page"], json({{"status", 200},
                                  {"body", {{"success", true},
                                            {"message", "Agentul a fost conectat la acest cont Tindral"}}}}))
      << report.dump();

  // The code went to the broker as the page gave it, upper-cased; the
  // tunnel came up with the new identity.
  auto enroll = broker_->Next("enroll");
  ASSERT_TRUE(enroll);
  EXPECT_EQ((*enroll)["frame"].value("code", ""), kCode);
  ASSERT_TRUE(broker_->Next("auth_ok", 30s)) << agent_->Log();
  EXPECT_TRUE(WaitForLogCount(kOnline, 0)) << agent_->Log();
  EXPECT_TRUE(WaitForDot(Dot::OK)) << IconDot();
}

}  // namespace
}  // namespace traytest
