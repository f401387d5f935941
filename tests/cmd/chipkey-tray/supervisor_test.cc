/*
 * Drives the tray supervisor against a fake World and FakeView. Each test sets the world's stored
 * PIN, pairing identity, token outcomes and failure switches, starts the supervisor's run loop on
 * its own thread, then steers it with wake, unlock, lock, restart and quit calls. It then checks
 * the state, the chosen wait, the drawn menu and what the world recorded. Start, Next and Settled
 * keep in step with the loop through its pass counter, so checks run only after a pass has
 * decided. TearDown quits the loop and checks rules about the session and the tunnel that must
 * hold after every test.
 */
#include "cmd/chipkey-tray/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/errors.h"
#include "cmd/chipkey-tray/presentation.h"
#include "common/log.h"
#include "fakes.h"
#include "pkcs11/errors.h"

namespace tray {
namespace {

using namespace std::chrono_literals;
using common::Errorf;
using common::W;
using testing::Drawn;
using testing::Eventually;
using testing::FakeView;
using testing::Outcome;
using testing::World;
using std::chrono::milliseconds;

// The expected waits are one hour plus a distinct millisecond offset per state, from 1ms for a
// token without a PIN to 8ms for an open local session. A wrong choice of wait therefore shows as
// a wrong offset.
const auto kHour = milliseconds(std::chrono::hours(1));

// A fixed 32-byte seed, so every call yields the same identity and AgentID checks can compare
// against a fresh call.
relay::Identity TestIdentity() { return *relay::Identity::FromSeed(std::string(32, '\x07')); }

// A slot with a token present, as discovery reports it when no PIN is stored yet; only the label
// varies between tests.
pkcs11::SlotInfo Slot(const std::string& label) {
  pkcs11::SlotInfo slot;
  slot.SlotID = 3;
  slot.HasToken = true;
  slot.TokenLabel = label;
  slot.TokenModel = "ePass2003";
  return slot;
}

// A successful open whose certificate expires in 10 days and 5 hours, which the about window shows
// as 10 days left, so a partial day is not counted.
Outcome Opens(const std::string& label = "Ion Popescu", const std::string& model = "ePass2003") {
  Outcome o;
  o.Info = {label, model, "Ion Popescu"};
  o.Cert = testing::MakeCert("Ion Popescu", "Chipkey Test Issuing CA", 10 * 24h + 5h);
  return o;
}

// An open outcome that carries only an error, so the supervisor goes down its failure path with
// that error.
Outcome Fails(common::Error err) {
  Outcome o;
  o.Err = std::move(err);
  return o;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { world = std::make_shared<World>(); }

  // Quit is asked only when a supervisor exists, because the loop-based tests reset sup themselves
  // after their own TearDown. The world's counters are read under its mutex only after the loop
  // thread is joined, so nothing changes them during the checks.
  void TearDown() override {
    if (sup) {
      EXPECT_TRUE(sup->Quit());
    }
    if (loop.joinable()) loop.join();
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->openNow, 0) << "a session was left open";
    EXPECT_LE(world->maxOpen, 1) << "two sessions were open at once";
    EXPECT_FALSE(world->openedOverALentSession) << "a session was opened while another was still lent or open";
    EXPECT_FALSE(world->closedWhileLent) << "a session was closed while the API still had it";
    EXPECT_EQ(world->runsNow, 0) << "a tunnel was left running";
    EXPECT_FALSE(world->closedUnderTunnel) << "a session was closed while the tunnel still ran over it";
  }

  // Builds the supervisor over the world (deps changed by adjust) and starts
  // its loop.
  void Start(const std::function<void(Deps&)>& adjust = nullptr) {
    // A fresh live client per start. The world keeps it too, so its fakes can see and hold the
    // session that the supervisor lends.
    live = agent::NewLiveClient(nullptr, nullptr);
    world->live = live;
    Deps deps = world->MakeDeps();
    if (adjust) adjust(deps);
    sup = std::make_shared<supervisor>(deps, live);
    view = std::make_shared<FakeView>();
    sup->setView(view);
    // The lambda holds its own shared_ptr copy, so the supervisor outlives the test's reset of sup
    // while run is still returning.
    loop = std::thread([s = sup] { s->run(); });
    // Pass 0 is the first pass of the loop; Start does not return until that pass has decided.
    ASSERT_TRUE(Settled(0));
  }

  // True once a pass started after mark has decided and the loop waits or
  // runs the tunnel.
  bool Settled(uint64_t mark) {
    // A running tunnel counts as settled even without a wait, because while the tunnel runs the
    // loop has no timed wait to report.
    return Eventually(
        [&] { return sup->passedSince(mark) && (sup->waitingFor().has_value() || world->TunnelRunning()); });
  }

  // Wakes the loop (through action, else signalWake) and waits until the
  // next pass has decided and the loop waits again.
  void Next(const std::function<void()>& action = nullptr) {
    // The mark is taken before the action, so a pass that finished before the wake cannot satisfy
    // Settled.
    const uint64_t mark = sup->passMark();
    if (action) {
      action();
    } else {
      sup->signalWake();
    }
    ASSERT_TRUE(Settled(mark));
  }

