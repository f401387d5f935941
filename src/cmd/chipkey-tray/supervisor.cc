#include "cmd/chipkey-tray/supervisor.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "agent/dirs.h"
#include "agent/errors.h"
#include "cmd/chipkey-tray/presentation.h"
#include "cmd/chipkey-tray/web_pin_guard.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/text.h"
#include "pkcs11/errors.h"
#include "relay/approval.h"
#include "relay/real_signer.h"
#include "relay/tunnel.h"

namespace tray {

using std::chrono::milliseconds;

namespace {

// The certificate's expiry; zero when it cannot be read.
std::chrono::system_clock::time_point NotAfter(const common::Certificate& cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.x509()), &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

int IndexSetting(const char* name) {
  auto v = agent::EnvIndex(name);
  if (v) return *v;
  common::log::Printf("[tray] {} (automatic choice instead)", v.error());
  return -1;
}

}  // namespace

supervisor::supervisor(Deps deps, std::shared_ptr<agent::LiveClient> liveClient)
    : deps_(std::move(deps)), liveClient_(std::move(liveClient)) {}

supervisor::~supervisor() = default;

void supervisor::setView(std::shared_ptr<TrayView> view) {
  std::lock_guard lock(mu_);
  view_ = std::move(view);
}

void supervisor::set(tray::state st, std::string detail) { show(st, std::move(detail), false); }

void supervisor::show(tray::state st, std::string detail, bool byLock) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Once Lock has shown itself, what the pass that was running then still
    // reports (its tunnel going down, the session it was opening) is no
    // longer true; the next pass speaks again.
    if (lockShown_ && !byLock) return;
    lockShown_ = lockShown_ || byLock;
    changed = st_ != st || detail_ != detail;
    st_ = st;
    detail_ = detail;
  }
  // The tray has no console: its log is where a support call starts, so
  // each change of what the menu says is written once.
  if (changed) common::log::Printf("[tray] state: {}", StatusLine(st, detail));
  refresh();
}

void supervisor::setToken(std::string label) {
  {
    std::lock_guard lock(mu_);
    token_ = std::move(label);
    if (!token_.empty()) {
      ultimulToken_ = token_;
    } else {
      tokenModel_.clear();
      certCN_.clear();
      certIssuer_.clear();
      certUntil_ = {};
    }
  }
  refresh();
}

void supervisor::setCert(std::string model, std::string subjectCN, std::string issuerCN,
                         std::chrono::system_clock::time_point until) {
  {
    std::lock_guard lock(mu_);
    tokenModel_ = std::move(model);
    certCN_ = std::move(subjectCN);
    certIssuer_ = std::move(issuerCN);
    certUntil_ = until;
    if (common::TrimSpace(token_).empty()) token_ = tokenDisplayName("", tokenModel_, certCN_, true);
  }
  refresh();
}

tray::state supervisor::state() {
  std::lock_guard lock(mu_);
  return st_;
}

bool supervisor::pinRejected() {
  std::lock_guard lock(mu_);
  return pinRespins_;
}

std::string supervisor::certCN() {
  std::lock_guard lock(mu_);
  return certCN_;
}

void supervisor::signalWake() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  wakeCv_.notify_all();
}

void supervisor::waitOrWake(milliseconds d) { (void)waitWake(d); }

bool supervisor::waitWake(milliseconds d) {
  std::unique_lock lock(wakeMu_);
  auto woken = [&] { return wakePending_ || quit_; };
  bool woke = true;
  waitingFor_ = std::max(d, milliseconds::zero());
  if (d <= milliseconds::zero()) {
    wakeCv_.wait(lock, woken);
  } else {
    woke = wakeCv_.wait_for(lock, d, woken);
  }
  waitingFor_.reset();
  if (woke) wakePending_ = false;
  return woke;
}

std::optional<milliseconds> supervisor::waitingFor() {
  std::lock_guard lock(wakeMu_);
  return waitingFor_;
}

void supervisor::stopRun() {
  std::shared_ptr<common::OneShot> stop;
  {
    std::lock_guard lock(mu_);
    stop = runStop_;
    if (!stop) stopPending_ = true;
  }
  if (stop) stop->Close();
}

void supervisor::underPINGate(const std::function<void()>& fn) {
  std::lock_guard gate(pinGate_);
  fn();
}

