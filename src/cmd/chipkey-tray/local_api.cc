/*
 * Serves the tray's local HTTP API on a loopback address and answers the handler's hooks.
 * webUnlock decides and stores a page's PIN under the supervisor's PIN gate, then polls the
 * supervisor until a session opens, a pass that began after the store settles the outcome, the
 * deadline passes or Stop is called. confirmSigning and confirmEnrollment put the user's dialogs
 * in front of signing and pairing. mu_ and stopCv_ let Stop, from any thread, close the listener
 * being served and cut short every sleepOrStop wait. attach must come before serveLocalAPI, which
 * serves nothing without a live client.
 */
#include "cmd/chipkey-tray/local_api.h"

#include <charconv>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/sync.h"
#include "common/text.h"
#include "net/client.h"
#include "pkcs11/types.h"

namespace tray {

using common::ErrorKind;
using common::Errorf;
using common::Fail;
using common::W;
using std::chrono::milliseconds;

namespace {

// True only when all of s is a decimal number from 0 to 65535: "9000" passes, while "9000 " fails
// because from_chars stops before the space, and "-1" parses but fails the range check.
bool IsPort(std::string_view s) {
  int port = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && port >= 0 && port <= 65535;
}

// addr when it is a loopback host and a port, "127.0.0.1:" + addr for a
// bare port, else "".
std::string LoopbackAddress(std::string_view addr) {
  if (addr.find(':') == std::string_view::npos) return IsPort(addr) ? "127.0.0.1:" + std::string(addr) : "";
  // Splitting at the last colon keeps "[::1]:9000" whole as host "[::1]" and port "9000"; ":9000"
  // fails on its empty host.
  const size_t colon = addr.rfind(':');
  std::string_view host = addr.substr(0, colon);
  if (!IsPort(addr.substr(colon + 1)) || host.empty() || !net::IsLoopbackHost(host)) return "";
  return std::string(addr);
}

// Fixed answers handed to the page through Fail; kSessionJustOpened is used when a session opened
// before this hook could store the PIN.
constexpr const char* kSessionJustOpened = "sesiunea tocmai s-a deschis; introdu PIN-ul încă o dată";
constexpr const char* kNoToken = "niciun token de semnare conectat";
constexpr const char* kTooLate = "agentul nu a deschis sesiunea în timp util; verifică tokenul și încearcă din nou";

// Both are built fresh on each call and are also returned by the wait in webUnlock, so both paths
// give the same text.
common::Error PINLockedError() {
  return Errorf("{}: se deblochează doar cu codul PUK de la furnizorul certificatului", W(pkcs11::ErrPINLocked));
}

common::Error TokenBusyError() {
  return Errorf("{}: alt program ține tokenul; închide-l și încearcă din nou", W(pkcs11::ErrTokenBusy));
}

// An origin as compared for pairing: without trailing "/" and in lower case.
std::string OriginKey(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // The trailing slashes go first, so "A/" and "a//" both give "a" and count as the same portal.
  return common::ToLowerAscii(origin);
}

}  // namespace

// Surrounding white space is trimmed first; an empty or blank value gives the default without a
// log line, and only a value that is not usable is logged.
std::string ListenAddress(std::string_view env) {
  const std::string_view addr = common::TrimSpace(env);
  if (addr.empty()) return kDefaultListenAddr;
  std::string loopback = LoopbackAddress(addr);
  if (loopback.empty()) {
    common::log::Printf("[tray] CHIPKEY_ADDR {} is not a loopback address and port: listening on {}",
                        common::Quote(addr), kDefaultListenAddr);
    return kDefaultListenAddr;
  }
  return loopback;
}

LocalAPI::LocalAPI(Deps deps, SupervisorPort& sup) : deps_(std::move(deps)), sup_(sup) {}

// Held weakly: each use locks it, and once the client is gone webUnlock never sees a session and
// serveLocalAPI does not serve.
void LocalAPI::attach(std::shared_ptr<agent::LiveClient> liveClient) { liveClient_ = std::move(liveClient); }

// The hard token states win even over a rejected PIN; then a rejection or stBadPIN; then the
// states with their own advice. Anything else, such as stLocked with a PIN already stored or
// stConnecting, gets the final "opening the session, try again" answer.
common::Error LocalAPI::refusal(tray::state st, bool pinRejected) {
  switch (st) {
    case stPINLocked: return PINLockedError();
    case stTokenBusy: return TokenBusyError();
    case stNoToken: return common::Error::Make(ErrorKind::Unavailable, kNoToken, {});
    default: break;
  }
  if (pinRejected || st == stBadPIN) {
    // Another PIN from a page could use up the token's last tries: after a
    // rejection only the user, at the tray, gives the next one.
    return common::Error::Make(ErrorKind::FailedPrecondition,
                               "PIN-ul anterior a fost respins de token; deblochează tokenul din meniul agentului "
                               "din bară (Deblochează token...)",
                               {});
  }
  switch (st) {
    case stSessionOpenError:
      return common::Error::Make(ErrorKind::Unavailable,
                                 "tokenul este detectat, dar driverul lui nu deschide sesiunea; verifică driverul "
                                 "tokenului",
                                 {});
    case stAuthUnknown:
      return common::Error::Make(ErrorKind::FailedPrecondition,
                                 "tokenul cere atenție după o autentificare neclară; deblochează-l din meniul "
                                 "agentului din bară",
                                 {});
    case stError:
      return common::Error::Make(ErrorKind::Unavailable,
                                 "agentul nu a putut deschide sesiunea pe token și reîncearcă singur; încearcă din "
                                 "nou în câteva secunde",
                                 {});
    default: break;
  }
  return common::Error::Make(ErrorKind::Unavailable,
                             "agentul deschide sesiunea pe token; încearcă din nou în câteva secunde", {});
}

common::Status LocalAPI::webUnlock(const std::string& pin) {
  auto live = liveClient_.lock();
  // A session opened since the page sent the PIN: nothing is stored, and the page is asked to send
  // the PIN again.
  if (live && live->HasSession()) return Fail(kSessionJustOpened);

  std::optional<common::Error> refused;
  std::optional<uint64_t> mark;
  // The check, the store and the pass mark happen in one call under the gate, and the mark is
  // taken only after SavePIN succeeded, so a later passedSince(mark) means a pass that could use
  // this PIN.
  sup_.underPINGate([&] {
    const bool stored = deps_.stores.HasStoredPIN();
    const tray::state st = sup_.state();
    const bool rejected = sup_.pinRejected();
    // The PIN is stored only when none is stored, none was rejected and the state is stLocked or
    // stNotEnrolled; stOnline with no stored PIN, for example, is refused.
    if (stored || rejected || (st != stLocked && st != stNotEnrolled)) {
      refused = refusal(st, rejected);
      return;
    }
    if (auto saved = deps_.stores.SavePIN(pin); !saved) {
      refused = Errorf("PIN-ul nu s-a putut stoca: {}", W(saved.error()));
      return;
    }
    mark = sup_.passMark();
    sup_.signalWake();
  });
  if (refused) {
    common::log::Printf("[tray] web unlock answered at once: {}", *refused);
    return Fail(*refused);
  }

  // The PIN is stored and the loop woken: the answer comes from the first
  // pass that started after the PIN was stored.
  const auto deadline = std::chrono::steady_clock::now() + deps_.timing.unlockDeadline;
  // The order matters: the deadline is checked before the session, so a session that opens after
  // the deadline still answers kTooLate.
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail(kTooLate);
    if (live && live->HasSession()) return common::Ok();
    // After such a pass, a PIN still stored with no session yet is not an answer: polling goes on
    // until the deadline.
    if (sup_.passedSince(*mark)) {
      switch (sup_.state()) {
        case stPINLocked: return Fail(PINLockedError());
        case stTokenBusy: return Fail(TokenBusyError());
        case stNoToken: return Fail(ErrorKind::Unavailable, kNoToken);
        default: break;
      }
      // The supervisor erases a stored PIN that the token rejected.
      if (!deps_.stores.HasStoredPIN()) return Fail(Errorf("{}", W(pkcs11::ErrPINIncorrect)));
    }
    // Stop wakes this sleep at once rather than after unlockPoll.
    if (sleepOrStop(deps_.timing.unlockPoll)) return Fail(ErrorKind::Unavailable, "agentul se oprește");
  }
}

