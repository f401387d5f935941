// The token client: loads the PKCS#11 modules, lists slots, logs in with
// strict PIN safety, lists and selects certificates, builds the chain and
// signs through a PKCS11Signer. One owner at a time: the client has no lock
// of its own.
#pragma once

#include <memory>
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
  void SetModule(int index) override { moduleIndex_ = index; }
  void SetSlot(unsigned long slotID) override { slotID_ = slotID; }
  common::Result<std::string> SignData(const std::string& data) override;

  // Pairs certificates found elsewhere (the user's certificate store) with
  // the token's RSA private keys, best candidates first.
  common::Result<std::vector<CertificateInfo>> MatchExternalCertificates(
      const std::vector<common::Certificate>& certs);

  // The concrete signer (null without a selection).
  std::shared_ptr<PKCS11Signer> Signer() const { return signer_; }
  const std::vector<std::string>& ModulePaths() const { return modulePaths_; }
  // Cleaned serial number and label of the last token logged in to.
  const std::string& TokenSerial() const { return tokenSerial_; }
  const std::string& TokenLabel() const { return tokenLabel_; }
  bool HasSession() const { return session_ != 0; }

 private:
  friend common::Result<std::unique_ptr<ChipkeyClient>> NewChipkeyClient(const std::vector<std::string>&);
  ChipkeyClient() = default;

  common::Status ReopenSession();
  common::Result<CK_OBJECT_HANDLE> FindPrivateKey(CK_SESSION_HANDLE session, const std::string& id,
                                                  const std::string& modulus);
  void LogSlotMechanisms(Module& m, CK_SLOT_ID slot);
  void CloseSessionHandle();
  void ForgetPIN();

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
