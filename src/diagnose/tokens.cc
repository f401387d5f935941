/*
 * ReadTokens reads the paths in order. Read loads and initialises each module, takes its
 * description and slot list, and runs Slot for every slot, then finalises the module. Slot reads
 * slot and token info and, for an initialised token, runs Certificates. A failing PKCS#11 call
 * records its return code in the matching error field and stops only that branch.
 */
#include "diagnose/tokens.h"

#include <openssl/asn1.h>

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/crypto.h"
#include "pkcs11/client.h"
#include "pkcs11/errors.h"
#include "pkcs11/module.h"

namespace diagnose {
namespace {

// More slots or objects than a reader or token has: the module is broken.
constexpr CK_ULONG kMaxSlots = 256;
// One C_FindObjects call fills at most this many handles; any certificates beyond it are not
// listed.
constexpr CK_ULONG kMaxCertificates = 64;

std::string CKVersion(const CK_VERSION& v) { return fmt::format("{}.{}", v.major, v.minor); }

// "2027-03-01" and whether that moment has passed.
std::pair<std::string, bool> Expiry(const common::Certificate& c) {
  const ASN1_TIME* t = X509_get0_notAfter(c.x509());
  struct tm tm {};
  // ASN1_TIME_to_tm yields UTC fields; on failure the date reads "unknown" and the certificate is
  // not marked expired. A result of X509_cmp_current_time below 0 means notAfter is before now.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {"unknown", false};
  return {fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
          X509_cmp_current_time(t) < 0};
}

std::vector<CertificateFacts> Certificates(pkcs11::Module& m, CK_SLOT_ID slot, std::string& error) {
  std::vector<CertificateFacts> out;
  CK_SESSION_HANDLE s = 0;
  // The session is serial without CKF_RW_SESSION, and no login follows, so only objects visible
  // without a PIN are found.
  if (CK_RV rv = m.f()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
    error = fmt::format("opening a session: {}", pkcs11::ReturnCodeError(rv).text());
    return out;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  std::vector<CK_OBJECT_HANDLE> handles(kMaxCertificates);
  CK_ULONG found = 0;
  CK_RV rv = m.f()->C_FindObjectsInit(s, &tmpl, 1);
  if (rv == CKR_OK) {
    rv = m.f()->C_FindObjects(s, handles.data(), handles.size(), &found);
    // Called only after a successful init and before rv is checked, so the search is closed even
    // when C_FindObjects failed.
    m.f()->C_FindObjectsFinal(s);
  }
  if (rv != CKR_OK) {
    error = fmt::format("searching certificates: {}", pkcs11::ReturnCodeError(rv).text());
    found = 0;
  }
  // The handles.size() bound stops a module that reports more than it was given from indexing past
  // the vector.
  for (CK_ULONG i = 0; i < found && i < handles.size(); ++i) {
    CertificateFacts f;
    auto label = pkcs11::ObjectAttribute(m, s, handles[i], CKA_LABEL);
    if (label) f.label = pkcs11::CleanPKCS11Text(*label);
    auto value = pkcs11::ObjectAttribute(m, s, handles[i], CKA_VALUE);
    // A failed CKA_VALUE read passes its error on into cert, so both kinds of failure land in
    // f.error; a failed label read only leaves the label empty.
    auto cert = value ? common::Certificate::ParseDER(*value) : common::Result<common::Certificate>(std::unexpected(value.error()));
    if (!cert) {
      f.error = cert.error().text();
    } else {
      f.subject = cert->CommonName();
      f.issuer = cert->IssuerCommonName();
      std::tie(f.notAfter, f.expired) = Expiry(*cert);
    }
    out.push_back(std::move(f));
  }
  m.f()->C_CloseSession(s);
  return out;
}

SlotFacts Slot(pkcs11::Module& m, CK_SLOT_ID id) {
  SlotFacts s;
  s.id = id;
  CK_SLOT_INFO si{};
  if (CK_RV rv = m.f()->C_GetSlotInfo(id, &si); rv != CKR_OK) {
    s.error = fmt::format("slot information: {}", pkcs11::ReturnCodeError(rv).text());
    return s;
  }
  s.description = pkcs11::CleanPKCS11Text(si.slotDescription);
  s.tokenPresent = (si.flags & CKF_TOKEN_PRESENT) != 0;
  if (!s.tokenPresent) return s;
  CK_TOKEN_INFO ti{};
  if (CK_RV rv = m.f()->C_GetTokenInfo(id, &ti); rv != CKR_OK) {
    s.error = fmt::format("token information: {}", pkcs11::ReturnCodeError(rv).text());
    return s;
  }
  s.initialized = (ti.flags & CKF_TOKEN_INITIALIZED) != 0;
  s.label = pkcs11::CleanPKCS11Text(ti.label);
  s.model = pkcs11::CleanPKCS11Text(ti.model);
  s.serial = pkcs11::CleanPKCS11Text(ti.serialNumber);
  s.manufacturer = pkcs11::CleanPKCS11Text(ti.manufacturerID);
  s.pinCountLow = (ti.flags & CKF_USER_PIN_COUNT_LOW) != 0;
  s.pinFinalTry = (ti.flags & CKF_USER_PIN_FINAL_TRY) != 0;
  s.pinLocked = (ti.flags & CKF_USER_PIN_LOCKED) != 0;
  // Certificate search errors land in the slot's own error field through the reference.
  if (s.initialized) s.certificates = Certificates(m, id, s.error);
  return s;
}

ModuleFacts Read(const std::string& path) {
  ModuleFacts f;
  f.path = path;
  std::error_code ec;
  f.exists = std::filesystem::exists(path, ec);
  if (!f.exists) return f;
  auto m = pkcs11::Module::Load(path);
  if (!m) {
    f.error = m.error().text();
    return f;
  }
  // When Initialize fails, for example because another owner in this process already initialised
  // the module, Read returns without Finalize and leaves that owner's state alone.
  if (auto st = (*m)->Initialize(); !st) {
    f.error = st.error().text();
    return f;
  }
  f.loaded = true;
  pkcs11::Module& mod = **m;
  CK_INFO info{};
  if (mod.f()->C_GetInfo(&info) == CKR_OK) {
    f.library = fmt::format("{} {} {} (Cryptoki {})", pkcs11::CleanPKCS11Text(info.manufacturerID),
                            pkcs11::CleanPKCS11Text(info.libraryDescription), CKVersion(info.libraryVersion),
                            CKVersion(info.cryptokiVersion));
  }
  CK_ULONG n = 0;
  // The first call passes a null buffer to get the count, including slots without a token
  // (CK_FALSE). A count over kMaxSlots becomes CKR_GENERAL_ERROR before anything is allocated.
  CK_RV rv = mod.f()->C_GetSlotList(CK_FALSE, nullptr, &n);
  if (rv == CKR_OK && n > kMaxSlots) rv = CKR_GENERAL_ERROR;
  std::vector<CK_SLOT_ID> ids(rv == CKR_OK ? n : 0);
  if (rv == CKR_OK && n > 0) rv = mod.f()->C_GetSlotList(CK_FALSE, ids.data(), &n);
  if (rv != CKR_OK) {
    f.error = fmt::format("slot list: {}", pkcs11::ReturnCodeError(rv).text());
  } else {
    // The second call may report fewer slots than the first counted, so ids shrinks to n.
    ids.resize(std::min<size_t>(n, ids.size()));
    for (CK_SLOT_ID id : ids) f.slots.push_back(Slot(mod, id));
  }
  // Runs after every slot and certificate read, and also when the slot list failed.
  mod.Finalize();
  return f;
}

}  // namespace

std::vector<ModuleFacts> ReadTokens(const std::vector<std::string>& paths) {
  std::vector<ModuleFacts> out;
  for (const auto& p : paths) out.push_back(Read(p));
  return out;
}

bool UsableToken(const SlotFacts& slot) { return slot.tokenPresent && slot.initialized; }

}  // namespace diagnose