  std::string Title(MenuItem item) { return view->Now().Titles[item]; }
  bool Enabled(MenuItem item) { return view->Now().Enabled[item]; }

  std::shared_ptr<World> world;
  std::shared_ptr<agent::LiveClient> live;
  std::shared_ptr<supervisor> sup;
  std::shared_ptr<FakeView> view;
  std::thread loop;
};

TEST_F(SupervisorTest, EveryFailureOfTheSessionShowsItsStateAndChoosesItsWait) {
  const std::string longText(100, 'e');
  struct Row {
    std::string name;
    common::Error err;
    state want;
    std::string status;  // the status line as titled
    std::string token;   // the token line as titled
    Icon icon;
    bool unlock;
    std::string restart;
    milliseconds wait;  // zero: until woken
    bool pinKept;
  } rows[] = {
      {"rejected PIN", Errorf("{}: pkcs11: 0xA0: CKR_PIN_INCORRECT", W(agent::ErrBadPIN)), stBadPIN,
       "Stare: PIN greșit - deblochează din nou", "Token: neconectat", Icon::Err, true, "Repornește agentul",
       kHour + 2ms, false},
      {"locked PIN", Errorf("{}: pkcs11: 0xA4: CKR_PIN_LOCKED", W(agent::ErrPINLocked)), stPINLocked,
       "Stare: Token BLOCAT - cere codul PUK furnizorului (token blocat: pkcs11: 0xA4: CKR_PIN_LOCKED)",
       "Token: neconectat", Icon::Err, false, "Repornește agentul", kHour + 3ms, true},
      {"final try", Errorf("{}", W(agent::ErrPINFinalTry)), stPINLocked,
       "Stare: Token BLOCAT - cere codul PUK furnizorului (ultima încercare de PIN)", "Token: neconectat", Icon::Err,
       false, "Repornește agentul", kHour + 3ms, true},
      {"busy token",
       agent::classifyAuthenticationError(pkcs11::MakeSessionOpenError(
           "libsofthsm2.so", "Ion Popescu", pkcs11::ReturnCodeError(CKR_SESSION_COUNT))),
       stTokenBusy, "Stare: Token ocupat de alt program (libsofthsm2.so / pkcs11: 0xB1: CKR_SESSION_COUNT)",
       "Token: Ion Popescu", Icon::Warn, false, "Am închis aplicațiile, reîncearcă", kHour + 4ms, true},
      {"module cannot open a session",
       agent::classifyAuthenticationError(pkcs11::MakeSessionOpenError(
           "libeToken.so", "Token 2", pkcs11::ReturnCodeError(CKR_DEVICE_ERROR))),
       stSessionOpenError,
       "Stare: Token detectat - driverul nu deschide sesiunea (libeToken.so / pkcs11: 0x30: CKR_DEVICE_ERROR)",
       "Token: Token 2", Icon::Warn, false, "Repornește agentul", kHour + 5ms, true},
      {"unclear login", Errorf("{}: pkcs11: 0x5: CKR_GENERAL_ERROR", W(agent::ErrAuthIndeterminate)),
       stAuthUnknown, "Stare: Tokenul cere atenție - nu reîncerc automat", "Token: neconectat", Icon::Warn, true,
       "Reîncearcă o singură dată", 0ms, true},
      {"no token", agent::ErrNoToken, stNoToken, "Stare: Introdu tokenul de semnare", "Token: neconectat",
       Icon::Warn, false, "Repornește agentul", kHour + 6ms, true},
      {"anything else", common::Error::New(longText), stError,
       "Stare: Eroare - reîncercare (" + std::string(59, 'e') + "…)", "Token: neconectat", Icon::Err, true,
       "Repornește agentul", kHour + 7ms, true},
  };
  // Each row gets a fresh world and supervisor by calling SetUp and TearDown by hand. sup is then
  // reset so that the fixture's own TearDown at the end does not quit a supervisor twice.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    world->storedPIN = "1234";
    // Every open fails with the row's error. With a stored PIN, the first pass tries it exactly
    // once, which the TriedCount check below confirms.
    world->otherwise = Fails(row.err);
    Start();
    EXPECT_EQ(sup->state(), row.want);
    EXPECT_EQ(sup->waitingFor(), row.wait);
    const Drawn drawn = view->Now();
    EXPECT_EQ(drawn.TrayIcon, row.icon);
    EXPECT_EQ(drawn.Titles.at(MenuItem::Status), row.status);
    EXPECT_EQ(drawn.Titles.at(MenuItem::Token), row.token);
    EXPECT_EQ(drawn.Titles.at(MenuItem::Restart), row.restart);
    EXPECT_EQ(drawn.Enabled.at(MenuItem::Unlock), row.unlock);
    // Lock is enabled exactly when the PIN survives the failure. Only the rejected PIN row erases
    // it.
    EXPECT_EQ(drawn.Enabled.at(MenuItem::Lock), row.pinKept);
    EXPECT_EQ(drawn.Tooltip, LookOf(row.want).Tooltip);
    EXPECT_EQ(world->PIN().has_value(), row.pinKept);
    EXPECT_EQ(sup->pinRejected(), row.want == stBadPIN);
    EXPECT_EQ(world->TriedCount(), 1);
    EXPECT_FALSE(live->HasSession());
    // The status line trims the 100-character detail to 59 characters plus an ellipsis; the about
    // window keeps all 100.
    if (row.want == stError) {
      // The about window shows the detail whole.
      const auto rows = sup->aboutInfo().Rows;
      EXPECT_NE(std::find(rows.begin(), rows.end(), std::pair<std::string, std::string>{"Diagnostic", longText}),
                rows.end());
    }
    // TearDown runs inside the loop so its checks apply to every row, not only to the last one.
    TearDown();
    sup.reset();
  }
}

