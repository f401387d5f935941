// Certificates and keys on the token: listing, pairing with certificates from
// elsewhere, binding a certificate to its private key, and the chain.
#include <algorithm>
#include <optional>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include "common/log.h"
#include "common/text.h"
#include "pkcs11/chain.h"
#include "pkcs11/client.h"

namespace pkcs11 {

using common::Errorf;
using common::Fail;
using common::W;

namespace {

// Upper bound on handles taken from one search. FindObjects makes a single C_FindObjects call, so
// objects of a class beyond this count are never seen.
constexpr CK_ULONG kMaxObjects = 100;
// Limit of 1 MiB on one attribute's reported length, checked before ObjectAttribute allocates its
// buffer.
constexpr CK_ULONG kMaxAttributeBytes = 1 << 20;

// Which of the three search calls failed. ListCertificatesLocked words an Init failure differently
// from the other two.
enum class SearchStage { Init, Find, Final };

struct SearchError {
  SearchStage stage;
  common::Error err;
};

// Init, one C_FindObjects of at most max handles, and always the final call;
// the search's own error wins over the final call's.
std::expected<std::vector<CK_OBJECT_HANDLE>, SearchError> FindObjects(Module& m, CK_SESSION_HANDLE s,
                                                                      std::vector<CK_ATTRIBUTE> tmpl,
                                                                      CK_ULONG max) {
  if (CK_RV rv = m.f()->C_FindObjectsInit(s, tmpl.data(), tmpl.size()); rv != CKR_OK) {
    return std::unexpected(SearchError{SearchStage::Init, ReturnCodeError(rv)});
  }
  // The handle buffer has room for exactly max entries, and max is also the count passed to
  // C_FindObjects.
  std::vector<CK_OBJECT_HANDLE> found(max);
  CK_ULONG n = 0;
  CK_RV findRV = m.f()->C_FindObjects(s, found.data(), max, &n);
  // C_FindObjectsFinal runs even when C_FindObjects failed. Under PKCS#11 a session keeps one
  // active search, so skipping it would make the next C_FindObjectsInit on this session fail.
  CK_RV finalRV = m.f()->C_FindObjectsFinal(s);
  if (findRV != CKR_OK) return std::unexpected(SearchError{SearchStage::Find, ReturnCodeError(findRV)});
  if (finalRV != CKR_OK) return std::unexpected(SearchError{SearchStage::Final, ReturnCodeError(finalRV)});
  // The min keeps the result within the buffer even if the module reports more handles than it was
  // given room for.
  found.resize(std::min(n, max));
  return found;
}

// The attribute points at the caller's cls, so that variable must outlive the search that uses the
// template.
CK_ATTRIBUTE ClassTemplate(CK_OBJECT_CLASS& cls) { return CK_ATTRIBUTE{CKA_CLASS, &cls, sizeof cls}; }

std::string Trim(const std::string& s) { return std::string(common::TrimSpace(s)); }

bool HasNonRepudiation(const common::Certificate& c) {
  // OpenSSL returns UINT32_MAX when there is no key-usage extension, so such a certificate counts
  // as lacking non-repudiation.
  uint32_t ku = X509_get_key_usage(c.x509());
  return ku != UINT32_MAX && (ku & KU_NON_REPUDIATION) != 0;
}

bool ValidNow(const common::Certificate& c) {
  time_t now = time(nullptr);
  return X509_cmp_time(X509_get0_notBefore(c.x509()), &now) <= 0 &&
         X509_cmp_time(X509_get0_notAfter(c.x509()), &now) > 0;
}

// "1", "0" or "?" for a CK_BBOOL attribute.
std::string FlagText(Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
  // A failed read and an empty value both give "?"; otherwise any non-zero first byte reads as
  // "1".
  auto v = ObjectAttribute(m, s, o, t);
  if (!v || v->empty()) return "?";
  return (*v)[0] != 0 ? "1" : "0";
}

// What a certificate's private key is recognised by.
struct KeyMark {
  std::string id;
  std::string modulus;
};

// The ID and modulus of every private key the session sees; empty when the
// search fails (the listing then keeps the module's order).
std::vector<KeyMark> PrivateKeyMarks(Module& m, CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The search is capped at kMaxObjects keys. A failure only loses the ordering in
  // ListCertificatesLocked, so it is logged rather than returned.
  auto keys = FindObjects(m, s, {ClassTemplate(cls)}, kMaxObjects);
  if (!keys) {
    common::log::Debugf("[pkcs11] private keys not listed: {}", keys.error().err);
    return {};
  }
  std::vector<KeyMark> out;
  for (CK_OBJECT_HANDLE k : *keys) {
    auto id = ObjectAttribute(m, s, k, CKA_ID);
    auto modulus = ObjectAttribute(m, s, k, CKA_MODULUS);
    // An attribute that can't be read is stored as empty. An empty id never equals a non-empty
    // certificate ID, and an empty modulus never matches, so that key simply matches nothing on
    // that field.
    out.push_back({id ? *id : "", modulus ? *modulus : ""});
  }
  return out;
}

// The same rule as binding a certificate to its key: the same ID, or the same
// RSA modulus.
bool HasPrivateKey(const CertificateInfo& c, const std::vector<KeyMark>& keys) {
  // A certificate with an empty ID can only match by modulus. Non-RSA certificates therefore need
  // an ID match.
  return std::any_of(keys.begin(), keys.end(), [&](const KeyMark& k) {
    return (!c.ID.empty() && k.id == c.ID) || CertificateMatchesPrivateKey(c.Cert, k.modulus);
  });
}

bool LogPrivateKeyAttrs(Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
  std::string sign = FlagText(m, s, key, CKA_SIGN);
  std::string decrypt = FlagText(m, s, key, CKA_DECRYPT);
  std::string priv = FlagText(m, s, key, CKA_PRIVATE);
  std::string always = FlagText(m, s, key, CKA_ALWAYS_AUTHENTICATE);
  common::log::Debugf("[pkcs11] selected key: sign={} decrypt={} private={} always_auth={}", sign, decrypt,
                      priv, always);
  // The return value is the always-authenticate flag that SelectCertificate hands to the signer;
  // an unreadable flag ("?") counts as false.
  return always == "1";
}

}  // namespace

common::Result<std::string> ObjectAttribute(Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                            CK_ATTRIBUTE_TYPE type) {
  // This is the two-call PKCS#11 pattern. The first call has a null pValue and only fills
  // ulValueLen with the needed size.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (CK_RV rv = m.f()->C_GetAttributeValue(s, o, &a, 1); rv != CKR_OK) return Fail(ReturnCodeError(rv));
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return Fail(Errorf("atributul 0x{:x} lipsește din răspuns", type));
  }
  // No attribute we read comes near this; a larger length is a broken module.
  if (a.ulValueLen > kMaxAttributeBytes) return Fail(ReturnCodeError(CKR_GENERAL_ERROR));
  // The buffer is sized from the first call and checked against the cap above. The second call
  // writes into it.
  std::string value(a.ulValueLen, '\0');
  a.pValue = value.data();
  if (CK_RV rv = m.f()->C_GetAttributeValue(s, o, &a, 1); rv != CKR_OK) return Fail(ReturnCodeError(rv));
  // The module may report a different length on the second call. One larger than the buffer is
  // refused rather than trusted.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > value.size()) {
    return Fail(Errorf("atributul 0x{:x} lipsește din răspuns", type));
  }
  // The buffer is shrunk to the length the module actually wrote.
  value.resize(a.ulValueLen);
  return value;
}

