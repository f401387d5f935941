// The API as the tray serves it: a LiveClient lending a real token session
// (SoftHSM2) to the handler. PINs typed into pages are checked locally, the
// API sessions live and die with the token session, an on-screen grant signs
// documents only, and a web unlock waits without holding the device lock.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "agent/live_client.h"
#include "agent/session.h"
#include "api_fixture.h"
#include "common/sync.h"
#include "common/text.h"
#include "mock_config.h"
#include "pdfs/pdfs.h"
#include "pkcs11/client.h"
#include "testpki/testpki.h"
#include "web/respond.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;
using webtest::Verifies;

// Drives the HTTP API over a LiveClient backed by a real SoftHSM2 token session, with the test
// acting as the supervisor that opens, lends, clears and closes that session. The LiveAPI fixture
// builds the client from a stored-PIN source and an unlock callback, and both read their state
// under mu_ so tests can swap them while server threads call in. Over that client sit a handler
// and an ApiServer, and requests go through c_ or through extra clients on other threads.
// HeldSession pauses a signature in flight so the tests can check the order of signing and
// closing. The last test swaps SoftHSM2 for the scriptable module to count token calls.
constexpr char kPIN[] = "123456";
// The exact error text the handler returns for a PIN refused by the local comparison. The tests
// compare it verbatim, so it must match the handler's string byte for byte.
constexpr char kLocalRefusal[] = "PIN greșit (verificat local: nu s-a consumat nicio încercare pe token)";

// Every test signs and verifies with the leaf of this one small test PKI. The fixture constructor
// imports that leaf into the token.
const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

// A session passing everything to the real one, whose SignData can be held
// at its start until the test lets it go.
class HeldSession : public agent::LiveSession {
 public:
  // Wraps the session the supervisor would lend. Every call except SignData goes straight to
  // inner_ unchanged.
  explicit HeldSession(std::shared_ptr<agent::LiveSession> inner) : inner_(std::move(inner)) {}
  pkcs11::CertificateInfo CertInfo() const override { return inner_->CertInfo(); }
  common::Certificate Certificate() const override { return inner_->Certificate(); }
  std::vector<common::Certificate> Chain() const override { return inner_->Chain(); }
  // Closes entered first, so the test knows the handler is inside a signature, then blocks on
  // release. The token is reached only after the test releases it, and that window is where
  // ClosingWaitsForASignatureInProgress tries to close the session.
  common::Result<std::string> SignData(const std::string& data) const override {
    entered.Close();
    release.Wait();
    return inner_->SignData(data);
  }
  std::shared_ptr<common::Signer> Signer() const override { return inner_->Signer(); }
  pkcs11::SlotInfo SlotInfo() const override { return inner_->SlotInfo(); }

  // These are mutable so the const SignData can signal through them. The wrapper closes entered
  // and the test waits on it; the test closes release and the wrapper waits on it.
  mutable common::OneShot entered, release;

 private:
  std::shared_ptr<agent::LiveSession> inner_;
};