// With no stored PIN, a discovered token keeps the agent in the not-enrolled state. Its label is
// shown and listed by the API, and nothing is sent to it.
TEST_F(SupervisorTest, WithoutAPINTheTokenSeenWaitsForOne) {
  world->discovered = Slot("Ion Popescu");
  Start();
  EXPECT_EQ(sup->state(), stNotEnrolled);
  EXPECT_EQ(sup->waitingFor(), kHour + 1ms);
  EXPECT_EQ(Title(MenuItem::Token), "Token: Ion Popescu");
  EXPECT_EQ(view->Now().TrayIcon, Icon::Base);
  EXPECT_TRUE(Enabled(MenuItem::Unlock));
  EXPECT_FALSE(Enabled(MenuItem::Lock));
  // The API lists the token that waits for its PIN.
  auto slots = live->ListChipkeys();
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ((*slots)[0].TokenLabel, "Ion Popescu");

  // Paired, and the token pulled out: locked, "neconectat", no slot listed.
  {
    std::lock_guard lock(world->mu);
    world->identity = TestIdentity();
    world->discovered.reset();
  }
  Next();
  EXPECT_EQ(sup->state(), stLocked);
  EXPECT_EQ(Title(MenuItem::Status), "Stare: Blocat - apasă Deblochează");
  EXPECT_EQ(Title(MenuItem::Token), "Token: neconectat");
  EXPECT_TRUE(live->ListChipkeys()->empty());
  EXPECT_EQ(world->TriedCount(), 0);
}

// A stored PIN that exists but fails to load is shown as an error with the error wait. The
// loader's text goes into the status, and no login is tried.
TEST_F(SupervisorTest, AStoredPINThatCannotBeReadIsAnErrorNotALock) {
  world->storedPIN = "1234";
  world->loadPINError = common::Error::New("PIN stocat corupt: invalid base64");
  Start();
  EXPECT_EQ(sup->state(), stError);
  EXPECT_EQ(Title(MenuItem::Status), "Stare: Eroare - reîncercare (PIN stocat corupt: invalid base64)");
  EXPECT_EQ(sup->waitingFor(), kHour + 7ms);
  EXPECT_EQ(world->TriedCount(), 0);
}

TEST_F(SupervisorTest, ARejectedPINIsTriedOnceErasedAndTheNextDialogWarns) {
  world->discovered = Slot("Ion Popescu");
  world->otherwise = Fails(Errorf("{}: pkcs11: 0xA0: CKR_PIN_INCORRECT", W(agent::ErrBadPIN)));
  Start();
  ASSERT_EQ(sup->state(), stNotEnrolled);

  // A PIN arrives (as from the console's set-pin) and the token refuses it.
  Next([&] {
    {
      std::lock_guard lock(world->mu);
      world->storedPIN = "0000";
      world->discovered.reset();
    }
    sup->signalWake();
  });
  EXPECT_EQ(sup->state(), stBadPIN);
  EXPECT_EQ(Title(MenuItem::Status), "Stare: PIN greșit - deblochează din nou");
  EXPECT_FALSE(world->PIN().has_value());
  EXPECT_TRUE(sup->pinRejected());

  // Later passes find no PIN: nothing more is sent to the token.
  Next();
  Next();
  EXPECT_EQ(sup->state(), stNotEnrolled);
  EXPECT_EQ(Title(MenuItem::Token), "Token: neconectat");
  {
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->triedPINs, std::vector<std::string>{"0000"});
  }

  // The user opens the PIN dialog from the menu and cancels it.
  sup->unlock();
  std::lock_guard lock(world->mu);
  ASSERT_EQ(world->prompts.size(), 1u);
  EXPECT_EQ(world->prompts[0].first,
            "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul. Se încearcă pe tokenul: Ion "
            "Popescu");
  EXPECT_TRUE(world->prompts[0].second);
}

// Erasing the refused PIN fails, yet the next pass treats it as gone, so the same PIN is never
// retried. Only a PIN typed at the tray reaches the token again.
TEST_F(SupervisorTest, ARejectedPINThatCannotBeErasedIsNotSentAgain) {
  world->storedPIN = "0000";
  world->forgetFails = true;
  world->outcomes = {Fails(Errorf("{}", W(agent::ErrBadPIN)))};
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stBadPIN);
  Next();
  EXPECT_EQ(sup->state(), stNotEnrolled);
  EXPECT_EQ(world->TriedCount(), 1);

  // A PIN the user gives anew is tried.
  {
    std::lock_guard lock(world->mu);
    world->forgetFails = false;
  }
  world->pinAnswers.push_back(gui::PINAnswer{common::SecretString("1234"), true});
  Next([&] { sup->unlock(); });
  EXPECT_EQ(sup->state(), stLocalOnly);
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->triedPINs, (std::vector<std::string>{"0000", "1234"}));
}