uint64_t supervisor::passMark() {
  std::lock_guard lock(mu_);
  return passesStarted_;
}

bool supervisor::passedSince(uint64_t mark) {
  std::lock_guard lock(mu_);
  return passesDecided_ > mark;
}

uint64_t supervisor::beginPass() {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++passesStarted_;
    stopPending_ = false;
    lockShown_ = false;
  }
  // A wake asks for a fresh look at the stores, which this pass is about to
  // take: one still pending would only repeat it (and, after an unclear
  // login, repeat the login).
  std::lock_guard lock(wakeMu_);
  wakePending_ = false;
  return n;
}

void supervisor::endPass(uint64_t pass) {
  std::lock_guard lock(mu_);
  passesDecided_ = pass;
}

bool supervisor::lockedDuringPass() {
  std::lock_guard lock(mu_);
  return lockShown_;
}

bool supervisor::quitting() {
  std::lock_guard lock(mu_);
  return quitting_;
}

void supervisor::run() {
  {
    std::lock_guard lock(runMu_);
    running_ = true;
  }
  common::ScopeGuard done([this] { loopDone_.Close(); });
  const int slotIndex = IndexSetting("CHIPKEY_RELAY_SLOT_INDEX");
  const int certIndex = IndexSetting("CHIPKEY_RELAY_CERT_INDEX");
  while (!quitting()) pass(slotIndex, certIndex);
}

void supervisor::pass(int slotIndex, int certIndex) {
  uint64_t n = 0;
  common::Result<std::optional<relay::Identity>> identity = std::nullopt;
  common::Result<std::optional<common::SecretString>> pin = std::nullopt;
  common::Result<relay::PINState> pinState = relay::PINState{};
  {
    std::lock_guard gate(pinGate_);
    n = beginPass();
    identity = deps_.stores.LoadIdentity();
    pin = deps_.stores.LoadPIN();
    if (deps_.stores.LoadPINState) pinState = deps_.stores.LoadPINState();
  }
  const bool paired = identity && identity->has_value();

  if (!pin) {
    set(stError, pin.error().text());
    endPass(n);
    waitOrWake(deps_.timing.error);
    return;
  }
  if (pin->has_value() && (*pin)->empty()) pin->reset();
  std::string pinDigest;
  if (pin->has_value()) {
    pinDigest = common::Digest(common::Hash::SHA256, (*pin)->view());
    if (isRejectedPIN(pinDigest)) {
      pin->reset();
      (void)deps_.stores.ForgetPIN();
    }
  }

  if (!pin->has_value()) {
    // The PIN an unclear login was about is gone; the next one is new.
    if (loginUnclear(pinState)) markLoginUnclear(false);
    auto slot = deps_.token.DiscoverToken();
    setToken(slot ? slot->TokenLabel : "");
    liveClient_->SetLockedSlot(slot);
    set(paired ? stLocked : stNotEnrolled);
    endPass(n);
    waitOrWake(deps_.timing.noPIN);
    return;
  }

  if (loginUnclear(pinState)) {
    // Whether the token counted the last try is unknown: only the user sends
    // this PIN again (Unlock, Restart, Lock), neither a restart of the agent
    // nor a pairing's wake.
    pin->reset();
    set(stAuthUnknown);
    endPass(n);
    waitOrWake(milliseconds::zero());
    return;
  }

  set(stConnecting);
  auto opened = deps_.token.OpenSession(std::string((*pin)->view()), slotIndex, certIndex);
  pin->reset();
  if (!opened) {
    std::optional<milliseconds> wait = failedWait(opened.error(), pinDigest);
    endPass(n);
    waitOrWake(wait.value_or(milliseconds::zero()));
    return;
  }

  if (quitting() || lockedDuringPass()) {
    // Quit or Lock came while the session was opening: nothing may keep it.
    if (opened->Close) opened->Close();
    return;
  }
  setToken(opened->Info.Label);
  if (!opened->Cert.empty()) {
    std::string cn = opened->Info.CertCN.empty() ? opened->Cert.CommonName() : opened->Info.CertCN;
    setCert(opened->Info.Model, std::move(cn), opened->Cert.IssuerCommonName(), NotAfter(opened->Cert));
  }
  if (opened->OnPINRefused) {
    opened->OnPINRefused([this, pinDigest](const common::Error& err) { sessionRefusedPIN(err, pinDigest); });
  }
  liveClient_->SetSession(opened->Live);
  if (paired) {
    runTunnel(std::move(*opened), **identity, n);
  } else {
    holdSession(std::move(*opened), n);
  }
}

