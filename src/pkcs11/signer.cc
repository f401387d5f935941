/*
 * Signs with an RSA key held on a PKCS#11 token. Sign builds the PKCS#1 v1.5 encoding of a
 * finished digest and tries the raw mechanism over the full block, then the PKCS mechanism over
 * the DigestInfo, remembering which one worked. SignRawAttributes passes unhashed data to a
 * combined hash-and-sign mechanism. Both go through SignWithRecovery, which holds the session
 * owner lock and, on a stale session, calls the reopen callback once and retries. SignAttempt
 * issues the C_SignInit, optional context-specific C_Login and C_Sign calls. signMu_ is always
 * taken before sessionMu_.
 */
#include "pkcs11/signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "pkcs11/errors.h"

namespace pkcs11 {

using common::Errorf;
using common::Fail;
using common::W;

namespace {
// Far above any RSA signature; a larger length is a broken module.
constexpr CK_ULONG kMaxSignatureBytes = 64 * 1024;
}  // namespace

// The prefixes are built with explicit lengths (15 or 19 bytes) because they contain zero bytes
// that a plain C string would cut off; appending the digest gives the DigestInfo.
common::Result<std::string> DigestInfoPrefix(common::Hash h) {
  switch (h) {
    case common::Hash::SHA1:
      return std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
    case common::Hash::SHA256:
      return std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    case common::Hash::SHA384:
      return std::string("\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19);
    case common::Hash::SHA512:
      return std::string("\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19);
    default:
      return Fail(Errorf("unsupported hash for PKCS#1 v1.5 signature: {}", common::HashName(h)));
  }
}

common::Result<CK_MECHANISM_TYPE> CombinedRSAMechanism(common::Hash h) {
  switch (h) {
    case common::Hash::SHA1: return CKM_SHA1_RSA_PKCS;
    case common::Hash::SHA256: return CKM_SHA256_RSA_PKCS;
    case common::Hash::SHA384: return CKM_SHA384_RSA_PKCS;
    case common::Hash::SHA512: return CKM_SHA512_RSA_PKCS;
    default:
      return Fail(Errorf("no combined RSA mechanism available for hash {}", common::HashName(h)));
  }
}

// A null sessionMu is replaced by a private mutex, so SignWithRecovery can always lock
// *sessionMu_.
PKCS11Signer::PKCS11Signer(std::shared_ptr<Module> module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                           common::PublicKey publicKey, bool alwaysAuth, std::string contextPIN,
                           ReopenFunc reopen, std::shared_ptr<std::mutex> sessionMu)
    : module_(std::move(module)),
      publicKey_(std::move(publicKey)),
      alwaysAuth_(alwaysAuth),
      reopen_(std::move(reopen)),
      sessionMu_(sessionMu ? std::move(sessionMu) : std::make_shared<std::mutex>()),
      session_(session),
      key_(key),
      contextPIN_(std::move(contextPIN)) {}

// The PIN bytes are wiped before the string's memory is released.
PKCS11Signer::~PKCS11Signer() { OPENSSL_cleanse(contextPIN_.data(), contextPIN_.size()); }

// Taking signMu_ keeps the PIN from changing in the middle of a signature; the old value is wiped
// before it is replaced.
void PKCS11Signer::SetContextPIN(std::string pin) {
  std::lock_guard lock(signMu_);
  OPENSSL_cleanse(contextPIN_.data(), contextPIN_.size());
  contextPIN_ = std::move(pin);
}

// Takes no lock: it runs inside the reopen callback while the triggering signature already holds
// signMu_, and locking the non-recursive mutex here would deadlock.
void PKCS11Signer::SetHandles(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  session_ = session;
  key_ = key;
}

CK_MECHANISM_TYPE PKCS11Signer::preferredRawMech() const {
  std::lock_guard lock(signMu_);
  return preferredRawMech_;
}

common::Result<std::string> PKCS11Signer::Sign(std::string_view digest, common::Hash h) {
  if (!publicKey_ || EVP_PKEY_get_base_id(publicKey_.get()) != EVP_PKEY_RSA) {
    const char* type = publicKey_ ? EVP_PKEY_get0_type_name(publicKey_.get()) : nullptr;
    return Fail(Errorf("unsupported key type {} (only RSA is supported)", type ? type : "<nil>"));
  }
  auto prefix = DigestInfoPrefix(h);
  if (!prefix) return Fail(prefix.error());
  if (digest.size() != common::HashSize(h)) {
    return Fail(Errorf("digest length {} does not match {} output size {}", digest.size(),
                       common::HashName(h), common::HashSize(h)));
  }
  std::string t = *prefix + std::string(digest);
  // k is the modulus length in bytes, rounded up: a 2048-bit key gives 256.
  size_t k = (static_cast<size_t>(EVP_PKEY_get_bits(publicKey_.get())) + 7) / 8;
  // The 11 bytes are the three fixed bytes plus at least eight padding bytes. With SHA-256, t is
  // 19+32=51 bytes, so a 2048-bit key gets 256-51-3=202 bytes of 0xFF.
  if (k < t.size() + 11) {
    return Fail(Errorf("DigestInfo ({} bytes) too large for {}-bit key", t.size(), k * 8));
  }
  std::string em;
  em.reserve(k);
  // The block is 00 01, then the FF padding, then 00 and T, which makes it exactly k bytes long.
  em += '\x00';
  em += '\x01';
  em.append(k - t.size() - 3, '\xff');
  em += '\x00';
  em += t;
  common::log::Debugf("[pkcs11] Sign: digest_len={} hash={} key_bits={} padded_len={} always_auth={}",
                      digest.size(), common::HashName(h), EVP_PKEY_get_bits(publicKey_.get()), em.size(),
                      alwaysAuth_);

  std::lock_guard lock(signMu_);
  struct Attempt {
    CK_MECHANISM_TYPE mech;
    const std::string* input;
  };
  // The raw mechanism gets the fully padded block, while CKM_RSA_PKCS gets only T because the
  // token adds the padding itself.
  std::vector<Attempt> attempts = {{CKM_RSA_X_509, &em}, {CKM_RSA_PKCS, &t}};
  // Once one mechanism has succeeded, only that one is tried, so a later "unsupported" error from
  // it is returned without falling back to the other.
  if (preferredRawMech_ == CKM_RSA_X_509 || preferredRawMech_ == CKM_RSA_PKCS) {
    std::erase_if(attempts, [&](const Attempt& a) { return a.mech != preferredRawMech_; });
  }
  std::optional<common::Error> last;
  for (const auto& a : attempts) {
    auto sig = SignWithRecovery(a.mech, *a.input);
    if (sig) {
      preferredRawMech_ = a.mech;
      common::log::Debugf("[pkcs11] Sign success: mechanism=0x{:x} signature_len={}", a.mech, sig->size());
      return sig;
    }
    // Only an unsupported mechanism moves on to the next attempt; any other failure, such as a
    // rejected login, is returned at once.
    if (IsMechanismUnsupportedErr(sig.error())) {
      common::log::Printf("[pkcs11] Sign(0x{:x}) unsupported by token ({}) - trying next mechanism", a.mech,
                          sig.error());
      last = sig.error();
      continue;
    }
    common::log::Printf("[pkcs11] Sign(0x{:x}) failed: {}", a.mech, sig.error());
    return sig;
  }
  // This is reached only after every attempt failed as unsupported, and the list is never empty,
  // so last is always set.
  return Fail(*last);
}

// There is no fallback here, and preferredRawMech_ is left untouched: the token hashes data itself
// with the one mechanism that matches h.
common::Result<std::string> PKCS11Signer::SignRawAttributes(std::string_view data, common::Hash h) {
  auto mech = CombinedRSAMechanism(h);
  if (!mech) return Fail(mech.error());
  common::log::Debugf("[pkcs11] SignRawAttributes: hash={} input_len={} mechanism=0x{:x}", common::HashName(h),
                      data.size(), *mech);
  std::lock_guard lock(signMu_);
  auto sig = SignWithRecovery(*mech, std::string(data));
  if (!sig) {
    common::log::Printf("[pkcs11] Sign(combined {}) failed: {}", common::HashName(h), sig.error());
    return sig;
  }
  common::log::Printf("[pkcs11] SignRawAttributes success: signature_len={}", sig->size());
  return sig;
}

// The caller must hold signMu_ and the session owner lock, since this reads session_, key_ and
// contextPIN_.
common::Result<std::string> PKCS11Signer::SignAttempt(CK_MECHANISM_TYPE mechType, const std::string& input) {
  CK_FUNCTION_LIST* f = module_->f();
  CK_MECHANISM mech{mechType, nullptr, 0};
  if (CK_RV rv = f->C_SignInit(session_, &mech, key_); rv != CKR_OK) {
    return Fail(Errorf("failed to initialize signing: {}", W(ReturnCodeError(rv))));
  }
  // For an always-authenticate key, the login must come after C_SignInit and before C_Sign.
  if (alwaysAuth_) {
    if (!contextPIN_.empty()) {
      CK_RV rv = f->C_Login(session_, CKU_CONTEXT_SPECIFIC,
                            reinterpret_cast<CK_UTF8CHAR*>(contextPIN_.data()), contextPIN_.size());
      if (rv != CKR_OK) return Fail(Errorf("context-specific login failed: {}", W(ReturnCodeError(rv))));
    } else {
      common::log::Printf("[pkcs11] WARNING: key requires CKU_CONTEXT_SPECIFIC login but no PIN was set");
    }
  }
  // One call with a buffer as large as the key; a token that wants more says
  // so and gets a second call.
  size_t k = publicKey_ ? (static_cast<size_t>(EVP_PKEY_get_bits(publicKey_.get())) + 7) / 8 : 0;
  // The buffer is at least 512 bytes, which also covers the case of no public key, where k is 0.
  std::string sig(std::max<size_t>(k, 512), '\0');
  CK_ULONG len = sig.size();
  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(input.data()));
  CK_RV rv = f->C_Sign(session_, in, input.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &len);
  // A second call is made only when the token asks for more room within kMaxSignatureBytes, for
  // example len 600 against a 512-byte buffer. Otherwise the too-small code is returned as a
  // failure.
  if (rv == CKR_BUFFER_TOO_SMALL && len > sig.size() && len <= kMaxSignatureBytes) {
    sig.resize(len);
    rv = f->C_Sign(session_, in, input.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &len);
  }
  if (rv != CKR_OK) return Fail(Errorf("failed to sign: {}", W(ReturnCodeError(rv))));
  // This rejects a module that reports success with a length larger than the buffer it was given.
  if (len > sig.size()) return Fail(Errorf("failed to sign: {}", W(ReturnCodeError(CKR_GENERAL_ERROR))));
  sig.resize(len);
  return sig;
}

common::Result<std::string> PKCS11Signer::SignWithRecovery(CK_MECHANISM_TYPE mech, const std::string& input) {
  // The session belongs to the client: while this signature uses it, or its
  // recovery closes and replaces it, nobody else (a listing on another
  // thread, a logout) may touch it.
  std::lock_guard owner(*sessionMu_);
  auto sig = SignAttempt(mech, input);
  // The result is returned directly on success, when there is no reopen callback, or when the
  // failure is not a stale session or handle.
  if (sig || !reopen_ || !IsStaleSessionErr(sig.error())) return sig;
  common::log::Printf("[pkcs11] stale session/handle ({}) - reopening session and retrying once", sig.error());
  // reopen_ is expected to call SetHandles, so the retry below uses the new session and key.
  if (auto st = reopen_(); !st) {
    // Quoted, not wrapped: the stale session is no longer worth a retry. The
    // recovery's failure says best what the user must do.
    return Fail(QuotingCodes(common::KindOf(st.error()),
                             fmt::format("{} (recuperarea sesiunii a eșuat: {})", sig.error(), st.error()),
                             {sig.error(), st.error()}));
  }
  // Whatever the second attempt returns, even another stale error, is final: there is only one
  // recovery per signature.
  return SignAttempt(mech, input);
}

}  // namespace pkcs11