// The tray's arrangement: one live client, the handler over it, the stored
// PIN and the unlock callback under the test's control, and the supervisor's
// part (open, lend, clear, close) done by the test.
class LiveAPI : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so these variables reach only code that reads
  // the environment later, such as OpenTokenSession. The leaf is imported so the session finds
  // exactly one certificate.
  LiveAPI() {
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath().c_str(), 1);
    token_.Import(PKI().leaf, "Ion Popescu", "\x01");
  }
  // Resets the server first so no request thread still uses the lent session, then ends the
  // session. CloseSession is harmless when no session was opened because session_ is checked for
  // null.
  ~LiveAPI() override {
    server_.reset();
    CloseSession();
    unsetenv("CHIPKEY_PKCS11_MODULES");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }

  // The supervisor opening the session with the stored PIN and lending it.
  void OpenSession() {
    // Uses kPIN, which is also the PIN the stored-PIN source reports by default, so local checks
    // and the token agree.
    auto s = agent::OpenTokenSession(kPIN, -1, -1);
    ASSERT_TRUE(s) << s.error().text();
    session_ = std::move(*s);
    // The handler sees only the wrapped LiveSession. session_ keeps the TokenSession so the test
    // itself can close it later.
    live_->SetSession(agent::NewTokenLiveSession(session_));
  }
  // ... and ending it: the client first, then the token.
  void CloseSession() {
    // Clearing the client before closing the token stops new API calls from picking up a session
    // that is about to close. ClosingWaitsForASignatureInProgress shows that HasSession is already
    // false here while the call as a whole still waits for a held signature.
    live_->ClearSession();
    if (session_) (void)session_->Close();
    session_.reset();
  }

  // Changes what the stored-PIN source reports. found=false models a PIN that was never stored;
  // pin="" with found=true models an empty stored PIN.
  void Store(const std::string& pin, bool found) {
    std::lock_guard lock(mu_);
    storedPIN_ = pin;
    pinFound_ = found;
  }
  // Installs the function the unlock callback runs. Passing an empty function makes logins without
  // a session fail.
  void OnUnlock(agent::UnlockFunc f) {
    std::lock_guard lock(mu_);
    unlock_ = std::move(f);
  }

  httplib::Result Login(const std::string& pin) {
    return c_->Post("/api/authenticate", httplib::Params{{"pin", pin}, {"slot_id", "0"}});
  }
  // Returns the empty string when the request fails outright, after recording the failure, so
  // callers need no separate check before using the bearer.
  std::string LoginToken(const std::string& pin = kPIN) {
    auto r = Login(pin);
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    return Body(r).value("token", "");
  }
  // Sends the JSON body with a fixed Origin header. The approver set by the test decides what the
  // dialog answers.
  httplib::Result Approve(const std::string& body) {
    return c_->Post("/api/approve", {{"Origin", "https://app.tindral.ro"}}, body, "application/json");
  }
  httplib::Result SignData(const std::string& bearer, const std::string& data) {
    return c_->Post("/api/sign", webtest::Bearer(bearer), httplib::Params{{"data", data}});
  }

  testsupport::TempDir home_;
  testsupport::SoftHsmToken token_{"Semnătură", kPIN};
  std::mutex mu_;  // guards storedPIN_, pinFound_, unlock_
  std::string storedPIN_ = kPIN;
  bool pinFound_ = true;
  agent::UnlockFunc unlock_;
  // Both callbacks hold mu_ only to copy state out. The unlock function is copied and then called
  // after the lock is released, so an unlock that blocks, as in HealthAnswersWhileAWebUnlockWaits,
  // never holds mu_ while it waits.
  std::shared_ptr<agent::LiveClient> live_ = agent::NewLiveClient(
      agent::ConstantTimePIN([this] {
        std::lock_guard lock(mu_);
        return std::pair{storedPIN_, pinFound_};
      }),
      [this](const std::string& pin) -> common::Status {
        agent::UnlockFunc f;
        {
          std::lock_guard lock(mu_);
          f = unlock_;
        }
        // With no callback installed, a login without a session fails with this status and never
        // reaches the token.
        if (!f) return common::Fail("no unlock in this test");
        return f(pin);
      });
  // Declared after live_ so the members initialize in this order: client, handler over it, server
  // over the handler, then a client of that server. Destruction runs in reverse order.
  std::shared_ptr<agent::TokenSession> session_;
  std::shared_ptr<ChipkeyHandler> handler_ = NewChipkeyHandlerWithClient(live_);
  std::unique_ptr<webtest::ApiServer> server_ = std::make_unique<webtest::ApiServer>(handler_);
  std::unique_ptr<httplib::Client> c_ = server_->Client();
};

