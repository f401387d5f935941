// The token client: loads the PKCS#11 modules, lists slots, logs in with
// strict PIN safety, lists and selects certificates, builds the chain and
// signs through a PKCS11Signer.
//
// The session handle has one owner lock, shared with the signers the client
// hands out: every use of the session (login, listing, selection, logout,
// a signature and the recovery that replaces the handle) holds it, so the
// local API and the tunnel can use one session from their own threads.
// Issuer downloads for the chain run without it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/errors.h"
#include "pkcs11/module.h"
#include "pkcs11/signer.h"
#include "pkcs11/types.h"

namespace pkcs11 {

class ChipkeyClient : public ChipkeyClientInterface {
 public:
  ~ChipkeyClient() override;
  ChipkeyClient(const ChipkeyClient&) = delete;
  ChipkeyClient& operator=(const ChipkeyClient&) = delete;

  common::Status Authenticate(const std::string& pin) override;
  common::Status Close() override;
  common::Certificate GetCertificate() override;
  std::vector<common::Certificate> GetCertificateChain() override;
  std::shared_ptr<common::Signer> GetSigner() override;
  common::Result<std::vector<CertificateInfo>> ListCertificates() override;
  common::Result<std::vector<SlotInfo>> ListChipkeys() override;
  common::Status Logout() override;
  common::Status SelectCertificate(const CertificateInfo& info) override;
  void SetModule(int index) override;
  void SetSlot(unsigned long slotID) override;
  common::Result<std::string> SignData(const std::string& data) override;

  // Pairs certificates found elsewhere (the user's certificate store) with
  // the token's RSA private keys, best candidates first.
  common::Result<std::vector<CertificateInfo>> MatchExternalCertificates(
      const std::vector<common::Certificate>& certs);

  // The concrete signer (null without a selection).
  std::shared_ptr<PKCS11Signer> Signer() const;
  // Fixed from construction to Close.
  const std::vector<std::string>& ModulePaths() const { return modulePaths_; }
  // Cleaned serial number and label of the last token logged in to.
  std::string TokenSerial() const;
  std::string TokenLabel() const;
  bool HasSession() const;

  // Told when a session recovery finds that the saved PIN must not be sent
  // again: the token refused it or locked on it (err wraps ErrPINIncorrect
  // or ErrPINLocked), or shows its PIN locked or on its final try
  // (ErrPINLocked, ErrPINFinalTry). It runs on the signing thread with the
  // session's locks held: it must not wait, nor call the client or a signer.
  using PINRefusedFunc = std::function<void(const common::Error& err)>;
  void SetPINRefusedHandler(PINRefusedFunc fn);

 private:
  friend common::Result<std::unique_ptr<ChipkeyClient>> NewChipkeyClient(const std::vector<std::string>&);
  ChipkeyClient() = default;

  // Each of these runs with sessionMu_ held by its caller.
  common::Status ReopenSession();
  common::Status RefusePIN(common::Error err);
  common::Result<std::vector<CertificateInfo>> ListCertificatesLocked();
  void LogoutLocked();
  common::Result<CK_OBJECT_HANDLE> FindPrivateKey(CK_SESSION_HANDLE session, const std::string& id,
                                                  const std::string& modulus);
  void LogSlotMechanisms(Module& m, CK_SLOT_ID slot);
  void CloseSessionHandle();
  void ForgetPIN();

  // The owner lock of the session: guards every field below and every
  // PKCS#11 call on the session. Shared with the signers, which hold it for
  // a signature and its recovery.
  const std::shared_ptr<std::mutex> sessionMu_ = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<Module>> modules_;
  std::vector<std::string> modulePaths_;
  std::shared_ptr<Module> activeModule_;
  int moduleIndex_ = -1;
  CK_SESSION_HANDLE session_ = 0;
  CK_SLOT_ID slotID_ = 0;
  common::Certificate cert_;
  std::string certID_;
  std::string certModulus_;
  std::shared_ptr<PKCS11Signer> signer_;
  std::string pin_;
  std::string tokenSerial_;
  std::string tokenLabel_;
  bool pinRejected_ = false;
  // The refusal was an unclear answer to the saved PIN, not a no.
  bool pinUnclear_ = false;
  PINRefusedFunc onPINRefused_;
  // Lets a signer that outlives the client find out that its recovery
  // function has nothing left to call.
  std::shared_ptr<ChipkeyClient*> self_ = std::make_shared<ChipkeyClient*>(this);
};

// Loads and initialises every module of paths that can be (failures are
// logged and skipped); fails only when none could.
common::Result<std::unique_ptr<ChipkeyClient>> NewChipkeyClient(const std::vector<std::string>& paths);

// Helpers shared by the client's parts (exposed for tests).
// One attribute of an object.
common::Result<std::string> ObjectAttribute(Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                            CK_ATTRIBUTE_TYPE type);
// The RSA modulus of a certificate's key, "" for another key type.
std::string CertificateModulus(const common::Certificate& c);
// Leading zero bytes stripped, keeping at least one byte.
std::string TrimUnsignedInteger(std::string_view b);
bool CertificateMatchesPrivateKey(const common::Certificate& c, const std::string& keyModulus);

}  // namespace pkcs11
