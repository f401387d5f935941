// Types shared by the token client and everything that drives it: slot and
// certificate descriptions, the sentinel errors and the client interface the
// local API uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"

namespace pkcs11 {

using ObjectHandle = unsigned long;

// Sentinel errors of the token layer.
extern const common::Error ErrPINLocked;           // "token blocat"
extern const common::Error ErrPINFinalTry;         // "ultima încercare de PIN"
extern const common::Error ErrPINIncorrect;        // "PIN greșit"
extern const common::Error ErrSessionOpen;         // "sesiunea tokenului nu s-a putut deschide"
extern const common::Error ErrTokenBusy;           // "token ocupat de alt program"
extern const common::Error ErrLoginIndeterminate;  // "autentificarea tokenului a eșuat neclar"

// One slot and its token, as listed by /api/slots. Texts are cleaned (cut at
// the first NUL, trimmed). Token fields are filled only for a slot with a
// token.
struct SlotInfo {
  unsigned long SlotID = 0;
  int ModuleIndex = 0;
  std::string Description;
  std::string Manufacturer;
  bool HasToken = false;
  std::string TokenLabel;
  std::string TokenModel;
  std::string TokenSerialNumber;
  std::string TokenManufacturer;
  unsigned long MinPinLen = 0;
  unsigned long MaxPinLen = 0;
  bool PINLocked = false;
  bool PINFinalTry = false;
  bool PINCountLow = false;
};

// The JSON object with the fixed keys, in their fixed order; empty, zero and
// false optional fields are omitted.
nlohmann::ordered_json ToJSON(const SlotInfo& s);

// A certificate on the token (or from the user's store, with Handle 0) and
// its private key.
struct CertificateInfo {
  ObjectHandle Handle = 0;
  ObjectHandle PrivateKeyHandle = 0;
  common::Certificate Cert;
  std::string Label;
  std::string ID;  // CKA_ID bytes
};

// The token operations the local API uses. Implemented by ChipkeyClient (the
// console program) and by the tray's live client.
class ChipkeyClientInterface {
 public:
  virtual ~ChipkeyClientInterface() = default;
  virtual common::Status Authenticate(const std::string& pin) = 0;
  virtual common::Status Close() = 0;
  virtual common::Certificate GetCertificate() = 0;
  virtual std::vector<common::Certificate> GetCertificateChain() = 0;
  // The signer of the selected key, or null. It implements common::Signer and
  // common::RawAttributesSigner.
  virtual std::shared_ptr<common::Signer> GetSigner() = 0;
  virtual common::Result<std::vector<CertificateInfo>> ListCertificates() = 0;
  virtual common::Result<std::vector<SlotInfo>> ListChipkeys() = 0;
  virtual common::Status Logout() = 0;
  virtual common::Status SelectCertificate(const CertificateInfo& info) = 0;
  virtual void SetModule(int index) = 0;
  virtual void SetSlot(unsigned long slotID) = 0;
  virtual common::Result<std::string> SignData(const std::string& data) = 0;

  // Changes whenever the token session behind the client is replaced or
  // ended by its owner, so the API can end what it granted over the old one.
  // A client that owns its session itself keeps 0.
  virtual uint64_t SessionGeneration() const { return 0; }
  // Whether Authenticate works on the token (and so must be serialised with
  // every other token call). A client that checks the PIN elsewhere, and may
  // wait a long time doing so, answers false.
  virtual bool AuthenticateUsesDevice() const { return true; }
};

}  // namespace pkcs11
