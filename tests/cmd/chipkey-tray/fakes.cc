/*
 * Implements the in-memory fakes the tray tests drive: a view that records what was drawn, a live
 * session that signs by prefixing the data, and a World whose MakeDeps wires every store, token,
 * dialog and broker hook to closures over its shared fields. Each closure holds a shared_ptr to
 * the World, so the World must already be owned by a shared_ptr when MakeDeps is called, and it
 * then lives as long as any Deps made from it. The closures take World::mu before touching fields,
 * so tests can read the counters and logs under the same lock while the code under test runs on
 * other threads. OpenSession, Close and Run share openNow and runsNow, which lets Close flag a
 * session closed while a tunnel run is still counted.
 */
#include "fakes.h"

#include <thread>

#include "relay/tunnel.h"
#include "testpki/testpki.h"

namespace tray::testing {

void FakeView::SetIcon(Icon icon) {
  std::lock_guard lock(mu_);
  drawn_.TrayIcon = icon;
}

void FakeView::SetTooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  drawn_.Tooltip = text;
}

// Status titles are also appended to statusHistory_, so states that were later overwritten in
// drawn_ stay visible to the tests.
void FakeView::SetTitle(MenuItem item, const std::string& title) {
  std::lock_guard lock(mu_);
  drawn_.Titles[item] = title;
  if (item == MenuItem::Status) statusHistory_.push_back(title);
}

std::vector<std::string> FakeView::StatusHistory() {
  std::lock_guard lock(mu_);
  return statusHistory_;
}

void FakeView::SetEnabled(MenuItem item, bool enabled) {
  std::lock_guard lock(mu_);
  drawn_.Enabled[item] = enabled;
}

// Returns a copy taken under the lock, so a test gets one consistent snapshot rather than maps
// another thread is changing.
Drawn FakeView::Now() {
  std::lock_guard lock(mu_);
  return drawn_;
}

FakeLiveSession::FakeLiveSession(common::Certificate cert, std::string label, std::function<void()> during)
    : cert_(std::move(cert)), label_(std::move(label)), during_(std::move(during)) {}

pkcs11::CertificateInfo FakeLiveSession::CertInfo() const {
  pkcs11::CertificateInfo info;
  info.Cert = cert_;
  info.Label = label_;
  return info;
}

// The hook runs before the fake signature is built, so a test can block inside a signature and
// observe the tray while it is in flight.
common::Result<std::string> FakeLiveSession::SignData(const std::string& data) const {
  if (during_) during_();
  return "signed:" + data;
}

pkcs11::SlotInfo FakeLiveSession::SlotInfo() const {
  pkcs11::SlotInfo slot;
  slot.HasToken = true;
  slot.TokenLabel = label_;
  return slot;
}