// confirm and shown are copied into a detached thread, and the shared queue of one slot carries
// its single answer back.
bool LocalAPI::confirmSigning(const web::ApprovalRequest& request) {
  auto confirm = deps_.dialogs.ConfirmSign;
  // With no dialog to show, signing is refused.
  if (!confirm) return false;
  gui::ConfirmRequest shown;
  shown.Documents = request.Documents;
  shown.Reason = request.Reason;
  shown.Origin = request.Origin;
  shown.Signer = sup_.certCN();
  // No time limit of our own: the dialog's default applies.
  auto answer = std::make_shared<common::BoundedQueue<bool>>(1);
  std::thread([answer, confirm, shown = std::move(shown)] { answer->TrySend(confirm(shown)); }).detach();
  for (;;) {
    // The one-hour limit only slices the wait: the loop has no deadline of its own and returns
    // only with the dialog's answer.
    if (auto approved = answer->Receive(std::chrono::hours(1))) return *approved;
  }
}

common::Status LocalAPI::confirmEnrollment(const std::string& code, const std::string& origin) {
  auto identity = deps_.stores.LoadIdentity();
  // Unreadable agent state ends the call before any dialog is shown.
  if (!identity) return Fail(Errorf("starea agentului nu a putut fi citită: {}", W(identity.error())));
  const bool paired = identity->has_value();
  // replacing is true only for an agent already paired whose stored portal differs after
  // OriginKey.
  const bool replacing = paired && OriginKey(deps_.stores.PortalOrigin()) != OriginKey(origin);
  auto confirm = deps_.dialogs.ConfirmPairing;
  if (!confirm || !confirm(origin, replacing)) return Fail(web::ErrEnrollmentCancelled);
  auto enrolled = deps_.broker.Enroll(code);
  if (!enrolled) return Fail(enrolled.error());
  // A failed store is only logged: the pairing made by Enroll stands.
  if (auto stored = deps_.stores.StorePortalOrigin(origin); !stored) {
    common::log::Printf("[tray] the portal's origin could not be stored: {}", stored.error());
  }
  // The new identity replaces the one a running tunnel serves (even from the
  // same portal, where it may belong to another account): that tunnel must
  // not go on serving the old pairing.
  if (paired) sup_.stopRun();
  sup_.signalWake();
  return common::Ok();
}