bool supervisor::loginUnclear(const common::Result<relay::PINState>& stored) {
  {
    std::lock_guard lock(mu_);
    if (loginUnclear_) return true;
  }
  if (!stored) {
    // What the last login gave cannot be known: assume the worst.
    common::log::Printf("[tray] the PIN's state cannot be read: {}", stored.error());
    return true;
  }
  return stored->LoginUnclear;
}

void supervisor::markLoginUnclear(bool unclear) {
  {
    std::lock_guard lock(mu_);
    loginUnclear_ = unclear;
  }
  if (!deps_.stores.UpdatePINState) return;
  auto kept = deps_.stores.UpdatePINState([unclear](relay::PINState& st) { st.LoginUnclear = unclear; });
  if (!kept) common::log::Printf("[tray] the mark of an unclear login cannot be stored: {}", kept.error());
}

void supervisor::resetPINState(bool pagesToo) {
  {
    std::lock_guard lock(mu_);
    loginUnclear_ = false;
  }
  if (!deps_.stores.UpdatePINState) return;
  auto kept = deps_.stores.UpdatePINState([pagesToo](relay::PINState& st) {
    st.LoginUnclear = false;
    if (pagesToo) st.WebMismatches = 0;
  });
  if (!kept) common::log::Printf("[tray] the PIN's state cannot be stored: {}", kept.error());
}

bool supervisor::isRejectedPIN(const std::string& pinDigest) {
  std::lock_guard lock(mu_);
  return !rejectedPINDigest_.empty() && rejectedPINDigest_ == pinDigest;
}

std::optional<milliseconds> supervisor::failedWait(const common::Error& err, const std::string& pinDigest) {
  const Timing& t = deps_.timing;
  if (common::Is(err, agent::ErrBadPIN)) {
    // The token said no to this PIN: it must never be sent again.
    auto forgotten = deps_.stores.ForgetPIN();
    if (!forgotten) common::log::Printf("[tray] the rejected PIN could not be erased: {}", forgotten.error());
    {
      std::lock_guard lock(mu_);
      pinRespins_ = true;
      if (!forgotten) rejectedPINDigest_ = pinDigest;
    }
    set(stBadPIN);
    return t.badPIN;
  }
  if (common::Is(err, agent::ErrPINLocked) || common::Is(err, agent::ErrPINFinalTry)) {
    set(stPINLocked, err.text());
    return t.pinLocked;
  }
  if (common::Is(err, agent::ErrTokenBusy)) {
    setToken(pkcs11::SessionOpenToken(err));
    set(stTokenBusy, pkcs11::SessionOpenDetail(err));
    return t.tokenBusy;
  }
  if (common::Is(err, agent::ErrSessionOpen)) {
    setToken(pkcs11::SessionOpenToken(err));
    set(stSessionOpenError, pkcs11::SessionOpenDetail(err));
    return t.sessionOpen;
  }
  if (common::Is(err, agent::ErrAuthIndeterminate)) {
    // Whether the token counted a try is unknown: only the user may try
    // again, also after a restart of the agent.
    markLoginUnclear(true);
    set(stAuthUnknown);
    return std::nullopt;
  }
  if (common::Is(err, agent::ErrNoToken)) {
    setToken("");
    liveClient_->SetLockedSlot(std::nullopt);
    set(stNoToken);
    return t.noToken;
  }
  set(stError, err.text());
  return t.error;
}

void supervisor::holdSession(HeldSession session, uint64_t pass) {
  set(stLocalOnly);
  endPass(pass);
  // Pairing, or the stored PIN going away, takes effect within one poll even
  // without a wake.
  while (!waitWake(deps_.timing.localPoll)) {
    auto identity = deps_.stores.LoadIdentity();
    if (identity && identity->has_value()) break;
    if (!deps_.stores.HasStoredPIN()) break;
  }
  closeSession(session);
  (void)showSessionRefusal();
}