Deps World::MakeDeps() {
  // Throws std::bad_weak_ptr if the World is not held by a shared_ptr; every closure below
  // captures this owner.
  auto self = shared_from_this();
  Deps d;
  d.stores.LoadIdentity = [self]() -> common::Result<std::optional<relay::Identity>> {
    std::lock_guard lock(self->mu);
    return self->identity;
  };
  d.stores.LoadPIN = [self]() -> common::Result<std::optional<common::SecretString>> {
    std::lock_guard lock(self->mu);
    // A configured read error wins over any stored PIN, and no stored PIN gives an empty optional
    // rather than an error.
    if (self->loadPINError) return common::Fail(*self->loadPINError);
    if (!self->storedPIN) return std::nullopt;
    return common::SecretString(*self->storedPIN);
  };
  d.stores.SavePIN = [self](std::string_view pin) -> common::Status {
    std::lock_guard lock(self->mu);
    if (self->saveFails) return common::Fail("write pin.dpapi: no space left on device");
    self->storedPIN = std::string(pin);
    return common::Ok();
  };
  d.stores.ForgetPIN = [self]() -> common::Status {
    std::lock_guard lock(self->mu);
    // forgets counts every attempt, failed ones included, and a failure leaves the stored PIN in
    // place.
    ++self->forgets;
    if (self->forgetFails) return common::Fail("remove pin.dpapi: permission denied");
    self->storedPIN.reset();
    return common::Ok();
  };
  d.stores.HasStoredPIN = [self] {
    std::lock_guard lock(self->mu);
    ++self->pinChecks;
    return self->storedPIN.has_value();
  };
  d.stores.LoadPINState = [self]() -> common::Result<relay::PINState> {
    std::lock_guard lock(self->mu);
    if (self->pinStateError) return common::Fail(*self->pinStateError);
    return self->pinState;
  };
  d.stores.UpdatePINState = [self](const std::function<void(relay::PINState&)>& change) -> common::Status {
    std::lock_guard lock(self->mu);
    if (self->pinStateSaveFails) return common::Fail("write pin.state: no space left on device");
    // When the state is set unreadable, the change starts from a default PINState instead of the
    // old one, and a successful write clears the error so later loads succeed.
    relay::PINState next = self->pinStateError ? relay::PINState{} : self->pinState;
    change(next);
    self->pinState = next;
    self->pinStateError.reset();
    ++self->pinStateWrites;
    return common::Ok();
  };
  d.stores.PortalSigningURL = [] { return std::string("https://app.tindral.ro/dashboard/zarozad-documente"); };
  d.stores.BrokerURL = [] { return std::string("wss://relay.tindral.ro/v1/agent/ws"); };
  d.token.DiscoverToken = [self] {
    std::lock_guard lock(self->mu);
    return self->discovered;
  };
  // Every PIN tried is logged, even for failed opens; opening while another session is counted
  // open, or while the live client holds one, sets openedOverALentSession.
  d.token.OpenSession = [self](const std::string& pin, int, int) -> common::Result<HeldSession> {
    std::lock_guard lock(self->mu);
    self->triedPINs.push_back(pin);
    if (self->openNow > 0 || (self->live && self->live->HasSession())) self->openedOverALentSession = true;
    // Queued outcomes are used one per call, then every call gets otherwise: with one error queued
    // and a success as otherwise, the first open fails and all later ones succeed.
    Outcome out = self->otherwise;
    if (!self->outcomes.empty()) {
      out = self->outcomes.front();
      self->outcomes.pop_front();
    }
    // A failed open leaves openNow unchanged, so only successful opens are balanced by a Close.
    if (out.Err) return common::Fail(*out.Err);
    ++self->openNow;
    // Records peak concurrency: two opens with no Close in between make maxOpen 2.
    self->maxOpen = std::max(self->maxOpen, self->openNow);
    HeldSession s;
    s.Info = out.Info;
    s.Cert = out.Cert;
    s.Live = std::make_shared<FakeLiveSession>(out.Cert, out.Info.Label, self->duringSign);
    s.Close = [self] {
      std::lock_guard lock(self->mu);
      if (self->runsNow > 0) self->closedUnderTunnel = true;
      if (self->live && self->live->HasSession()) self->closedWhileLent = true;
      --self->openNow;
      ++self->closes;
    };
    // Only the handler registered through the most recently opened session is kept;
    // RefusePINOnRecovery calls it.
    s.OnPINRefused = [self](std::function<void(const common::Error&)> fn) {
      std::lock_guard lock(self->mu);
      self->onPINRefused = std::move(fn);
    };
    return s;
  };
  d.dialogs.PromptPIN = [self](std::string_view hint, bool warn) {
    std::lock_guard lock(self->mu);
    self->prompts.emplace_back(std::string(hint), warn);
    // Each prompt is logged with its hint and warn flag; with no queued answer a default PINAnswer
    // is returned.
    if (self->pinAnswers.empty()) return gui::PINAnswer{};
    gui::PINAnswer a = std::move(self->pinAnswers.front());
    self->pinAnswers.pop_front();
    return a;
  };
  d.dialogs.ErrorBox = [self](std::string_view text) {
    std::lock_guard lock(self->mu);
    self->errorBoxes.emplace_back(text);
  };
  d.dialogs.ShowAbout = [self](std::function<void()> onOpen, const gui::AboutInfo& info) {
    {
      std::lock_guard lock(self->mu);
      self->abouts.push_back(info);
    }
    // Called after the lock is released, since a hook reached from onOpen, such as OpenBrowser,
    // takes mu again and std::mutex is not recursive.
    onOpen();  // the user presses "Deschide Tindral"
  };
  d.dialogs.ConfirmSign = [self](const gui::ConfirmRequest& request) {
    std::lock_guard lock(self->mu);
    self->confirmations.push_back(request);
    return self->confirmAnswer;
  };
  d.stores.PortalOrigin = [self] {
    std::lock_guard lock(self->mu);
    return self->portalOrigin;
  };
  d.stores.StorePortalOrigin = [self](std::string_view origin) -> common::Status {
    std::lock_guard lock(self->mu);
    if (self->storeOriginFails) return common::Fail("write portal.json: read-only file system");
    self->portalOrigin = std::string(origin);
    return common::Ok();
  };
  d.dialogs.ConfirmPairing = [self](std::string_view origin, bool replacing) {
    std::lock_guard lock(self->mu);
    self->pairings.emplace_back(std::string(origin), replacing);
    return self->pairingAnswer;
  };
  d.broker.Enroll = [self](const std::string& code) -> common::Result<relay::Identity> {
    std::lock_guard lock(self->mu);
    self->enrolled.push_back(code);
    if (self->enrollError) return common::Fail(*self->enrollError);
    // Every enrollment yields the same identity from a fixed 32-byte seed and stores it, so later
    // LoadIdentity calls see the world as paired.
    auto id = relay::Identity::FromSeed(std::string(32, '\x09'));
    if (!id) return common::Fail(id.error());
    self->identity = *id;
    return *id;
  };
  d.broker.DefaultConfig = [] {
    relay::Config cfg;
    cfg.BrokerURL = "wss://relay.tindral.ro/v1/agent/ws";
    return cfg;
  };
  d.broker.NewContentStore = [self]() -> common::Result<std::shared_ptr<signing::ContentStore>> {
    std::lock_guard lock(self->mu);
    if (self->contentFails) return common::Fail("mkdir content: permission denied");
    // Success returns an empty shared_ptr; runContent records only whether contentFails was off
    // for the run.
    return std::shared_ptr<signing::ContentStore>();
  };
  d.broker.Run = [self](const relay::Identity& id, const common::OneShot& stop, relay::Config cfg) -> common::Status {
    std::function<void(bool)> report = cfg.OnStatus;
    bool up = false;
    {
      std::lock_guard lock(self->mu);
      ++self->runs;
      self->runAgents.push_back(id.AgentID());
      self->runGates.push_back(cfg.Gate);
      self->runContent.push_back(!self->contentFails);
      self->onStatus = report;
      up = self->tunnelUpAtStart;
    }
    // report is called without mu held because the code under test may react by calling hooks that
    // take it.
    if (up && report) report(true);
    {
      // Counted as running once it has reported, so a test that sees it
      // running also sees the state it reported.
      std::lock_guard lock(self->mu);
      ++self->runsNow;
    }
    for (;;) {
      bool down = false;
      {
        std::lock_guard lock(self->mu);
        down = stop.IsClosed() && self->reportDownOnStop;
      }
      // As the real tunnel does when its connection closes.
      if (down && report) report(false);
      {
        std::lock_guard lock(self->mu);
        if (stop.IsClosed() || self->restartAsked) {
          // A stop wins over a pending restart: with both set, Run returns Ok. restartAsked is
          // cleared either way, so one RequestRestart ends one run, and onStatus is cleared so
          // TunnelStatus after the run does nothing.
          const bool restart = !stop.IsClosed() && self->restartAsked;
          self->restartAsked = false;
          --self->runsNow;
          self->onStatus = nullptr;
          if (restart) return common::Fail(relay::ErrRestartRequested);
          return common::Ok();
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  d.OpenBrowser = [self](const std::string& url) {
    std::lock_guard lock(self->mu);
    self->opened.push_back(url);
  };
  // Each state's wait is an hour plus a distinct number of milliseconds, e.g. badPIN is 3600002
  // ms, so a test can tell which state the loop is in; the unlock, retry, restart and quit timings
  // stay short enough for a test to see them pass.
  const auto hour = std::chrono::milliseconds(std::chrono::hours(1));
  // Distinct values, so a test can tell which wait the loop chose.
  d.timing.noPIN = hour + 1ms;
  d.timing.badPIN = hour + 2ms;
  d.timing.pinLocked = hour + 3ms;
  d.timing.tokenBusy = hour + 4ms;
  d.timing.sessionOpen = hour + 5ms;
  d.timing.noToken = hour + 6ms;
  d.timing.error = hour + 7ms;
  d.timing.localPoll = hour + 8ms;
  d.timing.unlockDeadline = 20s;
  d.timing.unlockPoll = 5ms;
  d.timing.listenRetry = 20ms;
  d.timing.serveRestart = 20ms;
  d.timing.quitWait = 20s;
  return d;
}

int World::TriedCount() {
  std::lock_guard lock(mu);
  return static_cast<int>(triedPINs.size());
}

bool World::TunnelRunning() {
  std::lock_guard lock(mu);
  return runsNow > 0;
}

int World::Runs() {
  std::lock_guard lock(mu);
  return runs;
}

// The callback is copied under the lock and called after it, so it may take mu itself; without an
// active run it is null and nothing happens.
void World::TunnelStatus(bool up) {
  std::function<void(bool)> report;
  {
    std::lock_guard lock(mu);
    report = onStatus;
  }
  if (report) report(up);
}

void World::RequestRestart() {
  std::lock_guard lock(mu);
  restartAsked = true;
}

void World::RefusePINOnRecovery(const common::Error& err) {
  std::function<void(const common::Error&)> fn;
  {
    std::lock_guard lock(mu);
    fn = onPINRefused;
  }
  // A fresh thread stands in for a signing thread, and joining it makes the call finish before
  // this method returns; a null handler is skipped.
  std::thread([fn, err] {
    if (fn) fn(err);
  }).join();
}

std::optional<std::string> World::PIN() {
  std::lock_guard lock(mu);
  return storedPIN;
}

// Issues a throwaway EC CA and an EC leaf signed by it, with validFor truncated to whole seconds
// as notAfterOffset; only the leaf certificate is returned.
common::Certificate MakeCert(const std::string& cn, const std::string& issuerCN,
                             std::chrono::system_clock::duration validFor) {
  testsupport::IssueOptions ca;
  ca.commonName = issuerCN;
  ca.isCA = true;
  ca.keyType = testsupport::KeyType::EC;
  const auto issuer = testsupport::Issue(ca, nullptr);
  testsupport::IssueOptions leaf;
  leaf.commonName = cn;
  leaf.keyType = testsupport::KeyType::EC;
  leaf.notAfterOffset = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validFor).count());
  return testsupport::Issue(leaf, &issuer).cert;
}

bool Eventually(const std::function<bool()>& cond) {
  // cond is checked before the deadline on each pass, so a condition already true returns at once
  // without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace tray::testing