// The token is pulled out and put back while the session is open; the
// recovery's login with the stored PIN is refused. That PIN must go the way
// of any refused PIN: erased at once, the state shown, never sent again. An
// unclear answer keeps the PIN but marks the login unclear: only the user
// sends it again, also after a restart.
TEST_F(SupervisorTest, APINRefusedWhenTheSessionIsReopenedIsErasedAndNotSentAgain) {
  // wait defaults to zero, meaning the loop waits until it is woken; only the unclear case keeps
  // that default.
  struct Case {
    const char* name;
    bool paired;
    common::Error err;
    tray::state want;
    bool pinKept;
    std::chrono::milliseconds wait = 0ms;  // 0: until the user acts
  } cases[] = {
      {"local session, refused", false, Errorf("{}: PIN greșit: pkcs11: 0xA0", W(agent::ErrBadPIN)), stBadPIN, false,
       kHour + 2ms},
      {"tunnel, refused", true, Errorf("{}: PIN greșit: pkcs11: 0xA0", W(agent::ErrBadPIN)), stBadPIN, false,
       kHour + 2ms},
      {"tunnel, locked", true, Errorf("{}: token blocat", W(agent::ErrPINLocked)), stPINLocked, true, kHour + 3ms},
      {"tunnel, unclear", true, Errorf("{}: pkcs11: 0x30", W(agent::ErrAuthIndeterminate)), stAuthUnknown, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each case replaces the world directly. The fixture's TearDown then checks only the last
    // world, so each case checks its own session count.
    world = std::make_shared<World>();
    world->storedPIN = "1234";
    if (cs.paired) world->identity = TestIdentity();
    world->otherwise = Opens();
    Start();
    ASSERT_EQ(sup->state(), cs.paired ? stOnline : stLocalOnly);

    // Still the same pass: it ends its session, shows the refusal and waits.
    world->RefusePINOnRecovery(cs.err);
    ASSERT_TRUE(Eventually([&] { return sup->state() == cs.want && sup->waitingFor().has_value(); }));
    EXPECT_EQ(world->PIN().has_value(), cs.pinKept);
    // The rejected flag is set exactly when the PIN is erased. A locked token or an unclear answer
    // keeps the PIN.
    EXPECT_EQ(sup->pinRejected(), !cs.pinKept);
    EXPECT_FALSE(live->HasSession());
    EXPECT_FALSE(world->TunnelRunning());
    EXPECT_EQ(sup->waitingFor(), cs.wait);
    {
      std::lock_guard lock(world->mu);
      EXPECT_EQ(world->pinState.LoginUnclear, cs.want == stAuthUnknown);
    }

    if (!cs.pinKept) {
      Next();
      // With the refused PIN gone, the next pass has no PIN: it shows locked if paired and
      // not-enrolled otherwise, and sends nothing.
      EXPECT_EQ(sup->state(), cs.paired ? stLocked : stNotEnrolled);
      EXPECT_EQ(world->TriedCount(), 1) << "the refused PIN is not sent again";
    }
    EXPECT_TRUE(sup->Quit());
    loop.join();
    sup.reset();
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->openNow, 0);
    // One session was opened at Start; the refusal and the quit between them close it exactly
    // once.
    EXPECT_EQ(world->closes, 1);
  }
}

TEST_F(SupervisorTest, AnOpenSessionIsLentToTheAPIAndClosedBeforeTheNextOpens) {
  world->storedPIN = "1234";
  world->otherwise = Opens();
  Start();
  EXPECT_EQ(sup->state(), stLocalOnly);
  EXPECT_EQ(sup->waitingFor(), kHour + 8ms);
  EXPECT_TRUE(live->HasSession());
  EXPECT_EQ(view->Now().TrayIcon, Icon::OK);
  EXPECT_EQ(Title(MenuItem::Status), "Stare: Activ - semnare locală (telefonul cere împerechere)");
  EXPECT_EQ(Title(MenuItem::Token), "Token: Ion Popescu (ePass2003)");
  EXPECT_FALSE(Enabled(MenuItem::Unlock));
  EXPECT_TRUE(Enabled(MenuItem::Lock));
  EXPECT_EQ(sup->certCN(), "Ion Popescu");
  // Seven rows with the certificate present. Rows 2 to 4 are subject, issuer and expiry, and
  // losing the certificate below leaves 4.
  const auto rows = sup->aboutInfo().Rows;
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"Certificat", "Ion Popescu"}));
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"Emis de", "Chipkey Test Issuing CA"}));
  EXPECT_EQ(rows[4].first, "Valabil până la");
  EXPECT_TRUE(rows[4].second.ends_with(" (mai sunt 10 zile)")) << rows[4].second;

  // Restart: the session goes back, is closed, and a new one opens.
  Next([&] { sup->restart(); });
  EXPECT_EQ(sup->state(), stLocalOnly);
  EXPECT_TRUE(live->HasSession());
  {
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->closes, 1);
    EXPECT_EQ(world->triedPINs.size(), 2u);
  }

  // The token is pulled out: a stored PIN and no token forget the token and
  // its certificate.
  world->otherwise = Fails(agent::ErrNoToken);
  Next([&] { sup->restart(); });
  EXPECT_EQ(sup->state(), stNoToken);
  EXPECT_EQ(Title(MenuItem::Token), "Token: neconectat");
  EXPECT_EQ(sup->certCN(), "");
  EXPECT_EQ(sup->aboutInfo().Rows.size(), 4u);  // no certificate rows
  EXPECT_FALSE(live->HasSession());
}