// A wrong PIN is answered 401 with the local refusal. The right PIN yields a bearer that can list
// certificates, select one and sign, and the token afterwards shows no failed try.
TEST_F(LiveAPI, WithASessionPINsAreCheckedLocally) {
  OpenSession();
  auto wrong = Login("000000");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(Body(wrong)["error"], kLocalRefusal) << wrong->body;
  EXPECT_EQ(Body(wrong)["success"], false);

  const std::string bearer = LoginToken();
  auto certs = Body(c_->Get("/api/certificates", webtest::Bearer(bearer)));
  ASSERT_EQ(certs["certificates"].size(), 1u) << certs.dump();
  EXPECT_EQ(certs["certificates"][0]["label"], "Ion Popescu");

  struct Case {
    const char* index;
    int status;
    json body;
  };
  // The token holds a single certificate, so index 1 is past the end (size 1) and is rejected,
  // while index 0 selects it.
  const Case selects[] = {
      {"1", 400, {{"error", "Certificate index out of range"}}},
      {"0", 200, {{"success", true}, {"message", "Certificate selected successfully"}, {"label", "Ion Popescu"}}},
  };
  for (const auto& tc : selects) {
    auto r = c_->Post("/api/certificates/select", webtest::Bearer(bearer), httplib::Params{{"index", tc.index}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.index;
    EXPECT_EQ(Body(r), tc.body) << tc.index;
  }

  const std::string data = "ordin de plată 12";
  auto sig = SignData(bearer, data);
  ASSERT_EQ(sig->status, 200) << sig->body;
  std::string raw;
  // The signature comes back as base64. It is decoded and checked against the leaf certificate
  // over the same bytes that were sent.
  ASSERT_TRUE(common::Base64Decode(Body(sig)["signature"].get<std::string>(), raw));
  EXPECT_TRUE(Verifies(PKI().leaf.cert, data, raw));

  // An API logout leaves the token session to its owner.
  EXPECT_EQ(c_->Post("/api/logout", webtest::Bearer(bearer), "", "text/plain")->status, 200);
  EXPECT_TRUE(live_->HasSession());

  // The wrong PIN never reached the token: once the session is closed, the
  // token shows no failed try.
  CloseSession();
  // A fresh PKCS#11 client, opened after the session is closed, reads the token's PIN counters.
  // Any of the three flags being set would mean a failed login had reached the token.
  auto probe = pkcs11::NewChipkeyClient({testsupport::SoftHsmToken::ModulePath()});
  ASSERT_TRUE(probe) << probe.error().text();
  auto slots = (*probe)->ListChipkeys();
  ASSERT_TRUE(slots && !slots->empty());
  for (const auto& s : *slots) {
    if (!s.HasToken) continue;
    EXPECT_FALSE(s.PINCountLow);
    EXPECT_FALSE(s.PINFinalTry);
    EXPECT_FALSE(s.PINLocked);
  }
}

TEST_F(LiveAPI, WithoutAStoredPINEveryPINIsRefused) {
  OpenSession();
  // Two cases: no PIN was found, and an empty PIN is reported as found. In both, every typed PIN
  // is refused locally, even the token's real PIN kPIN.
  for (const auto& [pin, found] : std::vector<std::pair<std::string, bool>>{{"", false}, {"", true}}) {
    Store(pin, found);
    for (const std::string typed : {kPIN, "000000", "1"}) {
      auto r = Login(typed);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << typed;
      EXPECT_EQ(Body(r)["error"], kLocalRefusal);
    }
  }
}

// No session is lent, so the login goes to the unlock callback. A failure with ErrWebLoginsBlocked
// there maps to 429, and the body carries that error's text.
TEST_F(LiveAPI, ALoginRefusedUntilTheUserActsAtTheAgentIsTooManyRequests) {
  OnUnlock([](const std::string&) -> common::Status { return common::Fail(ErrWebLoginsBlocked); });
  auto r = Login(kPIN);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(Body(r), (json{{"error", ErrWebLoginsBlocked.text()}, {"success", false}})) << r->body;
}

TEST_F(LiveAPI, SlotsFollowTheSupervisorsView) {
  auto labels = [&] {
    std::vector<std::string> out;
    const json body = Body(c_->Get("/api/slots"));
    for (const auto& s : body["slots"]) out.push_back(s["token_label"]);
    return out;
  };
  // With no session and no locked slot reported, the list is empty. A reported locked slot is
  // shown until a session opens, and from then on the session's own token label takes its place.
  EXPECT_TRUE(labels().empty()) << "no session and no token seen";
  pkcs11::SlotInfo seen;
  seen.HasToken = true;
  // A label distinct from the token's own label, so the test can tell the reported slot from the
  // session's slot.
  seen.TokenLabel = "Văzut";
  live_->SetLockedSlot(seen);
  EXPECT_EQ(labels(), std::vector<std::string>{"Văzut"});
  OpenSession();
  EXPECT_EQ(labels(), std::vector<std::string>{"Semnătură"});
  // A late report of the locked token does not hide the session's slot.
  live_->SetLockedSlot(seen);
  EXPECT_EQ(labels(), std::vector<std::string>{"Semnătură"});
  CloseSession();
  EXPECT_TRUE(labels().empty()) << "the locked slot was forgotten with the session";
}

// Reopening gives a new session on the same token. Bearers from the old session are refused with
// kSessionNotActive and the store is emptied, while a fresh login works.
TEST_F(LiveAPI, APISessionsEndWithTheTokenSession) {
  OpenSession();
  const std::string bearer = LoginToken();
  ASSERT_EQ(c_->Get("/api/certificates", webtest::Bearer(bearer))->status, 200);

  CloseSession();
  OpenSession();  // the same token and certificate, a new session
  auto r = c_->Get("/api/certificates", webtest::Bearer(bearer));
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Body(r), json({{"error", kSessionNotActive}}));
  EXPECT_EQ(SignData(bearer, "x")->status, 401);
  // A size of 0 shows the stale bearer's API session was removed, not merely refused.
  EXPECT_EQ(handler_->sessions().Size(), 0u);

  const std::string again = LoginToken();
  EXPECT_EQ(c_->Get("/api/certificates", webtest::Bearer(again))->status, 200);
}

// A grant approved for one document name refuses raw data with 403, signs one PDF uploaded under
// that name, and refuses a second upload.
TEST_F(LiveAPI, AnOnScreenGrantSignsDocumentsOnly) {
  OpenSession();
  handler_->SetApprover([](const ApprovalRequest&) { return true; });
  auto granted = Approve(R"({"documents":["contract.pdf"]})");
  ASSERT_EQ(granted->status, 200) << granted->body;
  const std::string bearer = Body(granted)["token"];

  auto raw = SignData(bearer, "bytes nobody saw");
  EXPECT_EQ(raw->status, 403);
  EXPECT_EQ(Body(raw), json({{"error", "confirmarea de pe ecran permite doar semnarea documentelor PDF; pentru "
                                       "alte date folosește PIN-ul"}}));

  // The upload's file name equals the granted name; tsa_url is sent as an empty field.
  httplib::MultipartFormDataItems form{{"pdf", testpdfs::Make(), "contract.pdf", "application/pdf"},
                                       {"tsa_url", "", "", ""}};
  auto pdf = c_->Post("/api/sign-pdf", webtest::Bearer(bearer), form);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200) << pdf->body.substr(0, 300);
  EXPECT_EQ(c_->Post("/api/sign-pdf", webtest::Bearer(bearer), form)->status, 403) << "one document granted";
}

