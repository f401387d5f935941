#include "agent/live_client.h"

#include <openssl/crypto.h>

#include <condition_variable>

#include "pkcs11/errors.h"
#include "signing/guarded_signer.h"

namespace agent {

using common::Errorf;
using common::Fail;
using common::W;

namespace {

constexpr const char* kNoSession = "nicio sesiune deschisă pe token";
constexpr const char* kAgentNoSession = "agentul nu are sesiune deschisă pe token";
constexpr const char* kSessionCertOnly = "agentul semnează cu certificatul sesiunii deschise";

class TokenLiveSession : public LiveSession {
 public:
  explicit TokenLiveSession(std::shared_ptr<TokenSession> s) : s_(std::move(s)) {}
  pkcs11::CertificateInfo CertInfo() const override { return s_->CertInfo(); }
  common::Certificate Certificate() const override { return s_->Certificate(); }
  std::vector<common::Certificate> Chain() const override { return s_->Chain(); }
  common::Result<std::string> SignData(const std::string& data) const override { return s_->SignData(data); }
  std::shared_ptr<common::Signer> Signer() const override { return s_->Signer(); }
  pkcs11::SlotInfo SlotInfo() const override { return s_->SlotInfo(); }

 private:
  std::shared_ptr<TokenSession> s_;
};

}  // namespace

std::shared_ptr<LiveSession> NewTokenLiveSession(std::shared_ptr<TokenSession> session) {
  return std::make_shared<TokenLiveSession>(std::move(session));
}

// A session lent to the API, with the number of API calls using it.
struct LiveClient::Held {
  explicit Held(std::shared_ptr<LiveSession> s) : sess(std::move(s)) {}
  const std::shared_ptr<LiveSession> sess;
  std::mutex mu;                  // guards calls, cleared
  std::condition_variable idle;   // calls dropped to zero
  int calls = 0;
  bool cleared = false;  // no new call may start on it
};

namespace {

// One API call's use of a held session: while a lease lives the session is
// not closed. Taking one fails once the session has been cleared.
class Lease {
 public:
  static std::shared_ptr<Lease> Take(std::shared_ptr<LiveClient::Held> held) {
    if (!held) return nullptr;
    {
      std::lock_guard lock(held->mu);
      if (held->cleared) return nullptr;
      ++held->calls;
    }
    return std::shared_ptr<Lease>(new Lease(std::move(held)));
  }
  ~Lease() {
    std::lock_guard lock(held_->mu);
    if (--held_->calls == 0) held_->idle.notify_all();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  LiveSession& session() const { return *held_->sess; }
  // Whether the owner has ended the session since the lease was taken.
  bool cleared() const {
    std::lock_guard lock(held_->mu);
    return held_->cleared;
  }

 private:
  explicit Lease(std::shared_ptr<LiveClient::Held> held) : held_(std::move(held)) {}
  std::shared_ptr<LiveClient::Held> held_;
};

// Marks held as ended: no new call or signature may start on it.
void MarkCleared(const std::shared_ptr<LiveClient::Held>& held) {
  if (!held) return;
  std::lock_guard lock(held->mu);
  held->cleared = true;
}

// Marks held as ended and waits until no API call uses it.
void EndHeld(const std::shared_ptr<LiveClient::Held>& held) {
  if (!held) return;
  std::unique_lock lock(held->mu);
  held->cleared = true;
  held->idle.wait(lock, [&] { return held->calls == 0; });
}

}  // namespace

class LiveClient::Snapshot {
 public:
  std::shared_ptr<Lease> lease;  // null without session
  std::optional<pkcs11::SlotInfo> lockedSlot;
  LiveSession* session() const { return lease ? &lease->session() : nullptr; }
};

LiveClient::LiveClient(VerifyPINFunc verifyPIN, UnlockFunc unlock)
    : verifyPIN_(std::move(verifyPIN)), unlock_(std::move(unlock)) {}

std::shared_ptr<LiveClient> NewLiveClient(VerifyPINFunc verifyPIN, UnlockFunc unlock) {
  return std::make_shared<LiveClient>(std::move(verifyPIN), std::move(unlock));
}

void LiveClient::SetSession(std::shared_ptr<LiveSession> sess) {
  ClearSession();  // the old session ends first, as when the supervisor clears it
  std::lock_guard lock(mu_);
  sess_ = sess ? std::make_shared<Held>(std::move(sess)) : nullptr;
  lockedSlot_.reset();
  ++generation_;
}

void LiveClient::ClearSession() {
  std::shared_ptr<Held> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(sess_);
    sess_.reset();
    // Ended before anyone can see the client without it, so a signer
    // handed out earlier refuses from the moment HasSession says no.
    MarkCleared(old);
    ++generation_;
  }
  EndHeld(old);
}

void LiveClient::CloseToNewCalls() {
  std::lock_guard lock(mu_);
  if (!sess_) return;
  MarkCleared(sess_);
  ++generation_;
}

void LiveClient::SetLockedSlot(std::optional<pkcs11::SlotInfo> slot) {
  std::lock_guard lock(mu_);
  if (!sess_) lockedSlot_ = std::move(slot);
}

bool LiveClient::HasSession() const {
  std::lock_guard lock(mu_);
  if (!sess_) return false;
  std::lock_guard held(sess_->mu);
  return !sess_->cleared;
}

uint64_t LiveClient::SessionGeneration() const {
  std::lock_guard lock(mu_);
  return generation_;
}

LiveClient::Snapshot LiveClient::snapshot() {
  std::shared_ptr<Held> held;
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    held = sess_;
    snap.lockedSlot = lockedSlot_;
  }
  // A session cleared in between gives no lease: the call sees no session.
  snap.lease = Lease::Take(std::move(held));
  return snap;
}

