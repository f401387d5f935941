// The tray's live client: lends the supervisor's open token session to the
// local API as a token client. The API never opens the token here: a PIN it
// is given is compared with the stored PIN on this computer while a session
// is open, and handed to the tray (which stores it and lets the supervisor
// open the session) while none is.
//
// What the supervisor calls, and in which order:
//   1. NewLiveClient(ConstantTimePIN(loader), unlock) once at start-up; the
//      same client is given to web::NewChipkeyHandlerWithClient.
//   2. SetLockedSlot(slot or nullopt) whenever it sees (or stops seeing) a
//      token while no session is open; ignored while a session is set.
//   3. SetSession(NewTokenLiveSession(tokenSession)) once the session is
//      open and logged in.
//   4. Before closing that session (lock, restart, rejected PIN, quit):
//      ClearSession() FIRST, and only after it returns tokenSession->Close().
//      ClearSession waits until every API call that is using the session has
//      finished (a signer handed out counts until the API drops it), so
//      Close never runs under a signature. It must not be called from a
//      thread that is itself inside an API call on the client (it would wait
//      for itself); the unlock callback holds no session and may be waiting
//      while the supervisor calls it.
// SetSession over a session that is still set first ends the old one the
// way ClearSession does (and waits the same way).
// CloseToNewCalls() refuses new API calls on the session at once, as
// ClearSession does, but returns without waiting: the supervisor shows a
// lock at once and still calls ClearSession before it closes the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/session.h"
#include "common/crypto.h"
#include "common/error.h"
#include "pkcs11/types.h"

namespace agent {

// What the live client needs of an open session. Calls may come from several
// API threads at once.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual pkcs11::CertificateInfo CertInfo() const = 0;
  virtual common::Certificate Certificate() const = 0;
  virtual std::vector<common::Certificate> Chain() const = 0;
  virtual common::Result<std::string> SignData(const std::string& data) const = 0;
  virtual std::shared_ptr<common::Signer> Signer() const = 0;
  virtual pkcs11::SlotInfo SlotInfo() const = 0;
};

// A LiveSession over the supervisor's TokenSession (shared, so the adapter
// can never outlive it).
std::shared_ptr<LiveSession> NewTokenLiveSession(std::shared_ptr<TokenSession> session);

// A page's login while a session is open, decided without the token: success
// accepts pin; an error is the answer (a wrong PIN wraps
// pkcs11::ErrPINIncorrect).
using VerifyPINFunc = std::function<common::Status(const std::string& pin)>;
// Hands pin to the tray; success once a session is open, else an error that
// wraps the token layer's sentinel so the login endpoint can classify it.
using UnlockFunc = std::function<common::Status(const std::string& pin)>;
// The stored PIN and whether one was found.
using StoredPINLoader = std::function<std::pair<std::string, bool>()>;

class LiveClient : public pkcs11::ChipkeyClientInterface {
 public:
  LiveClient(VerifyPINFunc verifyPIN, UnlockFunc unlock);
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  // For the supervisor (see the order at the top of this file).
  void SetSession(std::shared_ptr<LiveSession> sess);
  void ClearSession();
  void CloseToNewCalls();
  void SetLockedSlot(std::optional<pkcs11::SlotInfo> slot);
  bool HasSession() const;

  // For the API handler.
  common::Status Authenticate(const std::string& pin) override;
  common::Status Close() override;
  common::Certificate GetCertificate() override;
  std::vector<common::Certificate> GetCertificateChain() override;
  std::shared_ptr<common::Signer> GetSigner() override;
  common::Result<std::vector<pkcs11::CertificateInfo>> ListCertificates() override;
  common::Result<std::vector<pkcs11::SlotInfo>> ListChipkeys() override;
  common::Status Logout() override;
  common::Status SelectCertificate(const pkcs11::CertificateInfo& info) override;
  void SetModule(int index) override;
  void SetSlot(unsigned long slotID) override;
  common::Result<std::string> SignData(const std::string& data) override;
  uint64_t SessionGeneration() const override;
  // A login is a local comparison or a wait for the supervisor, never token
  // work: the API need not hold its device lock around it.
  bool AuthenticateUsesDevice() const override { return false; }

  // One session as lent out: the API calls that use it are counted so that
  // ClearSession can wait for them.
  struct Held;

 private:
  // One API call's view of the fields, holding the session (if any) in use
  // until it is destroyed.
  class Snapshot;
  Snapshot snapshot();
  void release(Held& held);

  const VerifyPINFunc verifyPIN_;
  const UnlockFunc unlock_;

  mutable std::mutex mu_;  // guards sess_, lockedSlot_, generation_ (a Held counts its calls under its own lock)
  std::shared_ptr<Held> sess_;
  std::optional<pkcs11::SlotInfo> lockedSlot_;
  uint64_t generation_ = 1;
};

// An adapter without session.
std::shared_ptr<LiveClient> NewLiveClient(VerifyPINFunc verifyPIN, UnlockFunc unlock);

// A verifier that loads the stored PIN afresh on every call and accepts pin
// only when a PIN was found, neither is empty and the two are equal by a
// constant-time comparison (different lengths are unequal). Anything else is
// ErrLocalPINMismatch's answer.
VerifyPINFunc ConstantTimePIN(StoredPINLoader loader);
// The answer to a PIN that is not the stored one: pkcs11::ErrPINIncorrect,
// saying that no try was spent on the token.
common::Error LocalPINMismatch();

}  // namespace agent