// Leading zero bytes are stripped from a big-endian integer, keeping at least one byte. For
// example, 00 00 C3 becomes C3 and a lone 00 stays 00. This lets a key modulus stored with a zero
// sign byte equal the certificate's minimal-length modulus.
std::string TrimUnsignedInteger(std::string_view b) {
  size_t i = 0;
  while (i + 1 < b.size() && b[i] == '\0') i++;
  return std::string(b.substr(i));
}

std::string CertificateModulus(const common::Certificate& c) {
  if (c.empty()) return "";
  EVP_PKEY* k = X509_get0_pubkey(c.x509());
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return "";
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return "";
  // BN_num_bytes gives the minimal length, so this output never starts with a zero byte.
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  return out;
}

bool CertificateMatchesPrivateKey(const common::Certificate& c, const std::string& keyModulus) {
  std::string certModulus = CertificateModulus(c);
  if (certModulus.empty() || keyModulus.empty()) return false;
  // Both sides are trimmed because the key's CKA_MODULUS may carry leading zeros. A non-RSA
  // certificate or an unreadable key modulus never matches.
  return TrimUnsignedInteger(certModulus) == TrimUnsignedInteger(keyModulus);
}

common::Result<std::vector<CertificateInfo>> ChipkeyClient::ListCertificates() {
  // The Locked variant exists for callers that already hold sessionMu_, such as
  // GetCertificateChain.
  std::lock_guard owner(*sessionMu_);
  return ListCertificatesLocked();
}