TEST_F(SupervisorTest, LockWhileTheTunnelRunsStopsItAndClosesTheSession) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stOnline);
  ASSERT_TRUE(world->TunnelRunning());
  // Lock stops the tunnel and closes the session once, and erases the stored PIN, so Unlock is the
  // only way back.
  Next([&] { sup->lockNow(); });
  EXPECT_EQ(sup->state(), stLocked);
  EXPECT_FALSE(world->TunnelRunning());
  EXPECT_FALSE(world->PIN().has_value());
  EXPECT_FALSE(live->HasSession());
  EXPECT_FALSE(Enabled(MenuItem::Lock));
  EXPECT_TRUE(Enabled(MenuItem::Unlock));
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->closes, 1);
  EXPECT_EQ(world->runs, 1);
}

// Lock shows at once even while an API call still holds the session (a
// signature waiting for a silent timestamp authority): state, icon, tooltip
// and menu change and new calls are refused before the session can close,
// and nothing the closing pass reports meanwhile takes the lock back.
TEST_F(SupervisorTest, LockShowsAtOnceWhileACallStillHoldsTheSession) {
  // Runs once local-only and once paired. Paired, the stopped tunnel also reports itself down,
  // which must not overwrite the lock.
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "local only");
    SetUp();
    world->storedPIN = "1234";
    world->otherwise = Opens();
    if (paired) {
      world->identity = TestIdentity();
      world->reportDownOnStop = true;
    }
    common::OneShot entered, release;
    // The first signature blocks here after signalling entered, so the lock happens while the API
    // still holds the session.
    world->duringSign = [&] {
      entered.Close();
      release.Wait();
    };
    Start();
    ASSERT_EQ(sup->state(), paired ? stOnline : stLocalOnly);
    // Starts as a failure, so a call that never finished cannot pass as a success.
    common::Result<std::string> held = common::Fail("not run");
    std::thread call([&] { held = live->SignData("doc"); });
    entered.Wait();

    sup->lockNow();
    // A lock with no pairing shows not-enrolled, and one with a pairing shows locked, since the
    // PIN is gone either way.
    const state want = paired ? stLocked : stNotEnrolled;
    EXPECT_EQ(sup->state(), want);
    const Drawn drawn = view->Now();
    EXPECT_EQ(drawn.TrayIcon, LookOf(want).TrayIcon);
    EXPECT_EQ(drawn.Tooltip, LookOf(want).Tooltip);
    EXPECT_EQ(drawn.Titles.at(MenuItem::Status), "Stare: " + std::string(LookOf(want).Status));
    EXPECT_FALSE(drawn.Enabled.at(MenuItem::Lock));
    EXPECT_TRUE(drawn.Enabled.at(MenuItem::Unlock));
    EXPECT_FALSE(live->HasSession());
    // The session is taken from the API at once, so calls made after the lock fail even though the
    // blocked call still runs.
    EXPECT_FALSE(live->SignData("after the lock").has_value());
    if (paired) {
      // The stopped tunnel reports itself down: that is not what the user
      // should read now.
      ASSERT_TRUE(Eventually([&] { return world->Runs() == 1 && !world->TunnelRunning(); }));
      EXPECT_EQ(sup->state(), want);
    }
    {
      std::lock_guard lock(world->mu);
      // The close waits for the blocked call. Closing now would pull the session from under it.
      EXPECT_EQ(world->closes, 0) << "closed under a call";
    }

    release.Close();
    call.join();
    EXPECT_TRUE(held.has_value()) << "the call that began before the lock ends normally";
    // Once the call returns, the session is closed exactly once, and only then does the loop
    // settle.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(world->mu);
      return world->closes == 1;
    }));
    ASSERT_TRUE(Settled(0));
    EXPECT_EQ(sup->state(), want);
    // From the first time the lock status appears, every later status must be the same; any other
    // line means a late report overwrote the lock.
    const auto history = view->StatusHistory();
    const auto shown = std::find(history.begin(), history.end(), "Stare: " + std::string(LookOf(want).Status));
    ASSERT_NE(shown, history.end());
    for (auto it = shown; it != history.end(); ++it) EXPECT_EQ(*it, *shown) << "the lock was taken back";
    TearDown();
    sup.reset();
  }
}