relay::Config supervisor::tunnelConfig(const HeldSession& session) {
  relay::Config cfg = deps_.broker.DefaultConfig ? deps_.broker.DefaultConfig() : relay::Config{};
  if (session.Signer) {
    cfg.Signer = session.Signer;
    cfg.CertSHA256 = session.Signer->CertFingerprint();
  }
  if (session.NewAnaf) cfg.Anaf = session.NewAnaf();
  // Approvals seen by an earlier run are not carried over.
  cfg.Gate = relay::NewApprovalGate();
  if (deps_.broker.NewContentStore) {
    // Without the store the portal sends every document with each request
    // and a repeated request is not answered from a stored result.
    auto store = deps_.broker.NewContentStore();
    if (store) {
      cfg.Content = *store;
    } else {
      fmt::print(stderr, "magazia de documente nu s-a putut deschide: {}\n", store.error());
    }
  }
  cfg.OnStatus = [this](bool up) { set(up ? stOnline : stConnecting); };
  return cfg;
}

void supervisor::runTunnel(HeldSession session, const relay::Identity& identity, uint64_t pass) {
  auto stop = std::make_shared<common::OneShot>();
  {
    std::lock_guard lock(mu_);
    runStop_ = stop;
    // Lock, Unlock or Restart while the session was opening: this pass
    // works from what they replaced, so its tunnel ends at once.
    if (stopPending_) stop->Close();
  }
  relay::Config cfg = tunnelConfig(session);
  endPass(pass);

  // Quit closes runStop itself, but may come before it was stored: the
  // watcher closes it when Quit comes first.
  bool runEnded = false;
  std::thread watcher([this, stop, &runEnded] {
    std::unique_lock lock(wakeMu_);
    wakeCv_.wait(lock, [&] { return quit_ || runEnded; });
    if (quit_ && !runEnded) stop->Close();
  });
  common::Status ran;
  if (deps_.broker.Run) {
    ran = deps_.broker.Run(identity, *stop, std::move(cfg));
  } else {
    stop->Wait();
  }
  {
    std::lock_guard lock(wakeMu_);
    runEnded = true;
    wakeCv_.notify_all();
  }
  watcher.join();

  // Run has returned, so no request handler of the tunnel uses the session
  // any longer: it can be closed.
  closeSession(session);
  {
    std::lock_guard lock(mu_);
    runStop_.reset();
  }
  if (quitting()) return;
  if (showSessionRefusal()) return;
  if (!ran) {
    if (common::Is(ran.error(), relay::ErrRestartRequested)) {
      set(stConnecting, "repornire de la distanță");
    } else {
      common::log::Printf("[tray] the tunnel ended: {}", ran.error());
    }
  }
}

void supervisor::sessionRefusedPIN(const common::Error& err, const std::string& pinDigest) {
  common::log::Printf("[tray] reopening the token session was refused: {}", err);
  if (common::Is(err, agent::ErrBadPIN)) {
    // Erased at once, before the session is even closed: nothing may send
    // this PIN again.
    auto forgotten = deps_.stores.ForgetPIN();
    if (!forgotten) common::log::Printf("[tray] the rejected PIN could not be erased: {}", forgotten.error());
    std::lock_guard lock(mu_);
    pinRespins_ = true;
    if (!forgotten) rejectedPINDigest_ = pinDigest;
  }
  {
    std::lock_guard lock(mu_);
    sessionRefusal_.emplace(err, pinDigest);
  }
  // The session is of no use any more: end the tunnel or the local hold.
  stopRun();
  signalWake();
}

bool supervisor::showSessionRefusal() {
  std::optional<std::pair<common::Error, std::string>> refusal;
  {
    std::lock_guard lock(mu_);
    refusal.swap(sessionRefusal_);
  }
  if (!refusal || quitting()) return false;
  {
    // The wake that ended the session only asked for this.
    std::lock_guard lock(wakeMu_);
    wakePending_ = false;
  }
  std::optional<milliseconds> wait = failedWait(refusal->first, refusal->second);
  waitOrWake(wait.value_or(milliseconds::zero()));
  return true;
}

void supervisor::closeSession(HeldSession& session) {
  // The API lets go of the session first (waiting for calls in progress),
  // so it is never closed under a signature.
  liveClient_->ClearSession();
  if (session.Close) session.Close();
  session.Live.reset();
  session.Signer.reset();
}