common::Result<std::vector<CertificateInfo>> ChipkeyClient::ListCertificatesLocked() {
  if (session_ == 0 || !activeModule_) return Fail(common::ErrorKind::Unauthenticated, "not authenticated - call Authenticate first");
  Module& m = *activeModule_;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  auto handles = FindObjects(m, session_, {ClassTemplate(cls)}, kMaxObjects);
  if (!handles) {
    if (handles.error().stage == SearchStage::Init) {
      return Fail(Errorf("failed to initialize certificate search: {}", handles.error().err));
    }
    return Fail(Errorf("failed to find certificates: {}", handles.error().err));
  }
  if (handles->empty()) return Fail("no certificates found on smart card");

  std::vector<CertificateInfo> out;
  int unreadable = 0, invalid = 0;
  std::optional<common::Error> firstErr;
  // Unreadable and unparsable objects are counted and skipped, and the first error is kept. The
  // call fails only if no certificate survives.
  for (CK_OBJECT_HANDLE h : *handles) {
    auto value = ObjectAttribute(m, session_, h, CKA_VALUE);
    if (!value || value->empty()) {
      unreadable++;
      // An empty CKA_VALUE has no module error of its own, so one is made for the message.
      if (!firstErr) firstErr = value ? common::Error::Make("CKA_VALUE gol", {}) : value.error();
      continue;
    }
    auto label = ObjectAttribute(m, session_, h, CKA_LABEL);
    auto id = ObjectAttribute(m, session_, h, CKA_ID);
    auto cert = common::Certificate::ParseDER(*value);
    if (!cert) {
      invalid++;
      if (!firstErr) firstErr = cert.error();
      continue;
    }
    CertificateInfo info;
    info.Handle = h;
    info.Cert = *cert;
    info.Label = label ? Trim(*label) : "";
    info.ID = id ? *id : "";
    out.push_back(std::move(info));
  }
  if (out.empty()) {
    return Fail(Errorf("{} obiecte certificat găsite, dar niciunul lizibil (valoare inaccesibilă: {}, format "
                       "invalid: {}; prima eroare: {})",
                       handles->size(), unreadable, invalid, firstErr ? firstErr->text() : "<nil>"));
  }
  // Tokens carry the CA certificates of the chain beside the user's, in an
  // order of the module's choosing. Those the token can sign with come first
  // (each group in the module's order), so the first entries offered for
  // selection are the user's own.
  const std::vector<KeyMark> keys = PrivateKeyMarks(m, session_);
  // The partition is stable, so order within each group is kept. For example, [CA1, user, CA2]
  // becomes [user, CA1, CA2] when only user has a key on the token.
  std::stable_partition(out.begin(), out.end(), [&](const CertificateInfo& c) { return HasPrivateKey(c, keys); });
  return out;
}