common::Status LiveClient::Authenticate(const std::string& pin) {
  bool open = false;
  {
    Snapshot snap = snapshot();
    open = snap.session() != nullptr;
  }
  if (open) {
    if (!verifyPIN_) return Fail(LocalPINMismatch());
    return verifyPIN_(pin);
  }
  if (!unlock_) return Fail(kAgentNoSession);
  return unlock_(pin);
}

common::Status LiveClient::Close() { return common::Ok(); }
common::Status LiveClient::Logout() { return common::Ok(); }
void LiveClient::SetModule(int) {}
void LiveClient::SetSlot(unsigned long) {}

common::Certificate LiveClient::GetCertificate() {
  Snapshot snap = snapshot();
  return snap.session() ? snap.session()->Certificate() : common::Certificate();
}

std::vector<common::Certificate> LiveClient::GetCertificateChain() {
  Snapshot snap = snapshot();
  if (!snap.session()) return {};
  return snap.session()->Chain();
}

std::shared_ptr<common::Signer> LiveClient::GetSigner() {
  Snapshot snap = snapshot();
  if (!snap.session()) return nullptr;
  auto inner = snap.session()->Signer();
  if (!inner) return nullptr;
  // The lease keeps the session open while the API holds the signer (a PDF
  // signature holds it for the whole request); a signature does not start
  // once the session has been cleared.
  return signing::Guarded(std::move(inner), [lease = std::move(snap.lease)](const signing::TokenCall& call) {
    if (lease->cleared()) return common::Result<std::string>(Fail(kNoSession));
    return call();
  });
}

common::Result<std::vector<pkcs11::CertificateInfo>> LiveClient::ListCertificates() {
  Snapshot snap = snapshot();
  if (!snap.session()) return Fail(kNoSession);
  return std::vector<pkcs11::CertificateInfo>{snap.session()->CertInfo()};
}

common::Result<std::vector<pkcs11::SlotInfo>> LiveClient::ListChipkeys() {
  Snapshot snap = snapshot();
  if (snap.session()) return std::vector<pkcs11::SlotInfo>{snap.session()->SlotInfo()};
  if (snap.lockedSlot) return std::vector<pkcs11::SlotInfo>{*snap.lockedSlot};
  return std::vector<pkcs11::SlotInfo>{};
}

common::Status LiveClient::SelectCertificate(const pkcs11::CertificateInfo& info) {
  Snapshot snap = snapshot();
  if (!snap.session()) return Fail(kNoSession);
  const common::Certificate mine = snap.session()->Certificate();
  if (info.Cert.empty() || mine.empty() || info.Cert.der() != mine.der()) return Fail(kSessionCertOnly);
  return common::Ok();
}

common::Result<std::string> LiveClient::SignData(const std::string& data) {
  Snapshot snap = snapshot();
  if (!snap.session()) return Fail(kNoSession);
  return snap.session()->SignData(data);
}

VerifyPINFunc ConstantTimePIN(StoredPINLoader loader) {
  return [loader = std::move(loader)](const std::string& pin) -> common::Status {
    if (!loader) return Fail(LocalPINMismatch());
    auto [stored, found] = loader();
    bool ok = found && !stored.empty() && !pin.empty() && stored.size() == pin.size() &&
              CRYPTO_memcmp(stored.data(), pin.data(), pin.size()) == 0;
    OPENSSL_cleanse(stored.data(), stored.size());
    if (!ok) return Fail(LocalPINMismatch());
    return common::Ok();
  };
}

common::Error LocalPINMismatch() {
  return Errorf("{} (verificat local: nu s-a consumat nicio încercare pe token)", W(pkcs11::ErrPINIncorrect));
}

}  // namespace agent