void supervisor::unlock() {
  UnlockHint hint;
  {
    std::lock_guard lock(mu_);
    hint = UnlockHintFor(st_, pinRespins_, token_.empty() ? ultimulToken_ : token_);
  }
  gui::PINAnswer answer = deps_.dialogs.PromptPIN(hint.Hint, hint.Warn);
  if (!answer.OK || answer.PIN.empty()) return;
  common::Status saved;
  underPINGate([&] {
    saved = deps_.stores.SavePIN(answer.PIN.view());
    if (!saved) return;
    resetPINState(true);
    {
      std::lock_guard lock(mu_);
      pinRespins_ = false;
      rejectedPINDigest_.clear();  // the user chose this PIN anew
    }
    stopRun();
    signalWake();
  });
  answer.PIN.clear();
  if (!saved) deps_.dialogs.ErrorBox("Nu s-a putut stoca PIN-ul: " + saved.error().text());
}

void supervisor::lockNow() {
  auto forgotten = deps_.stores.ForgetPIN();
  if (!forgotten) common::log::Printf("[tray] the PIN could not be erased: {}", forgotten.error());
  resetPINState(true);
  // Pages are refused and the lock is shown at once; the session itself
  // closes only once the calls still using it have ended, which a silent
  // timestamp authority can make minutes.
  liveClient_->CloseToNewCalls();
  if (forgotten) {
    auto identity = deps_.stores.LoadIdentity();
    show(identity && identity->has_value() ? stLocked : stNotEnrolled, "", true);
  }
  stopRun();
  signalWake();
}

void supervisor::restart() {
  // The user asks for the login again, an unclear one too.
  resetPINState(false);
  stopRun();
  signalWake();
}

void supervisor::openAbout() {
  gui::AboutInfo info = aboutInfo();
  auto show = deps_.dialogs.ShowAbout;
  auto open = deps_.OpenBrowser;
  auto url = deps_.stores.PortalSigningURL;
  std::thread([show, open, url, info = std::move(info)] {
    show([open, url] { open(url()); }, info);
  }).detach();
}

void supervisor::refresh() {
  std::lock_guard order(refreshMu_);
  tray::state st;
  std::string detail, token, model, cn;
  std::shared_ptr<TrayView> view;
  {
    std::lock_guard lock(mu_);
    st = st_;
    detail = detail_;
    token = token_;
    model = tokenModel_;
    cn = certCN_;
    view = view_;
  }
  if (!view) return;
  const std::string tokenLine = tokenDisplayName(token, model, cn, liveClient_->HasSession());
  const StateLook look = LookOf(st);
  view->SetIcon(look.TrayIcon);
  view->SetTooltip(std::string(look.Tooltip));
  view->SetTitle(MenuItem::Status, "Stare: " + StatusLine(st, detail));
  view->SetTitle(MenuItem::Token, "Token: " + tokenLine);
  // Pages refused after too many wrong PINs wait for the user's PIN at the
  // tray, also over an open session.
  const bool pagesBlocked = deps_.stores.LoadPINState && WebLoginsBlocked(deps_.stores.LoadPINState());
  view->SetEnabled(MenuItem::Unlock, UnlockEnabled(st) || pagesBlocked);
  view->SetTitle(MenuItem::Restart, std::string(RestartTitle(st)));
  view->SetEnabled(MenuItem::Lock, deps_.stores.HasStoredPIN());
}

gui::AboutInfo supervisor::aboutInfo() {
  AboutFacts f;
  {
    std::lock_guard lock(mu_);
    f.St = st_;
    f.Detail = detail_;
    f.Token = token_;
    f.TokenModel = tokenModel_;
    f.CertCN = certCN_;
    f.CertIssuer = certIssuer_;
    f.CertUntil = certUntil_;
  }
  f.SessionOpen = liveClient_->HasSession();
  f.HasStoredPIN = deps_.stores.HasStoredPIN();
  if (auto identity = deps_.stores.LoadIdentity(); identity && identity->has_value()) {
    f.AgentID = (*identity)->AgentID();
  }
  f.BrokerURL = deps_.stores.BrokerURL();
  f.Now = deps_.Now();
  return BuildAboutInfo(f);
}

bool supervisor::Quit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  {
    std::lock_guard lock(wakeMu_);
    quit_ = true;
    wakeCv_.notify_all();
  }
  stopRun();
  {
    std::lock_guard lock(runMu_);
    if (!running_) return true;
  }
  return loopDone_.WaitFor(deps_.timing.quitWait);
}

}  // namespace tray
