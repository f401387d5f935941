// The supervisor owns the tray agent's one token session: it opens it with
// the PIN stored for the user, lends it to the local API through the live
// client, closes and reopens it on the user's request, and shows what is
// going on in the tray icon, its menu and the about window.
//
// It never retries a PIN that the token rejected: a rejected stored PIN is
// erased at once and the user must give a new one. Together with the token
// layer, which sends no PIN to a token whose PIN is locked or on its final
// try, this keeps the agent from using up the token's PIN tries by itself.
//
// A paired agent also runs the relay tunnel over the same session; an
// unpaired one serves local signing only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/live_client.h"
#include "cmd/chipkey-tray/deps.h"
#include "cmd/chipkey-tray/state.h"
#include "cmd/chipkey-tray/tray_view.h"
#include "common/sync.h"
#include "gui/dialogs.h"
#include "relay/config.h"
#include "relay/identity.h"

namespace tray {

// What the local API's wiring needs of the supervisor (the tests of that
// wiring give a fake).
class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;
  virtual tray::state state() = 0;
  // Whether the last stored PIN was rejected by the token (and erased).
  virtual bool pinRejected() = 0;
  // The common name of the open session's certificate; "" when unknown.
  virtual std::string certCN() = 0;
  virtual void signalWake() = 0;
  // Ends a running tunnel; the loop then starts a new pass.
  virtual void stopRun() = 0;
  // Runs fn while the loop does not read the stored PIN, so that whatever fn
  // stores is seen by the whole of the next pass or not at all.
  virtual void underPINGate(const std::function<void()>& fn) = 0;
  // The number of passes of the loop started so far.
  virtual uint64_t passMark() = 0;
  // True once a pass started after passMark() returned mark has decided its
  // state.
  virtual bool passedSince(uint64_t mark) = 0;
};

class supervisor : public SupervisorPort {
 public:
  supervisor(Deps deps, std::shared_ptr<agent::LiveClient> liveClient);
  ~supervisor() override;
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  // The tray view to draw on; until it is set nothing is drawn. The menu's
  // first titles stay until the loop's first change of state.
  void setView(std::shared_ptr<TrayView> view);

  // Stores state and detail, then refreshes the view.
  void set(tray::state st, std::string detail = "");
  // Stores the token's label (a non-empty one is also remembered as the
  // last token seen); an empty label forgets the certificate too.
  void setToken(std::string label);
  // Stores the session's token model and certificate; names the token after
  // them when no label is known.
  void setCert(std::string model, std::string subjectCN, std::string issuerCN,
               std::chrono::system_clock::time_point until);
  tray::state state() override;
  bool pinRejected() override;
  std::string certCN() override;

  // Wakes the loop early; a wake while one is pending is dropped.
  void signalWake() override;
  // Waits until a wake or Quit, or d has passed; d <= 0 waits without limit.
  void waitOrWake(std::chrono::milliseconds d);
  // The same; true when woken, false when d passed.
  bool waitWake(std::chrono::milliseconds d);
  // The limit of the wait the loop is in (zero: until woken); nullopt while
  // it is not waiting. For diagnostics and tests.
  std::optional<std::chrono::milliseconds> waitingFor();
  // Ends a running tunnel; the loop then starts a new pass.
  void stopRun() override;

  void underPINGate(const std::function<void()>& fn) override;
  uint64_t passMark() override;
  bool passedSince(uint64_t mark) override;

  // The loop; returns after Quit, once the session is closed.
  void run();

  // The menu's actions. Each blocks its caller (unlock shows the PIN
  // dialog), so the front end calls them on threads of their own.
  void unlock();
  void lockNow();
  void restart();
  // Shows the about window on a new thread of its own.
  void openAbout();

  // Brings icon, tooltip and menu in line with the fields.
  void refresh();
  gui::AboutInfo aboutInfo();

  // Ends the loop: cuts every wait short, and waits at most
  // Timing::quitWait for the loop to close the session. True when the loop
  // has ended (or never ran).
  bool Quit();

