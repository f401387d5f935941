// Fakes for the tray agent's logic: stores, token sessions, dialogs and the
// tray view, all in memory, with what they saw kept for the assertions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/live_client.h"
#include "cmd/chipkey-tray/deps.h"
#include "cmd/chipkey-tray/tray_view.h"

namespace tray::testing {

using namespace std::chrono_literals;

// What the tray shows, as last drawn.
struct Drawn {
  Icon TrayIcon = Icon::Base;
  std::string Tooltip;
  std::map<MenuItem, std::string> Titles;
  std::map<MenuItem, bool> Enabled;
};

class FakeView : public TrayView {
 public:
  void SetIcon(Icon icon) override;
  void SetTooltip(const std::string& text) override;
  void SetTitle(MenuItem item, const std::string& title) override;
  void SetEnabled(MenuItem item, bool enabled) override;
  Drawn Now();
  // Every status title drawn, in order.
  std::vector<std::string> StatusHistory();

 private:
  std::mutex mu_;
  Drawn drawn_;
  std::vector<std::string> statusHistory_;
};

class FakeLiveSession : public agent::LiveSession {
 public:
  // during, when given, runs inside every SignData (a test holds a call
  // there).
  FakeLiveSession(common::Certificate cert, std::string label, std::function<void()> during = nullptr);
  pkcs11::CertificateInfo CertInfo() const override;
  common::Certificate Certificate() const override { return cert_; }
  std::vector<common::Certificate> Chain() const override { return {cert_}; }
  common::Result<std::string> SignData(const std::string& data) const override;
  std::shared_ptr<common::Signer> Signer() const override { return nullptr; }
  pkcs11::SlotInfo SlotInfo() const override;

 private:
  common::Certificate cert_;
  std::string label_;
  std::function<void()> during_;
};

// What one OpenSession call does: fail with Err, or open a session.
struct Outcome {
  std::optional<common::Error> Err;
  agent::TokenInfo Info;
  common::Certificate Cert;
};

// The stores, the token and the dialogs of one test.
class World : public std::enable_shared_from_this<World> {
 public:
  // Guards everything below; the fakes take it, the tests read under it.
  std::mutex mu;
  std::optional<std::string> storedPIN;
  std::optional<common::Error> loadPINError;  // the PIN store cannot be read
  std::optional<relay::Identity> identity;  // set: paired
  bool forgetFails = false, saveFails = false;
  relay::PINState pinState;                     // "pin.state"
  std::optional<common::Error> pinStateError;   // it cannot be read
  bool pinStateSaveFails = false;
  int pinStateWrites = 0;
  int forgets = 0, pinChecks = 0;
  std::optional<pkcs11::SlotInfo> discovered;
  std::deque<Outcome> outcomes;  // the next OpenSession results, in order
  Outcome otherwise;             // when outcomes is empty
  std::vector<std::string> triedPINs;
  int openNow = 0, maxOpen = 0, closes = 0;
  bool openedOverALentSession = false, closedWhileLent = false;
  std::function<void()> duringSign;  // runs inside each SignData on a lent session
  std::deque<gui::PINAnswer> pinAnswers;  // the PIN dialog's answers, in order
  std::vector<std::pair<std::string, bool>> prompts;  // hint, warn
  std::vector<std::string> errorBoxes;
  std::vector<gui::ConfirmRequest> confirmations;
  bool confirmAnswer = false;
  std::vector<gui::AboutInfo> abouts;
  std::vector<std::string> opened;  // URLs given to the browser
  std::string portalOrigin;           // the stored portal origin
  bool storeOriginFails = false;
  std::vector<std::pair<std::string, bool>> pairings;  // origin, replacing
  bool pairingAnswer = false;
  std::vector<std::string> enrolled;                   // codes sent to the broker
  std::optional<common::Error> enrollError;            // the broker refuses

  // The tunnel: Run reports itself up at once when tunnelUpAtStart, and
  // returns when stopped or, after RequestRestart, with the broker's
  // restart request.
  bool tunnelUpAtStart = true;
  bool reportDownOnStop = false;  // Run reports the tunnel down when stopped
  bool restartAsked = false;
  bool contentFails = false;  // the document store cannot be opened
  int runs = 0, runsNow = 0;
  std::vector<std::string> runAgents;  // the identity of each run
  std::vector<std::shared_ptr<relay::ApprovalGate>> runGates;  // the approval gate of each run
  std::vector<bool> runContent;        // whether each run had a document store
  std::function<void(bool)> onStatus;  // the running tunnel's OnStatus
  bool closedUnderTunnel = false;      // a session closed while Run still ran
  // What the last session opened tells when reopening it finds the stored
  // PIN refused.
  std::function<void(const common::Error&)> onPINRefused;

  // The live client the sessions are lent to (for the checks of OpenSession
  // and Close).
  std::shared_ptr<agent::LiveClient> live;

  // Deps over this world, every wait an hour unless the test changes it:
  // the loop then parks in each wait, where the test looks at it.
  Deps MakeDeps();
  int TriedCount();
  bool TunnelRunning();
  int Runs();
  // The running tunnel reports itself up or down.
  void TunnelStatus(bool up);
  // The broker asks the running tunnel to restart.
  void RequestRestart();
  // The open session reports, from a signing thread, that reopening it
  // found the stored PIN refused.
  void RefusePINOnRecovery(const common::Error& err);
  std::optional<std::string> PIN();
};

// A certificate for the fake sessions: subject and issuer common names and
// the expiry.
common::Certificate MakeCert(const std::string& cn, const std::string& issuerCN,
                             std::chrono::system_clock::duration validFor);

// Polls cond every few milliseconds until it holds or 20 s have passed.
bool Eventually(const std::function<bool()>& cond);

}  // namespace tray::testing