// Certificates from outside the token are paired with the token's private keys by RSA modulus
// only; CKA_ID plays no part here. Each entry carries the key handle, so SelectCertificate skips
// its own key search.
common::Result<std::vector<CertificateInfo>> ChipkeyClient::MatchExternalCertificates(
    const std::vector<common::Certificate>& certs) {
  std::lock_guard owner(*sessionMu_);
  if (session_ == 0 || !activeModule_) return Fail(common::ErrorKind::Unauthenticated, "not authenticated - call Authenticate first");
  Module& m = *activeModule_;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  auto keys = FindObjects(m, session_, {ClassTemplate(cls)}, kMaxObjects);
  if (!keys) {
    return Fail(Errorf("căutarea cheilor private pentru certificatul Windows a eșuat: {}", W(keys.error().err)));
  }
  if (keys->empty()) return Fail("tokenul nu expune nicio cheie privată prin PKCS#11");

  std::vector<CertificateInfo> out;
  // There is one entry per matching key and certificate pair. A certificate matching two keys
  // appears twice.
  for (CK_OBJECT_HANDLE k : *keys) {
    auto id = ObjectAttribute(m, session_, k, CKA_ID);
    auto modulus = ObjectAttribute(m, session_, k, CKA_MODULUS);
    auto label = ObjectAttribute(m, session_, k, CKA_LABEL);
    for (const auto& c : certs) {
      if (!CertificateMatchesPrivateKey(c, modulus ? *modulus : "")) continue;
      CertificateInfo info;
      info.PrivateKeyHandle = k;
      info.Cert = c;
      info.Label = label ? Trim(*label) : "";
      info.ID = id ? *id : "";
      out.push_back(std::move(info));
    }
  }
  if (out.empty()) {
    return Fail(Errorf("niciunul dintre cele {} certificate Windows nu corespunde celor {} chei private de pe token",
                       certs.size(), keys->size()));
  }
  // Entries are ordered: certificates valid now first, then those with non-repudiation, then the
  // later expiry first. For example, among two valid signing certificates, the one expiring later
  // leads.
  std::stable_sort(out.begin(), out.end(), [](const CertificateInfo& a, const CertificateInfo& b) {
    bool va = ValidNow(a.Cert), vb = ValidNow(b.Cert);
    if (va != vb) return va;
    bool na = HasNonRepudiation(a.Cert), nb = HasNonRepudiation(b.Cert);
    if (na != nb) return na;
    return ASN1_TIME_compare(X509_get0_notAfter(a.Cert.x509()), X509_get0_notAfter(b.Cert.x509())) > 0;
  });
  return out;
}

// The session must be open and activeModule_ set; callers check both before calling.
common::Result<CK_OBJECT_HANDLE> ChipkeyClient::FindPrivateKey(CK_SESSION_HANDLE s, const std::string& id,
                                                               const std::string& modulus) {
  Module& m = *activeModule_;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  if (!id.empty()) {
    // The copy gives a non-const pointer for pValue without touching the caller's string.
    std::string idCopy = id;
    // Asking for two handles reveals an ambiguous ID. Only exactly one hit is used; zero, two or a
    // failed search fall through to the modulus search.
    auto byID = FindObjects(m, s, {ClassTemplate(cls), CK_ATTRIBUTE{CKA_ID, idCopy.data(), idCopy.size()}}, 2);
    if (byID && byID->size() == 1) return byID->front();
  }
  // Without a modulus there is nothing left to match by. This is the case for a non-RSA
  // certificate whose ID found no single key.
  if (modulus.empty()) return Fail("cheia privată nu are un identificator sau modul RSA verificabil");
  auto all = FindObjects(m, s, {ClassTemplate(cls)}, kMaxObjects);
  if (!all) return Fail(all.error().err);
  std::string want = TrimUnsignedInteger(modulus);
  for (CK_OBJECT_HANDLE k : *all) {
    auto km = ObjectAttribute(m, s, k, CKA_MODULUS);
    if (!km || km->empty()) continue;
    // Both moduli are trimmed so that leading-zero padding on either side does not prevent a
    // match.
    if (TrimUnsignedInteger(*km) == want) return k;
  }
  return Fail("nu s-a găsit cheia privată care corespunde certificatului selectat");
}