bool LocalAPI::sleepOrStop(milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate makes this return true at once when Stop has already run, and false when d
  // passes first.
  return stopCv_.wait_for(lock, d, [&] { return stopped_; });
}

void LocalAPI::serveLocalAPI() {
  auto live = liveClient_.lock();
  if (!live) {
    common::log::Line("[tray] the local API has no live client: not serving");
    return;
  }
  auto handler = web::NewChipkeyHandlerWithClient(live);
  handler->SetApprover([this](const web::ApprovalRequest& request) { return confirmSigning(request); });
  handler->SetEnroller(
      [this](const std::string& code, const std::string& origin) { return confirmEnrollment(code, origin); });
  // The address is read from the environment each time serving starts.
  const char* env = std::getenv("CHIPKEY_ADDR");
  const std::string addr = ListenAddress(env ? env : "");
  bool reported = false;
  for (;;) {
    auto listener = web::Listen(addr);
    if (!listener) {
      // Another agent (the console program) may hold the address; take it
      // as soon as it is free.
      if (!reported) common::log::Printf("[tray] local API: {}; trying again", listener.error());
      // reported limits an address that stays taken to one log line until a bind succeeds.
      reported = true;
      if (sleepOrStop(deps_.timing.listenRetry)) return;
      continue;
    }
    reported = false;
    {
      std::lock_guard lock(mu_);
      // Checked after binding: a Stop that ran before listener_ was set had nothing to close, so
      // serving must not begin.
      if (stopped_) return;
      listener_ = listener->get();
      port_ = (*listener)->Port();
    }
    (void)web::ServeQuiet(handler, **listener);
    {
      // Cleared before the listener is destroyed below, so Stop never closes a freed listener.
      std::lock_guard lock(mu_);
      listener_ = nullptr;
      port_ = 0;
    }
    listener->reset();
    if (sleepOrStop(deps_.timing.serveRestart)) return;
  }
}

// Closing the listener makes the running ServeQuiet return, and notify_all ends the current
// sleepOrStop wait; stopped_ then ends serveLocalAPI and makes each later sleepOrStop return at
// once.
void LocalAPI::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (listener_) listener_->Close();
  stopCv_.notify_all();
}

// Read under mu_ because serveLocalAPI sets and clears it on another thread.
int LocalAPI::Port() {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace tray
