/*
 * Tests LocalAPI, the tray agent's local HTTP front, against a fake supervisor and a World of fake
 * stores, dialogs and sessions. Wiring builds the deps from the World and hands the API a
 * FakeSupervisor. It also attaches a live client whose PIN source reads the World's stored PIN and
 * whose unlock goes back into webUnlock. The webUnlock tests check which states answer at once and
 * which store the PIN, wake the supervisor and wait for a pass started after that wake to decide.
 * The enrollment tests check the pairing dialog and what failures leave untouched, and the serving
 * tests drive the endpoints over loopback through port retries and Stop.
 */
#include "cmd/chipkey-tray/local_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "pkcs11/types.h"

namespace tray {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::World;

// The supervisor as the API wiring sees it. Each wake runs the test's pass
// on a thread of its own, as the loop would, and marks it decided after.
class FakeSupervisor : public SupervisorPort {
 public:
  // Joining here keeps a pass thread from running after the counters and mutexes it locks are
  // destroyed.
  ~FakeSupervisor() override { JoinPasses(); }

  // Waits for every pass started so far.
  void JoinPasses() {
    // The threads are swapped out under mu_ and joined after it is released. Each pass locks mu_
    // itself, so joining while holding it would deadlock.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  tray::state state() override {
    std::lock_guard lock(mu_);
    return st_;
  }
  bool pinRejected() override {
    std::lock_guard lock(mu_);
    return rejected_;
  }
  std::string certCN() override { return "Ion Popescu"; }
  void stopRun() override {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  // Every wake is counted, even with no pass set. started_ is raised inside the thread before the
  // pass runs, and decided_ is set to it after. With a mark of 0 taken before the wake, the thread
  // makes started_ 1, runs the pass, then sets decided_ to 1, and passedSince(0) turns true only
  // then.
  void signalWake() override {
    std::lock_guard lock(mu_);
    ++wakes_;
    if (!pass_) return;
    threads_.emplace_back([this] {
      {
        std::lock_guard l(mu_);
        ++started_;
      }
      pass_(*this);
      std::lock_guard l(mu_);
      decided_ = started_;
    });
  }
  // gate_ is separate from mu_, so fn may call state(), Set() or passMark() without deadlocking on
  // the gate.
  void underPINGate(const std::function<void()>& fn) override {
    std::lock_guard gate(gate_);
    fn();
  }
  // Counts passes started so far. A caller takes this mark before waking and then asks
  // passedSince(mark) for a pass that started afterwards and has finished.
  uint64_t passMark() override {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool passedSince(uint64_t mark) override {
    std::lock_guard lock(mu_);
    return decided_ > mark;
  }

  // State and rejection are written under one lock, so a reader never sees a new state with the
  // old rejected flag.
  void Set(tray::state st, bool rejected = false) {
    std::lock_guard lock(mu_);
    st_ = st;
    rejected_ = rejected;
  }
  // Must be called before anything can wake the supervisor; with no pass set, signalWake only
  // counts.
  void OnWake(std::function<void(FakeSupervisor&)> pass) { pass_ = std::move(pass); }
  int Wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::mutex mu_, gate_;
  // A fresh supervisor reports stLocked with no rejection, which the default-state tests rely on.
  tray::state st_ = stLocked;
  bool rejected_ = false;
  uint64_t started_ = 0, decided_ = 0;
  int wakes_ = 0, stops_ = 0;
  std::function<void(FakeSupervisor&)> pass_;
  std::vector<std::thread> threads_;
};

// Owns everything one test needs. Members are destroyed in reverse order, and ~Wiring runs first
// to stop the passes that use them.
struct Wiring {
  std::shared_ptr<World> world = std::make_shared<World>();
  FakeSupervisor sup;
  std::shared_ptr<LocalAPI> api;
  std::shared_ptr<agent::LiveClient> live;

  explicit Wiring(const std::function<void(Deps&)>& adjust = nullptr) {
    Deps deps = world->MakeDeps();
    if (adjust) adjust(deps);
    api = std::make_shared<LocalAPI>(deps, sup);
    // Copied out of deps so the live client compares PINs against whatever the World's store holds
    // at the time, including a PIN webUnlock has just saved.
    auto loader = deps.stores.LoadPIN;
    live = agent::NewLiveClient(agent::ConstantTimePIN([loader]() -> std::pair<std::string, bool> {
                                  auto pin = loader();
                                  // A failed load or an empty store yields no PIN, so nothing is
                                  // compared.
                                  if (!pin || !pin->has_value()) return {"", false};
                                  return {std::string((*pin)->view()), true};
                                }),
                                [a = api.get()](const std::string& pin) { return a->webUnlock(pin); });
    world->live = live;
    api->attach(live);
  }
  // The passes use the live client and the world: they end first. The world
  // holds the live client, whose PIN loader holds the world: the loop is cut.
  ~Wiring() {
    sup.JoinPasses();
    std::lock_guard lock(world->mu);
    world->live.reset();
  }

  // Installs a session whose certificate is valid for 400 days. Passes call it to stand in for the
  // supervisor opening the token.
  void OpenSession() {
    live->SetSession(std::make_shared<testing::FakeLiveSession>(
        testing::MakeCert("Ion Popescu", "Chipkey Test Issuing CA", 24h * 400), "Ion Popescu"));
  }
};

// In each of these states the typed PIN is answered at once: it is neither stored nor tried, and
// no wake happens. The stored PIN separates "a PIN stored, not yet seen" from a plain locked
// agent, since a stored PIN in stLocked means the supervisor will try it.
TEST(WebUnlock, AnswersAtOnceWithoutStoringWhenTheAgentDoesNotWaitForAPIN) {
  struct Case {
    std::string name;
    state st;
    bool rejected;
    std::optional<std::string> stored;
    std::string want;
    std::optional<common::Error> sentinel;
  } cases[] = {
      {"no token", stNoToken, false, "1111", "niciun token de semnare conectat", std::nullopt},
      {"busy token", stTokenBusy, false, "1111",
       "token ocupat de alt program: alt program ține tokenul; închide-l și încearcă din nou", pkcs11::ErrTokenBusy},
      {"locked PIN", stPINLocked, false, "1111",
       "token blocat: se deblochează doar cu codul PUK de la furnizorul certificatului", pkcs11::ErrPINLocked},
      {"rejected PIN, now locked", stLocked, true, std::nullopt,
       "PIN-ul anterior a fost respins de token; deblochează tokenul din meniul agentului din bară (Deblochează "
       "token...)",
       std::nullopt},
      {"rejected PIN, just now", stBadPIN, true, std::nullopt,
       "PIN-ul anterior a fost respins de token; deblochează tokenul din meniul agentului din bară (Deblochează "
       "token...)",
       std::nullopt},
      {"opening a session", stConnecting, false, "1111",
       "agentul deschide sesiunea pe token; încearcă din nou în câteva secunde", std::nullopt},
      {"a PIN stored, not yet seen", stLocked, false, "1111",
       "agentul deschide sesiunea pe token; încearcă din nou în câteva secunde", std::nullopt},
      {"starting", stStarting, false, std::nullopt,
       "agentul deschide sesiunea pe token; încearcă din nou în câteva secunde", std::nullopt},
      {"unclear login", stAuthUnknown, false, "1111",
       "tokenul cere atenție după o autentificare neclară; deblochează-l din meniul agentului din bară",
       std::nullopt},
      {"module cannot open a session", stSessionOpenError, false, "1111",
       "tokenul este detectat, dar driverul lui nu deschide sesiunea; verifică driverul tokenului", std::nullopt},
      {"other failure", stError, false, "1111",
       "agentul nu a putut deschide sesiunea pe token și reîncearcă singur; încearcă din nou în câteva secunde",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wiring w;
    w.world->storedPIN = c.stored;
    w.sup.Set(c.st, c.rejected);
    auto st = w.api->webUnlock("5678");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(common::Is(st.error(), *c.sentinel));
    }
    EXPECT_FALSE(common::Is(st.error(), pkcs11::ErrPINIncorrect)) << "the typed PIN was never tried";
    // Whatever was stored before the call is still there, the empty case included.
    EXPECT_EQ(w.world->PIN(), c.stored);
    EXPECT_EQ(w.sup.Wakes(), 0);
  }
}

// The default state is stLocked with no stored PIN, but a live session is already open, so the API
// asks for the PIN again instead of storing it.
TEST(WebUnlock, ASessionThatOpenedMeanwhileAsksForThePINAgain) {
  Wiring w;
  w.OpenSession();
  auto st = w.api->webUnlock("5678");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sesiunea tocmai s-a deschis; introdu PIN-ul încă o dată");
  EXPECT_FALSE(w.world->PIN().has_value());
}

// Each pass runs on the wake thread while webUnlock waits. The 200 ms deadline makes "no decision
// in time" end quickly while the pass leaves stConnecting.
TEST(WebUnlock, StoresThePINWakesTheSupervisorAndAnswersFromItsPass) {
  struct Case {
    std::string name;
    std::function<void(FakeSupervisor&, Wiring&)> pass;
    std::string want;  // "" = success
    std::optional<common::Error> sentinel;
    bool pinKept;
  } cases[] = {
      {"session opens",
       [](FakeSupervisor& s, Wiring& w) {
         s.Set(stConnecting);
         w.OpenSession();
         s.Set(stLocalOnly);
       },
       "", std::nullopt, true},
      {"token rejects the PIN",
       [](FakeSupervisor& s, Wiring& w) {
         {
           std::lock_guard lock(w.world->mu);
           // A rejected PIN is dropped from the store inside the pass, so the case expects nothing
           // kept.
           w.world->storedPIN.reset();
         }
         s.Set(stBadPIN, true);
       },
       "PIN greșit", pkcs11::ErrPINIncorrect, false},
      {"no token", [](FakeSupervisor& s, Wiring&) { s.Set(stNoToken); }, "niciun token de semnare conectat",
       std::nullopt, true},
      {"PIN locked", [](FakeSupervisor& s, Wiring&) { s.Set(stPINLocked); },
       "token blocat: se deblochează doar cu codul PUK de la furnizorul certificatului", pkcs11::ErrPINLocked, true},
      {"token busy", [](FakeSupervisor& s, Wiring&) { s.Set(stTokenBusy); },
       "token ocupat de alt program: alt program ține tokenul; închide-l și încearcă din nou", pkcs11::ErrTokenBusy,
       true},
      {"no decision in time", [](FakeSupervisor& s, Wiring&) { s.Set(stConnecting); },
       "agentul nu a deschis sesiunea în timp util; verifică tokenul și încearcă din nou", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wiring w([](Deps& d) { d.timing.unlockDeadline = 200ms; });
    // stNotEnrolled is neither an at-once answer nor an open session, so the call stores the PIN
    // and wakes.
    w.sup.Set(stNotEnrolled);
    // Captures c and w by reference. This holds up because w's destructor joins the pass before
    // the iteration ends.
    w.sup.OnWake([&](FakeSupervisor& s) { c.pass(s, w); });
    auto st = w.api->webUnlock("5678");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
      if (c.sentinel) {
        EXPECT_TRUE(common::Is(st.error(), *c.sentinel));
      }
    }
    EXPECT_EQ(w.sup.Wakes(), 1);
    EXPECT_EQ(w.world->PIN(), c.pinKept ? std::optional<std::string>("5678") : std::nullopt);
  }
}

// stNoToken is set before the pass has decided, so passedSince is still false and webUnlock must
// keep waiting. The 50 ms sleep widens that window.
TEST(WebUnlock, ReadsTheStateOnlyOnceAPassAfterTheWakeHasDecided) {
  Wiring w;
  w.sup.OnWake([&](FakeSupervisor& s) {
    // A state that does not come from this pass yet (the pass has not
    // decided): the unlock must not answer from it.
    s.Set(stNoToken);
    std::this_thread::sleep_for(50ms);
    w.OpenSession();
    s.Set(stLocalOnly);
  });
  auto st = w.api->webUnlock("5678");
  EXPECT_TRUE(st) << st.error().text();
}

// The store error is wrapped exactly once, and since nothing was stored nothing is woken.
TEST(WebUnlock, APINThatCannotBeStoredIsReported) {
  Wiring w;
  w.world->saveFails = true;
  auto st = w.api->webUnlock("5678");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "PIN-ul nu s-a putut stoca: write pin.dpapi: no space left on device");
  EXPECT_EQ(st.error().wrapped().size(), 1u);
  EXPECT_EQ(w.sup.Wakes(), 0);
}

TEST(ConfirmSigning, ShowsTheRequestWithTheSessionsSignerAndReturnsTheAnswer) {
  for (bool answer : {true, false}) {
    Wiring w;
    w.world->confirmAnswer = answer;
    web::ApprovalRequest request{{"contract.pdf", "anexa.pdf"}, "semnare", "https://app.tindral.ro"};
    EXPECT_EQ(w.api->confirmSigning(request), answer);
    std::lock_guard lock(w.world->mu);
    ASSERT_EQ(w.world->confirmations.size(), 1u);
    const gui::ConfirmRequest& shown = w.world->confirmations[0];
    EXPECT_EQ(shown.Documents, request.Documents);
    EXPECT_EQ(shown.Reason, "semnare");
    EXPECT_EQ(shown.Origin, "https://app.tindral.ro");
    // No session is opened here; the signer matches the name the fake supervisor's certCN returns.
    EXPECT_EQ(shown.Signer, "Ion Popescu");
    EXPECT_EQ(shown.Timeout, 0ms);  // the dialog's own default
  }
  // With no confirmation dialog available, signing is refused rather than approved.
  Wiring unshowable([](Deps& d) { d.dialogs.ConfirmSign = nullptr; });
  EXPECT_FALSE(unshowable.api->confirmSigning({{"a.pdf"}, "", ""}));
}

// Origins match ignoring case and trailing slashes on either side. A paired agent with no stored
// origin counts as another portal.
TEST(ConfirmEnrollment, WarnsOfAReplacementOnlyForAnotherPortal) {
  struct Case {
    std::string name;
    bool paired;
    std::string stored, origin;
    bool replacing;
  } cases[] = {
      {"not paired", false, "https://other.example", "https://app.tindral.ro", false},
      {"same portal, trailing slash and other case", true, "https://App.Tindral.ro/", "https://app.tindral.ro",
       false},
      {"same portal, slashes on the request", true, "https://app.tindral.ro", "https://APP.tindral.ro//", false},
      {"another portal", true, "https://app.tindral.ro", "https://evil.example", true},
      {"paired, no portal stored", true, "", "https://app.tindral.ro", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wiring w;
    // A fixed seed gives a valid identity, which is what makes the agent count as paired.
    if (c.paired) w.world->identity = *relay::Identity::FromSeed(std::string(32, '\x07'));
    w.world->portalOrigin = c.stored;
    w.world->pairingAnswer = true;
    auto st = w.api->confirmEnrollment("ABCD2345", c.origin);
    ASSERT_TRUE(st) << st.error().text();
    std::lock_guard lock(w.world->mu);
    ASSERT_EQ(w.world->pairings.size(), 1u);
    EXPECT_EQ(w.world->pairings[0].first, c.origin);
    EXPECT_EQ(w.world->pairings[0].second, c.replacing);
    EXPECT_EQ(w.world->enrolled, std::vector<std::string>{"ABCD2345"});
    // The stored origin becomes the request's origin exactly as sent, not a normalized form.
    EXPECT_EQ(w.world->portalOrigin, c.origin);
    EXPECT_EQ(w.sup.Wakes(), 1);
    // A tunnel serving the old identity is ended before the new one is used.
    EXPECT_EQ(w.sup.Stops(), c.paired ? 1 : 0);
  }
}

// Declining, an unshowable dialog and a broker refusal all leave the old origin and no identity.
// Only the broker case reaches enrollment.
TEST(ConfirmEnrollment, FailuresEnrollNothingNewAndWakeNobody) {
  struct Case {
    std::string name;
    std::function<void(Wiring&)> setup;
    std::string want;
    bool cancelled, enrollTried, noDialog;
  } cases[] = {
      {"declined", [](Wiring&) {}, "împerecherea a fost anulată pe calculator", true, false, false},
      {"dialog cannot be shown", [](Wiring& w) { w.world->pairingAnswer = true; },
       "împerecherea a fost anulată pe calculator", true, false, true},
      {"broker refuses",
       [](Wiring& w) {
         w.world->pairingAnswer = true;
         w.world->enrollError = common::Error::New("codul de împerechere a expirat");
       },
       "codul de împerechere a expirat", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wiring w([&](Deps& d) {
      if (c.noDialog) d.dialogs.ConfirmPairing = nullptr;
    });
    w.world->portalOrigin = "https://app.tindral.ro";
    c.setup(w);
    auto st = w.api->confirmEnrollment("ABCD2345", "https://evil.example");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(common::Is(st.error(), web::ErrEnrollmentCancelled), c.cancelled);
    std::lock_guard lock(w.world->mu);
    EXPECT_EQ(w.world->enrolled.size(), c.enrollTried ? 1u : 0u);
    EXPECT_FALSE(w.world->identity.has_value());
    EXPECT_EQ(w.world->portalOrigin, "https://app.tindral.ro");
    EXPECT_EQ(w.sup.Wakes(), 0);
    EXPECT_EQ(w.sup.Stops(), 0);
  }
}

// The identity is read before the dialog, so a read error stops everything, wrapped once.
TEST(ConfirmEnrollment, AnUnreadableIdentityIsReportedAndNothingIsAsked) {
  Wiring w([](Deps& d) {
    d.stores.LoadIdentity = []() -> common::Result<std::optional<relay::Identity>> {
      return common::Fail("read identity.json: permission denied");
    };
  });
  w.world->pairingAnswer = true;
  auto st = w.api->confirmEnrollment("ABCD2345", "https://app.tindral.ro");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "starea agentului nu a putut fi citită: read identity.json: permission denied");
  EXPECT_EQ(st.error().wrapped().size(), 1u);
  std::lock_guard lock(w.world->mu);
  EXPECT_TRUE(w.world->pairings.empty());
  EXPECT_TRUE(w.world->enrolled.empty());
}

// Storing the origin happens after enrollment succeeded, so its failure still reports success and
// wakes the supervisor.
TEST(ConfirmEnrollment, AnOriginThatCannotBeStoredDoesNotUndoThePairing) {
  Wiring w;
  w.world->pairingAnswer = true;
  w.world->storeOriginFails = true;
  auto st = w.api->confirmEnrollment("ABCD2345", "https://app.tindral.ro");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(w.sup.Wakes(), 1);
  std::lock_guard lock(w.world->mu);
  EXPECT_TRUE(w.world->identity.has_value());
}

TEST(ListenAddress, OnlyLoopbackAddressesAreServed) {
  struct Case {
    std::string env, want;
  } cases[] = {
      {"", "127.0.0.1:5184"},
      {"9000", "127.0.0.1:9000"},
      {" 127.0.0.1:9000 ", "127.0.0.1:9000"},
      {"127.5.6.7:80", "127.5.6.7:80"},
      {"localhost:9000", "localhost:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {":9000", "127.0.0.1:5184"},
      {"0.0.0.0:9000", "127.0.0.1:5184"},
      {"[::]:9000", "127.0.0.1:5184"},
      {"192.168.1.5:9000", "127.0.0.1:5184"},
      {"example.com:80", "127.0.0.1:5184"},
      {"127.0.0.1", "127.0.0.1:5184"},
      {"127.0.0.1:99999", "127.0.0.1:5184"},
      {"127.0.0.1:http", "127.0.0.1:5184"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(c.env), c.want) << c.env;
}

// CHIPKEY_ADDR for the length of a test.
class AddrEnv {
 public:
  // Overwrites any existing value. The destructor removes the variable rather than restoring an
  // earlier value.
  explicit AddrEnv(const std::string& addr) { setenv("CHIPKEY_ADDR", addr.c_str(), 1); }
  ~AddrEnv() { unsetenv("CHIPKEY_ADDR"); }
};

// The blocker holds the port first, so serveLocalAPI cannot bind and Port() stays 0 until the
// blocker is released and a retry succeeds.
TEST(ServeLocalAPI, TakesTheAddressOnceFreeAndUnlocksOverHTTP) {
  // Another program holds the address first.
  auto blocker = web::Listen("127.0.0.1:0");
  ASSERT_TRUE(blocker);
  const int port = (*blocker)->Port();
  AddrEnv env("127.0.0.1:" + std::to_string(port));

  Wiring w;
  w.sup.Set(stNotEnrolled);
  w.sup.OnWake([&](FakeSupervisor& s) {
    w.OpenSession();
    s.Set(stLocalOnly);
  });
  std::thread serving([&] { w.api->serveLocalAPI(); });
  EXPECT_EQ(w.api->Port(), 0);
  blocker->reset();
  ASSERT_TRUE(Eventually([&] { return w.api->Port() == port; }));

  httplib::Client c("127.0.0.1", port);
  // Long read timeout because authenticate blocks until the woken pass has opened the session.
  c.set_read_timeout(std::chrono::seconds(20));
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // No session: the PIN is stored and the supervisor opens the session.
  auto login = c.Post("/api/authenticate", httplib::Params{{"pin", "5678"}, {"slot_id", "0"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(w.world->PIN(), "5678");

  // With the session open a PIN is compared locally.
  auto wrong = c.Post("/api/authenticate", httplib::Params{{"pin", "0000"}, {"slot_id", "0"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(wrong->body.find("verificat local"), std::string::npos) << wrong->body;
  EXPECT_EQ(w.sup.Wakes(), 1);

  // A page asks to pair: the user's answer decides.
  auto declined = c.Post("/api/enroll", {{"Origin", "https://app.tindral.ro"}}, R"({"code":"abcd2345"})",
                         "application/json");
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, 409) << declined->body;
  w.world->pairingAnswer = true;
  auto enroll = c.Post("/api/enroll", {{"Origin", "https://app.tindral.ro"}}, R"({"code":"abcd2345"})",
                       "application/json");
  ASSERT_TRUE(enroll);
  EXPECT_EQ(enroll->status, 200) << enroll->body;
  {
    std::lock_guard lock(w.world->mu);
    EXPECT_EQ(w.world->enrolled, std::vector<std::string>{"ABCD2345"});
    EXPECT_EQ(w.world->portalOrigin, "https://app.tindral.ro");
  }
  EXPECT_EQ(w.sup.Wakes(), 2);
  w.sup.JoinPasses();  // the pass the pairing woke has lent its session

  // A page asks to sign: the dialog shows the session's signer.
  w.world->confirmAnswer = true;
  auto approve = c.Post("/api/approve", {{"Origin", "https://app.tindral.ro"}}, R"({"documents":["a.pdf"]})",
                        "application/json");
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->status, 200) << approve->body;
  {
    std::lock_guard lock(w.world->mu);
    ASSERT_EQ(w.world->confirmations.size(), 1u);
    EXPECT_EQ(w.world->confirmations[0].Signer, "Ion Popescu");
    EXPECT_EQ(w.world->confirmations[0].Origin, "https://app.tindral.ro");
  }

  // Stop ends the serve loop, which releases the port, sets Port() back to 0 and refuses further
  // requests.
  w.api->Stop();
  serving.join();
  EXPECT_EQ(w.api->Port(), 0);
  EXPECT_FALSE(c.Get("/api/health"));
}

// The pass blocks on the condition variable until health has answered. This shows that a pending
// unlock does not hold up other requests.
TEST(ServeLocalAPI, HealthAnswersWhileAWebUnlockWaits) {
  AddrEnv env("127.0.0.1:0");
  Wiring w;
  w.sup.Set(stNotEnrolled);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  w.sup.OnWake([&](FakeSupervisor& s) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    w.OpenSession();
    s.Set(stLocalOnly);
  });
  std::thread serving([&] { w.api->serveLocalAPI(); });
  ASSERT_TRUE(Eventually([&] { return w.api->Port() != 0; }));
  const int port = w.api->Port();

  int loginStatus = 0;
  std::thread unlocking([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(20));
    auto r = c.Post("/api/authenticate", httplib::Params{{"pin", "5678"}, {"slot_id", "0"}});
    if (r) loginStatus = r->status;
  });
  // One wake means the authenticate request is already inside webUnlock, waiting on the pass.
  ASSERT_TRUE(Eventually([&] { return w.sup.Wakes() == 1; }));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(5));
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  unlocking.join();
  EXPECT_EQ(loginStatus, 200);
  w.api->Stop();
  serving.join();
}

// Both the listen retry and the unlock deadline are an hour, and the pass decides nothing, so only
// Stop can end serveLocalAPI, which is still retrying the blocked port, and the waiting webUnlock.
TEST(ServeLocalAPI, StopEndsTheRetriesAndAWaitingUnlock) {
  auto blocker = web::Listen("127.0.0.1:0");
  ASSERT_TRUE(blocker);
  AddrEnv env("127.0.0.1:" + std::to_string((*blocker)->Port()));
  Wiring w([](Deps& d) {
    d.timing.listenRetry = 1h;
    d.timing.unlockDeadline = 1h;
  });
  w.sup.Set(stNotEnrolled);
  w.sup.OnWake([](FakeSupervisor&) {});  // decides nothing
  std::thread serving([&] { w.api->serveLocalAPI(); });
  common::Status unlocked;
  std::thread unlocking([&] { unlocked = w.api->webUnlock("5678"); });
  ASSERT_TRUE(Eventually([&] { return w.sup.Wakes() == 1; }));
  w.api->Stop();
  serving.join();
  unlocking.join();
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().text(), "agentul se oprește");
}

}  // namespace
}  // namespace tray