// The approver closes, or closes and reopens, the token session while its dialog is shown. Either
// way the grant is answered 409 with locked true, and no API session is kept.
TEST_F(LiveAPI, AGrantIsRefusedWhenTheTokenSessionChangedDuringTheDialog) {
  struct Case {
    const char* name;
    std::function<void()> whileShown;
    std::string error;
  };
  const std::string changed = "tokenul s-a schimbat în timpul confirmării; cere din nou confirmarea";
  const Case cases[] = {
      {"locked", [&] { CloseSession(); }, "tokenul nu mai e disponibil"},
      {"reopened",
       [&] {
         CloseSession();
         OpenSession();
       },
       changed},
  };
  // Each case opens its own session and closes it at the end. In the "locked" case CloseSession
  // then runs a second time, which is harmless.
  for (const auto& tc : cases) {
    OpenSession();
    // Captures tc by reference; the approver is replaced on every iteration, so each case's action
    // runs only for its own request.
    handler_->SetApprover([&](const ApprovalRequest&) {
      tc.whileShown();
      return true;
    });
    auto r = Approve(R"({"documents":["a.pdf"]})");
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 409) << tc.name;
    EXPECT_EQ(Body(r), json({{"error", tc.error}, {"locked", true}})) << tc.name;
    EXPECT_EQ(handler_->sessions().Size(), 0u) << tc.name;
    CloseSession();
  }
}

