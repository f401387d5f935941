// Finding the user's token and opening one long-lived signing session on it
// with the stored PIN, without asking which module, slot or certificate to
// use.
//
// PIN safety: the PIN reaches at most one module per attempt. Only a module
// that cannot open a session, or a busy token, passes the attempt on to the
// next module that sees the same physical token; a refused PIN, a locked PIN,
// a final try or an unclear answer ends it (the token client itself never
// sends a PIN to a token that is locked or on its final try).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "pkcs11/client.h"
#include "pkcs11/types.h"

namespace agent {

// What the user sees of an open session.
struct TokenInfo {
  std::string Label;   // token label
  std::string Model;   // token model
  std::string CertCN;  // common name of the chosen certificate's subject
};

// An open, logged-in session with a chosen certificate. It owns its client:
// Close logs out and releases every module (the destructor does the same).
// Not copyable; one holder at a time.
class TokenSession {
 public:
  TokenSession(std::unique_ptr<pkcs11::ChipkeyClient> client, TokenInfo info, pkcs11::SlotInfo slot,
               pkcs11::CertificateInfo certInfo);
  ~TokenSession();
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  TokenInfo Info;

  std::shared_ptr<common::Signer> Signer() const;
  common::Certificate Certificate() const;
  // Built anew on each call (chain completion may fetch issuers).
  std::vector<common::Certificate> Chain() const;
  const pkcs11::SlotInfo& SlotInfo() const { return slot_; }
  const pkcs11::CertificateInfo& CertInfo() const { return certInfo_; }
  common::Result<std::string> SignData(const std::string& data) const;
  common::Status Close();

  // Told when a recovery of this session (after the token was pulled out
  // and put back) finds that the stored PIN must not be sent again; err is
  // classified as an opening's failure is (ErrBadPIN, ErrPINLocked or
  // ErrPINFinalTry). It runs on the signing thread with the session's locks
  // held: it must not wait, nor use the session.
  void OnPINRefused(std::function<void(const common::Error& err)> fn);

 private:
  std::unique_ptr<pkcs11::ChipkeyClient> client_;
  pkcs11::SlotInfo slot_;
  pkcs11::CertificateInfo certInfo_;
};

// The slot of the expected token (by exact serial) or else the first slot
// with a token, without logging in; nullopt when there is none or the
// modules cannot be loaded or listed. The modules are released before
// returning.
std::optional<pkcs11::SlotInfo> DiscoverToken();

// Logs in with pin on the token (slotIndex among the slots with a token, -1
// = the expected token, else the first) through every module that sees that
// same token until one opens a session, and selects a certificate
// (certIndex, -1 = the first with non-repudiation, else the first).
// Errors wrap the sentinels of errors.h where one applies.
common::Result<std::unique_ptr<TokenSession>> OpenTokenSession(const std::string& pin, int slotIndex,
                                                               int certIndex);

// The slots to try, in order: the primary slot (slotIndex, or with -1 the
// first whose serial equals expectedSerial ignoring case, else the first)
// followed by every other slot of the same physical token. Slots of other
// tokens are never tried.
common::Result<std::vector<pkcs11::SlotInfo>> orderTokenCandidates(const std::vector<pkcs11::SlotInfo>& slots,
                                                                   int slotIndex,
                                                                   const std::string& expectedSerial);

// Two slots show the same token: by serial when either has one, else by
// label and (when both have one) model, ignoring case.
bool samePhysicalToken(const pkcs11::SlotInfo& a, const pkcs11::SlotInfo& b);

}  // namespace agent