TEST_F(SupervisorTest, APairedAgentRunsTheTunnelOverItsSession) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  // The tunnel starts down, so the first pass shows connecting while the session is already open.
  world->tunnelUpAtStart = false;
  // localPoll is set to 1ms for this test so the loop's local polling runs with almost no delay.
  Start([](Deps& d) { d.timing.localPoll = 1ms; });
  // Session open, tunnel not up yet.
  EXPECT_EQ(sup->state(), stConnecting);
  EXPECT_TRUE(live->HasSession());
  EXPECT_FALSE(Enabled(MenuItem::Unlock));

  // Tunnel status reports change the state at once, without a new pass, as the immediate checks
  // show.
  world->TunnelStatus(true);
  EXPECT_EQ(sup->state(), stOnline);
  EXPECT_EQ(view->Now().TrayIcon, Icon::OK);
  EXPECT_EQ(Title(MenuItem::Status), "Stare: Activ - semnare disponibilă");
  EXPECT_EQ(view->Now().Tooltip, "Tindral Zirivov: activ");
  EXPECT_FALSE(Enabled(MenuItem::Unlock));

  // Down while the tunnel reconnects by itself, then up again: the same run
  // and the same session throughout.
  world->TunnelStatus(false);
  EXPECT_EQ(sup->state(), stConnecting);
  EXPECT_EQ(Title(MenuItem::Status), "Stare: Se conectează...");
  world->TunnelStatus(true);
  EXPECT_EQ(sup->state(), stOnline);

  // A wake alone (a pairing, a PIN from a page) does not stop the tunnel.
  sup->signalWake();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(world->TunnelRunning());
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->runs, 1);
  // One run, for this identity's agent, with a gate, and with the document store available, which
  // is true in runContent.
  EXPECT_EQ(world->runAgents, std::vector<std::string>{TestIdentity().AgentID()});
  EXPECT_NE(world->runGates[0], nullptr);
  EXPECT_EQ(world->runContent, std::vector<bool>{true});
  EXPECT_EQ(world->closes, 0);
  EXPECT_EQ(world->triedPINs.size(), 1u);
}

TEST_F(SupervisorTest, RestartStopsTheTunnelAndRunsItAgainWithAFreshGate) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stOnline);
  // A restart while paired stops the tunnel, closes and reopens the session with the stored PIN,
  // and runs again with a new gate object.
  Next([&] { sup->restart(); });
  EXPECT_EQ(sup->state(), stOnline);
  EXPECT_TRUE(live->HasSession());
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->runs, 2);
  EXPECT_EQ(world->closes, 1);
  EXPECT_EQ(world->triedPINs.size(), 2u);
  ASSERT_EQ(world->runGates.size(), 2u);
  EXPECT_NE(world->runGates[0], world->runGates[1]);
}

TEST_F(SupervisorTest, TheBrokersRestartRequestReopensTheSessionAtOnce) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stOnline);
  // The mark is taken before the remote request, which wakes the loop without signalWake.
  const uint64_t mark = sup->passMark();
  world->RequestRestart();
  ASSERT_TRUE(Settled(mark));
  EXPECT_EQ(sup->state(), stOnline);
  // The remote restart must show its own connecting status at least once before the loop returns
  // to online.
  const auto history = view->StatusHistory();
  EXPECT_NE(std::find(history.begin(), history.end(), "Stare: Se conectează... (repornire de la distanță)"),
            history.end());
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->runs, 2);
  EXPECT_EQ(world->closes, 1);
  EXPECT_EQ(world->triedPINs.size(), 2u);
}

TEST_F(SupervisorTest, WithoutADocumentStoreTheTunnelRunsAndSaysSo) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  // The document store fails to open. The tunnel must still run, but without content, and the
  // reason is printed to stderr.
  world->contentFails = true;
  ::testing::internal::CaptureStderr();
  Start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sup->state(), stOnline);
  EXPECT_NE(err.find("magazia de documente nu s-a putut deschide: mkdir content: permission denied\n"),
            std::string::npos)
      << err;
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->runContent, std::vector<bool>{false});
}

TEST_F(SupervisorTest, QuitStopsTheTunnelAndClosesTheSession) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  Start();
  ASSERT_TRUE(world->TunnelRunning());
  EXPECT_TRUE(sup->Quit());
  loop.join();
  EXPECT_FALSE(world->TunnelRunning());
  EXPECT_FALSE(live->HasSession());
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->closes, 1);
}

TEST_F(SupervisorTest, LockWhileThePairedSessionOpensIsNotLost) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  // Shared with the loop's thread, which may still be in the gate when
  // Lock has already shown: it outlives this test's body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, entered = false, release = false, opened = false;
  };
  auto gate = std::make_shared<Gate>();
  Start([gate](Deps& d) {
    auto open = d.token.OpenSession;
    d.token.OpenSession = [gate, open](const std::string& pin, int slot, int cert) {
      bool held = false;
      {
        std::unique_lock lock(gate->mu);
        // Only the first open after arming is held. The open at Start passes because armed is
        // still false, and later opens pass because entered is set.
        if (gate->armed && !gate->entered) {
          held = true;
          gate->entered = true;
          gate->cv.notify_all();
          gate->cv.wait(lock, [&] { return gate->release; });
        }
      }
      auto opened = open(pin, slot, cert);
      if (held) {
        std::lock_guard lock(gate->mu);
        gate->opened = true;
      }
      return opened;
    };
  });
  ASSERT_TRUE(world->TunnelRunning());
  {
    std::lock_guard lock(gate->mu);
    gate->armed = true;
  }
  // The restart's new open is held in the gate until the test has locked.
  sup->restart();
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  // The session of the PIN being forgotten opens only after Lock: its
  // tunnel must not stay up.
  sup->lockNow();
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
    gate->cv.notify_all();
  }
  // Lock shows at once; the pass that was opening decides after it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(gate->mu);
    return gate->opened;
  }));
  ASSERT_TRUE(Eventually([&] { return sup->state() == stLocked && sup->waitingFor().has_value(); }));
  EXPECT_FALSE(world->TunnelRunning());
  EXPECT_FALSE(live->HasSession());
}