TEST_F(LiveAPI, ClosingWaitsForASignatureInProgress) {
  OpenSession();
  const std::string bearer = LoginToken();
  // Wraps the same TokenSession that is already lent, so only the holding behaviour changes.
  auto held = std::make_shared<HeldSession>(agent::NewTokenLiveSession(session_));
  // The supervisor lends the same token session through the holding wrapper;
  // the API session made over the earlier lending is gone with it.
  live_->SetSession(held);
  // A new login is needed because the earlier bearer's API session ended with the re-lending.
  // bearer is kept to check at the end that it stays refused.
  const std::string again = LoginToken();

  std::optional<httplib::Result> sig;
  // Signs from a separate thread with its own client, since this request stays blocked inside
  // HeldSession until it is released.
  std::thread call([&] {
    auto c = server_->Client();
    sig.emplace(c->Post("/api/sign", webtest::Bearer(again), httplib::Params{{"data", "plată"}}));
  });
  // From here the handler is inside SignData with the session still lent.
  held->entered.Wait();
  std::atomic<bool> closed{false};
  // Closing runs on its own thread because it is expected to block until the signature ends.
  std::thread owner([&] {
    CloseSession();
    closed = true;
  });
  while (live_->HasSession()) std::this_thread::yield();
  EXPECT_FALSE(closed.load()) << "the token was closed under a signature";
  // Releasing the signature lets both threads finish. The signature made over the closing session
  // must still verify.
  held->release.Close();
  call.join();
  owner.join();
  ASSERT_TRUE(sig && *sig);
  ASSERT_EQ((*sig)->status, 200) << (*sig)->body;
  std::string raw;
  ASSERT_TRUE(common::Base64Decode(Body(*sig)["signature"].get<std::string>(), raw));
  EXPECT_TRUE(Verifies(PKI().leaf.cert, "plată", raw));
  // The bearer from before the re-lending stays refused with 401.
  EXPECT_EQ(SignData(bearer, "x")->status, 401);
}

