// The signer of a token key: RSA PKCS#1 v1.5 over a finished digest (with a
// fallback between the raw and the PKCS mechanisms) or over raw bytes with a
// combined hash-and-sign mechanism. Reopens a stale session once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

#include "common/crypto.h"
#include "pkcs11/module.h"

namespace pkcs11 {

// The DER DigestInfo prefix of h (RFC 8017, 9.2 note 1), or an error for a
// hash PKCS#1 v1.5 signatures are not made with here.
common::Result<std::string> DigestInfoPrefix(common::Hash h);
// The hash-and-sign mechanism of h, or an error.
common::Result<CK_MECHANISM_TYPE> CombinedRSAMechanism(common::Hash h);

class PKCS11Signer : public common::Signer, public common::RawAttributesSigner {
 public:
  // Recovery: reopens the session and calls SetHandles on this signer. It is
  // called with the signing lock and the session's owner lock held.
  using ReopenFunc = std::function<common::Status()>;

  // sessionMu is the owner lock of the session (the client's), held for each
  // signature and its recovery; null gives the signer a lock of its own.
  PKCS11Signer(std::shared_ptr<Module> module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
               common::PublicKey publicKey, bool alwaysAuth, std::string contextPIN, ReopenFunc reopen,
               std::shared_ptr<std::mutex> sessionMu = nullptr);
  ~PKCS11Signer() override;

  common::PublicKey Public() const override { return publicKey_; }
  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override;
  common::Result<std::string> SignRawAttributes(std::string_view data, common::Hash h) override;
  void SetContextPIN(std::string pin);

  // Replaces the session and key after a recovery; only the recovery
  // function calls this, while the signing lock is held by the signature
  // that triggered it.
  void SetHandles(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);

  // The mechanism digest signing settled on (0 before the first success).
  CK_MECHANISM_TYPE preferredRawMech() const;

 private:
  common::Result<std::string> SignAttempt(CK_MECHANISM_TYPE mech, const std::string& input);
  common::Result<std::string> SignWithRecovery(CK_MECHANISM_TYPE mech, const std::string& input);

  std::shared_ptr<Module> module_;
  common::PublicKey publicKey_;
  bool alwaysAuth_;
  ReopenFunc reopen_;
  // Taken after signMu_, never before it.
  const std::shared_ptr<std::mutex> sessionMu_;

  mutable std::mutex signMu_;  // guards the fields below; one signature at a time
  CK_SESSION_HANDLE session_;
  CK_OBJECT_HANDLE key_;
  std::string contextPIN_;
  CK_MECHANISM_TYPE preferredRawMech_ = 0;
};

}  // namespace pkcs11