TEST_F(SupervisorTest, AnErasedPINOrAPairingEndsTheLocalSessionWithoutAWake) {
  world->storedPIN = "1234";
  world->otherwise = Opens();
  // A 1ms local poll lets the local-only loop see the erased PIN and the new pairing without any
  // signalWake.
  Start([](Deps& d) { d.timing.localPoll = 1ms; });
  ASSERT_EQ(sup->state(), stLocalOnly);

  // The PIN erased from outside (the console): the session ends.
  uint64_t mark = sup->passMark();
  {
    std::lock_guard lock(world->mu);
    world->storedPIN.reset();
  }
  ASSERT_TRUE(Settled(mark));
  EXPECT_EQ(sup->state(), stNotEnrolled);
  EXPECT_FALSE(live->HasSession());

  world->pinAnswers.push_back(gui::PINAnswer{common::SecretString("1234"), true});
  Next([&] { sup->unlock(); });
  ASSERT_EQ(sup->state(), stLocalOnly);

  // Paired through the API: a new pass opens the session again and runs
  // the tunnel over it.
  mark = sup->passMark();
  {
    std::lock_guard lock(world->mu);
    world->identity = TestIdentity();
  }
  ASSERT_TRUE(Settled(mark));
  EXPECT_EQ(sup->state(), stOnline);
  EXPECT_TRUE(live->HasSession());
  // Three tries: the start, the unlock and the reopen after pairing. Two closes: the erased PIN
  // and the pairing. One tunnel run.
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->triedPINs.size(), 3u);
  EXPECT_EQ(world->closes, 2);
  EXPECT_EQ(world->runs, 1);
}

TEST_F(SupervisorTest, UnlockFromTheMenuStoresThePINAndOpensTheSession) {
  world->discovered = Slot("Ion Popescu");
  world->otherwise = Opens();
  Start();
  // The queued answer is what the PIN dialog returns when unlock opens it; Next then waits for the
  // pass that follows.
  world->pinAnswers.push_back(gui::PINAnswer{common::SecretString("1234"), true});
  Next([&] { sup->unlock(); });
  EXPECT_EQ(sup->state(), stLocalOnly);
  {
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->prompts, (std::vector<std::pair<std::string, bool>>{{"Token detectat: Ion Popescu", false}}));
    EXPECT_EQ(world->storedPIN, "1234");
  }

  // A PIN that cannot be stored is reported and changes nothing.
  world->saveFails = true;
  world->pinAnswers.push_back(gui::PINAnswer{common::SecretString("9999"), true});
  sup->unlock();
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->errorBoxes,
            std::vector<std::string>{"Nu s-a putut stoca PIN-ul: write pin.dpapi: no space left on device"});
  EXPECT_EQ(world->storedPIN, "1234");
  EXPECT_EQ(world->triedPINs.size(), 1u);
}

TEST_F(SupervisorTest, AnUnclearLoginIsRetriedOnlyWhenTheUserAsks) {
  world->storedPIN = "1234";
  // Only the first open is unclear; every later open succeeds, so the one retry the user asks for
  // opens the session.
  world->outcomes = {Fails(Errorf("{}", W(agent::ErrAuthIndeterminate)))};
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stAuthUnknown);
  // A zero wait means the loop sleeps until it is woken, with no timed retry.
  EXPECT_EQ(sup->waitingFor(), 0ms);
  Next([&] { sup->restart(); });  // "Reîncearcă o singură dată"
  EXPECT_EQ(sup->state(), stLocalOnly);
  EXPECT_EQ(world->TriedCount(), 2);
}

TEST_F(SupervisorTest, AnUnclearLoginWaitsForTheUserAcrossAPairingAndARestart) {
  world->storedPIN = "1234";
  world->outcomes = {Fails(Errorf("{}", W(agent::ErrAuthIndeterminate)))};
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stAuthUnknown);
  {
    std::lock_guard lock(world->mu);
    EXPECT_TRUE(world->pinState.LoginUnclear);
  }

  // A pairing wakes the loop: the PIN is not sent again.
  Next([&] {
    {
      std::lock_guard lock(world->mu);
      world->identity = TestIdentity();
    }
    sup->signalWake();
  });
  EXPECT_EQ(sup->state(), stAuthUnknown);
  EXPECT_EQ(world->TriedCount(), 1);

  // Nor after a restart of the agent, which shows the unclear state and
  // waits for the user.
  ASSERT_TRUE(sup->Quit());
  loop.join();
  Start();
  EXPECT_EQ(sup->state(), stAuthUnknown);
  EXPECT_EQ(sup->waitingFor(), 0ms);
  EXPECT_EQ(Title(MenuItem::Restart), "Reîncearcă o singură dată");
  EXPECT_EQ(world->TriedCount(), 1);

  // The user's retry is the second try; it succeeds, comes up online since paired, and clears the
  // mark.
  Next([&] { sup->restart(); });
  EXPECT_EQ(sup->state(), stOnline);
  EXPECT_EQ(world->TriedCount(), 2);
  std::lock_guard lock(world->mu);
  EXPECT_FALSE(world->pinState.LoginUnclear);
}