 private:
  // set, or the state Lock shows at once (byLock), which the pass running
  // at the time may no longer change.
  void show(tray::state st, std::string detail, bool byLock);
  // Lock has been shown since this pass began.
  bool lockedDuringPass();
  // One pass of the loop.
  void pass(int slotIndex, int certIndex);
  // Shows a failed session opening; the wait before the next pass (none:
  // until a wake). pinDigest identifies the PIN that was tried.
  std::optional<std::chrono::milliseconds> failedWait(const common::Error& err, const std::string& pinDigest);
  // Holds the open session of an unpaired agent until a wake, Quit, a
  // pairing or the stored PIN's removal ends it.
  void holdSession(HeldSession session, uint64_t pass);
  // Runs the tunnel over the open session until stopRun, Quit or the
  // broker's restart request, then closes the session.
  void runTunnel(HeldSession session, const relay::Identity& identity, uint64_t pass);
  relay::Config tunnelConfig(const HeldSession& session);
  void closeSession(HeldSession& session);
  // The open session reports that reopening it found the stored PIN
  // refused (or the token's PIN locked). Runs on a signing thread.
  void sessionRefusedPIN(const common::Error& err, const std::string& pinDigest);
  // After the session is closed: shows a refusal it reported, as a failed
  // opening would be shown, and waits as after one. False when there was
  // none.
  bool showSessionRefusal();
  bool isRejectedPIN(const std::string& pinDigest);
  // Whether the stored PIN waits for the user after an unclear login.
  bool loginUnclear(const common::Result<relay::PINState>& stored);
  // Marks (or clears) an unclear login with the stored PIN, beside it.
  void markLoginUnclear(bool unclear);
  // The user acted at the tray: pages may log in again, and (unless only
  // the mark goes) their count of wrong PINs starts over.
  void resetPINState(bool pagesToo);
  uint64_t beginPass();
  void endPass(uint64_t pass);
  bool quitting();

  const Deps deps_;
  const std::shared_ptr<agent::LiveClient> liveClient_;

  std::mutex mu_;  // guards every field below up to the wake state
  tray::state st_ = stStarting;
  std::string detail_;
  std::string token_;
  bool pinRespins_ = false;
  std::string ultimulToken_;
  std::string tokenModel_;
  std::string certCN_;
  std::string certIssuer_;
  std::chrono::system_clock::time_point certUntil_{};
  std::shared_ptr<common::OneShot> runStop_;  // present only while a tunnel runs
  // stopRun came during this pass before its tunnel started.
  bool stopPending_ = false;
  // Lock has shown its state during this pass.
  bool lockShown_ = false;
  bool quitting_ = false;
  std::shared_ptr<TrayView> view_;
  // SHA-256 of a PIN the token rejected and the store failed to erase: it
  // is not sent again while it stays stored.
  std::string rejectedPINDigest_;
  // What the open session reported of a refused stored PIN (the error and
  // the digest of the PIN it was opened with), until the loop shows it.
  std::optional<std::pair<common::Error, std::string>> sessionRefusal_;
  // This process saw an unclear login with the stored PIN; kept here too in
  // case its mark could not be stored.
  bool loginUnclear_ = false;
  uint64_t passesStarted_ = 0;
  uint64_t passesDecided_ = 0;

  std::mutex wakeMu_;  // guards wakePending_, quit_ and waitingFor_
  std::condition_variable wakeCv_;
  bool wakePending_ = false;
  bool quit_ = false;
  std::optional<std::chrono::milliseconds> waitingFor_;

  // Orders the loop's reading of the stored PIN with a web unlock saving
  // one; held only around those store calls.
  std::mutex pinGate_;
  // Keeps concurrent refreshes from drawing an older state last; held while
  // handing the changes to the view, which never waits for the screen.
  std::mutex refreshMu_;

  std::mutex runMu_;  // guards running_
  bool running_ = false;
  common::OneShot loopDone_;
};

}  // namespace tray