common::Status ChipkeyClient::SelectCertificate(const CertificateInfo& info) {
  std::lock_guard owner(*sessionMu_);
  if (session_ == 0 || !activeModule_) return Fail(common::ErrorKind::Unauthenticated, "not authenticated - call Authenticate first");
  if (info.Cert.empty()) return Fail("certificatul selectat lipsește");
  std::string modulus = CertificateModulus(info.Cert);
  CK_OBJECT_HANDLE key = info.PrivateKeyHandle;
  // Zero means no key handle is known yet, as for entries from ListCertificates, which set Handle
  // to the certificate object.
  if (key == 0) {
    auto found = FindPrivateKey(session_, info.ID, modulus);
    if (!found) return Fail(Errorf("no private key found for selected certificate: {}", W(found.error())));
    key = *found;
  }
  cert_ = info.Cert;
  certID_ = info.ID;
  certModulus_ = modulus;
  bool alwaysAuth = LogPrivateKeyAttrs(*activeModule_, session_, key);

  // The recovery reaches the client only while it lives and only for the
  // signer it currently hands out; an older signer has nothing to recover.
  // It runs with the owner lock held by the signer, which is what keeps the
  // client from going away under it.
  std::weak_ptr<ChipkeyClient*> weakSelf = self_;
  // The holder is filled only after the signer exists, because the callback must be built first.
  // Reopen then checks that the client still hands out this very signer.
  auto holder = std::make_shared<PKCS11Signer*>(nullptr);
  auto reopen = [weakSelf, holder]() -> common::Status {
    auto self = weakSelf.lock();
    // A destroyed client, no current signer, or a newer signer all make recovery fail instead of
    // reopening on someone else's behalf.
    if (!self || !(*self)->signer_ || (*self)->signer_.get() != *holder) {
      return Fail("sesiunea PKCS#11 nu se poate recupera (lipsesc modulul/PIN-ul/certificatul)");
    }
    return (*self)->ReopenSession();
  };
  signer_ = std::make_shared<PKCS11Signer>(activeModule_, session_, key, info.Cert.publicKey(), alwaysAuth, pin_,
                                           reopen, sessionMu_);
  *holder = signer_.get();
  return common::Ok();
}

std::vector<common::Certificate> ChipkeyClient::GetCertificateChain() {
  common::Certificate leaf;
  std::vector<common::Certificate> pool;
  {
    std::lock_guard owner(*sessionMu_);
    // With nothing selected or no session, the result is an empty chain.
    if (cert_.empty() || session_ == 0 || !activeModule_) return {};
    leaf = cert_;
    // If listing fails, the pool stays empty and the chain can only grow through AIA downloads.
    if (auto listed = ListCertificatesLocked()) {
      for (auto& info : *listed) pool.push_back(info.Cert);
    } else {
      common::log::Printf("[pkcs11] GetCertificateChain: ListCertificates failed: {}", listed.error());
    }
  }
  // Issuer downloads may take seconds each; the session is not theirs to
  // hold meanwhile.
  size_t poolSize = pool.size();
  // The chain is resolved outside the lock, on copies of the leaf and pool taken while it was
  // held.
  auto chain = ResolveChain(leaf, std::move(pool));
  common::log::Debugf("[pkcs11] GetCertificateChain: {} cert(s) (token_pool={})", chain.size(), poolSize);
  return chain;
}

}  // namespace pkcs11