TEST_F(SupervisorTest, AnUnclearLoginThatCannotBeMarkedIsStillNotRetried) {
  world->storedPIN = "1234";
  // The unclear mark cannot be saved. The running supervisor must still hold the PIN back on its
  // own.
  world->pinStateSaveFails = true;
  world->outcomes = {Fails(Errorf("{}", W(agent::ErrAuthIndeterminate)))};
  world->otherwise = Opens();
  Start();
  ASSERT_EQ(sup->state(), stAuthUnknown);
  Next();
  EXPECT_EQ(sup->state(), stAuthUnknown);
  EXPECT_EQ(world->TriedCount(), 1);
  // A lock forgets the PIN the mark was about; the next PIN is tried.
  Next([&] { sup->lockNow(); });
  world->pinAnswers.push_back(gui::PINAnswer{common::SecretString("5678"), true});
  Next([&] { sup->unlock(); });
  EXPECT_EQ(sup->state(), stLocalOnly);
  EXPECT_EQ(world->TriedCount(), 2);
}

TEST_F(SupervisorTest, PagesRefusedForWrongPINsWaitForTheUserAtTheTray) {
  world->storedPIN = "1234";
  world->otherwise = Opens();
  // Three wrong PINs from web pages. Unlock stays enabled even over an open session, so the user
  // can confirm the PIN at the tray.
  world->pinState.WebMismatches = 3;
  Start();
  ASSERT_EQ(sup->state(), stLocalOnly);
  EXPECT_TRUE(Enabled(MenuItem::Unlock)) << "the PIN can be typed at the tray over the open session";

  world->pinAnswers.push_back(gui::PINAnswer{common::SecretString("1234"), true});
  Next([&] { sup->unlock(); });
  EXPECT_EQ(sup->state(), stLocalOnly);
  EXPECT_FALSE(Enabled(MenuItem::Unlock));
  {
    std::lock_guard lock(world->mu);
    // Typing the right PIN at the tray resets the page counters to empty. The counters are set
    // again to check that a lock resets them too.
    EXPECT_EQ(world->pinState, relay::PINState{});
    world->pinState.WebMismatches = 3;
  }
  sup->lockNow();
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->pinState, relay::PINState{});
}

TEST_F(SupervisorTest, AboutOpensThePortal) {
  world->storedPIN = "1234";
  world->identity = TestIdentity();
  world->otherwise = Opens();
  Start();
  // About opens the portal page in the world's opener and records the about rows shown; the check
  // polls because this may finish after openAbout returns.
  sup->openAbout();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(world->mu);
    return !world->opened.empty();
  }));
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->opened, std::vector<std::string>{"https://app.tindral.ro/dashboard/zarozad-documente"});
  ASSERT_EQ(world->abouts.size(), 1u);
  const auto& rows = world->abouts[0].Rows;
  EXPECT_EQ(rows[rows.size() - 2].first, "Împerecheat ca");
  // The paired row shows only the first 12 characters of the agent ID.
  EXPECT_EQ(rows[rows.size() - 2].second, TestIdentity().AgentID().substr(0, 12));
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"Conectat la", "relay.tindral.ro"}));
}

TEST_F(SupervisorTest, QuitClosesTheSessionAndEndsTheLoop) {
  world->storedPIN = "1234";
  world->otherwise = Opens();
  Start();
  ASSERT_TRUE(live->HasSession());
  EXPECT_TRUE(sup->Quit());
  loop.join();
  EXPECT_FALSE(live->HasSession());
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->closes, 1);
}

// OpenSession blocks before the first session opens. Quit waits only 20ms, returns false because
// the token has not answered, and the session that opens later is still closed once.
TEST_F(SupervisorTest, QuitWaitsBoundedForASlowTokenAndTheLateSessionIsClosed) {
  world->storedPIN = "1234";
  world->otherwise = Opens();
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool release = false, entered = false;
  // The supervisor is built by hand because Start asserts that the first pass settles, which it
  // cannot do while the open is blocked.
  live = agent::NewLiveClient(nullptr, nullptr);
  world->live = live;
  Deps deps = world->MakeDeps();
  deps.timing.quitWait = 20ms;
  auto open = deps.token.OpenSession;
  // The gate captures test locals by reference. loop.join below ensures the loop thread is done
  // with them before they go out of scope.
  deps.token.OpenSession = [&, open](const std::string& pin, int s, int c) {
    std::unique_lock lock(gateMu);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return release; });
    return open(pin, s, c);
  };
  sup = std::make_shared<supervisor>(deps, live);
  loop = std::thread([s = sup] { s->run(); });
  {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return entered; });
  }
  EXPECT_FALSE(sup->Quit());  // the token has not answered yet
  {
    std::lock_guard lock(gateMu);
    release = true;
    gateCv.notify_all();
  }
  loop.join();
  EXPECT_FALSE(live->HasSession());
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->closes, 1);
  // The fixture's TearDown must not ask Quit again, so sup is cleared here.
  sup.reset();  // Quit already answered
}

}  // namespace
}  // namespace tray