// The unlock callback blocks until released and then lends a session. Meanwhile health and slots
// must answer on c_, which shows the pending login holds nothing they need.
TEST_F(LiveAPI, HealthAnswersWhileAWebUnlockWaits) {
  common::OneShot entered, release;
  std::string handed;
  OnUnlock([&](const std::string& pin) -> common::Status {
    handed = pin;
    entered.Close();
    release.Wait();
    // What the supervisor does when woken: open the session and lend it.
    OpenSession();
    return common::Ok();
  });
  std::optional<httplib::Result> login;
  std::thread waiting([&] {
    auto c = server_->Client();
    login.emplace(c->Post("/api/authenticate", httplib::Params{{"pin", kPIN}, {"slot_id", "0"}}));
  });
  // From here the login thread is inside the unlock callback.
  entered.Wait();
  auto health = c_->Get("/api/health");
  ASSERT_TRUE(health) << "the health probe waited for the unlock";
  EXPECT_EQ(health->status, 200);
  // No session has been lent yet, so health reports the agent as still locked.
  EXPECT_EQ(Body(health)["unlocked"], false);
  EXPECT_EQ(c_->Get("/api/slots")->status, 200);
  release.Close();
  waiting.join();
  // The typed PIN is handed to the unlock callback unchanged.
  EXPECT_EQ(handed, kPIN);
  ASSERT_TRUE(login && *login);
  ASSERT_EQ((*login)->status, 200) << (*login)->body;
  // The login's token works because the callback lent a session before it returned Ok.
  EXPECT_EQ(c_->Get("/api/certificates", webtest::Bearer(Body(*login)["token"]))->status, 200);
  EXPECT_EQ(Body(c_->Get("/api/health"))["unlocked"], true);
}

// The one thing SoftHSM2 cannot show: that a right PIN reaches no PKCS#11
// function at all. The scriptable module logs every call.
TEST(LiveAPIOnTheTestModule, TheRightPINGivesASessionWithoutAnyTokenCall) {
  // Sets up one mock token in slot 5 with PIN 1234, and the leaf certificate and key under a
  // shared id, then installs the configuration.
  testsupport::TempDir dir;
  pkcs11mock::MockConfig cfg(dir.path());
  auto& card = cfg.AddToken("card").SlotID(5).Label("Semnatura").Serial("1001").Pin("1234");
  card.AddCertificate(PKI().leaf.cert.der(), "\x01", "Semnatura");
  card.AddKey(PKI().leaf.keyPEM, "\x01", "Semnatura");
  ASSERT_TRUE(cfg.Install().has_value());
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  setenv("CHIPKEY_PKCS11_MODULES", pkcs11mock::kModulePath, 1);
  // Puts the environment back however the test ends.
  common::ScopeGuard env([] {
    unsetenv("CHIPKEY_PKCS11_MODULES");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  });

  auto session = agent::OpenTokenSession("1234", -1, -1);
  ASSERT_TRUE(session) << session.error().text();
  std::shared_ptr<agent::TokenSession> owned = std::move(*session);
  // The stored-PIN source always reports 1234 as found, and no unlock callback is given, because a
  // session is lent before any login.
  auto live = agent::NewLiveClient(agent::ConstantTimePIN([] { return std::pair{std::string("1234"), true}; }),
                                   nullptr);
  live->SetSession(agent::NewTokenLiveSession(owned));
  webtest::ApiServer server(NewChipkeyHandlerWithClient(live));
  auto c = server.Client();

  // The counts are taken after the session opened, so only calls made by the two logins could
  // change them.
  const auto callsBefore = pkcs11mock::ReadCallLog(cfg.call_log()).value().size();
  const auto pinsBefore = pkcs11mock::ReadPinLog(cfg.pin_log()).value().size();
  auto wrong = c->Post("/api/authenticate", httplib::Params{{"pin", "9999"}, {"slot_id", "5"}});
  EXPECT_EQ(wrong->status, 401);
  auto right = c->Post("/api/authenticate", httplib::Params{{"pin", "1234"}, {"slot_id", "5"}});
  ASSERT_EQ(right->status, 200) << right->body;
  EXPECT_FALSE(Body(right)["token"].get<std::string>().empty());
  // Equal counts show that neither the wrong PIN nor the right one caused a PKCS#11 call or a PIN
  // log entry.
  EXPECT_EQ(pkcs11mock::ReadCallLog(cfg.call_log()).value().size(), callsBefore);
  EXPECT_EQ(pkcs11mock::ReadPinLog(cfg.pin_log()).value().size(), pinsBefore);

  // Clears the client before closing the token, in the same order as the fixture's CloseSession.
  live->ClearSession();
  (void)owned->Close();
}

}  // namespace
}  // namespace web
