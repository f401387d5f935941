/*
 * Implements the token client. NewChipkeyClient loads and initialises the modules, ListChipkeys
 * walks every module's slots, Authenticate opens a session and logs in on the chosen slot, and
 * ReopenSession rebuilds a lost session with the saved PIN. Every public method except SignData
 * holds the shared owner lock for its whole body, and the private helpers expect their caller to
 * hold it. A successful login records the session, the module it came from, the PIN and the
 * token's serial and label. LogoutLocked clears the session, PIN and selection but keeps the
 * modules. SetModule and SetSlot take effect only at the next Authenticate.
 */
#include "pkcs11/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/text.h"

namespace pkcs11 {

using common::Errorf;
using common::Fail;
using common::W;

namespace {

// Fallback module name for error text. Authenticate starts with it, so when no module is tried the
// final error still names something.
constexpr const char* kUnknownModule = "modul necunoscut";
// More slots or mechanisms than any reader or token has: the module is
// broken, and its count must not size our allocations.
constexpr CK_ULONG kMaxListLength = 4096;

// The struct is zero-initialised before the call. A failure comes back as the coded error from
// ReturnCodeError, so callers can classify it by its return value.
common::Result<CK_TOKEN_INFO> TokenInfo(Module& m, CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti{};
  if (CK_RV rv = m.f()->C_GetTokenInfo(slot, &ti); rv != CKR_OK) return Fail(ReturnCodeError(rv));
  return ti;
}

// The PIN buffer is handed to the module in place, which is why it is taken by non-const
// reference. Any return value other than CKR_OK comes back as a coded error for ClassifyLoginError
// to sort.
std::optional<common::Error> Login(Module& m, CK_SESSION_HANDLE s, CK_USER_TYPE who, std::string& pin) {
  CK_RV rv = m.f()->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
  if (rv == CKR_OK) return std::nullopt;
  return ReturnCodeError(rv);
}

struct MechanismName {
  CK_MECHANISM_TYPE mech;
  const char* name;
};
// Only used to name signing mechanisms in the debug log. A mechanism missing from this table is
// counted in the total but not named.
constexpr MechanismName kSigningMechanisms[] = {
    {CKM_RSA_PKCS, "RSA_PKCS"},           {CKM_RSA_X_509, "RSA_X_509"},
    {CKM_SHA1_RSA_PKCS, "SHA1_RSA"},      {CKM_SHA256_RSA_PKCS, "SHA256_RSA"},
    {CKM_SHA384_RSA_PKCS, "SHA384_RSA"},  {CKM_SHA512_RSA_PKCS, "SHA512_RSA"},
    {CKM_RSA_PKCS_PSS, "RSA_PSS"},
};

}  // namespace

// modules_ and modulePaths_ are appended together, so an index into one matches the other;
// SlotInfo::ModuleIndex and SetModule use that order. For example, if the first of three paths
// fails to load, index 0 is the second path.
common::Result<std::unique_ptr<ChipkeyClient>> NewChipkeyClient(const std::vector<std::string>& paths) {
  std::unique_ptr<ChipkeyClient> c(new ChipkeyClient());
  for (const auto& path : paths) {
    auto m = Module::Load(path);
    if (!m) {
      common::log::Printf("[pkcs11] skipping library (failed to load): {}", path);
      common::log::Debugf("[pkcs11] load error for {}: {}", path, m.error());
      continue;
    }
    // On failure the only reference to the module is m, which goes out of scope here.
    if (auto st = (*m)->Initialize(); !st) {
      common::log::Printf("[pkcs11] skipping library (failed to initialize) {}: {}", path, st.error());
      continue;  // the library is released with the last reference
    }
    common::log::Printf("[pkcs11] loaded library: {}", path);
    c->modules_.push_back(std::move(*m));
    c->modulePaths_.push_back(path);
  }
  // Example: paths {a, b} where both fail gives one error listing both paths; one success is
  // enough to return a client.
  if (c->modules_.empty()) {
    return Fail(Errorf("failed to load any PKCS#11 library from {}", common::ListV(paths)));
  }
  return c;
}

// self_ is reset under the owner lock, so the reset cannot interleave with a signer's recovery,
// which runs under the same lock. Close then logs out and finalises the modules.
ChipkeyClient::~ChipkeyClient() {
  {
    // A signer that outlives the client finds nothing to recover through
    // from here on (its recovery runs under this same lock).
    std::lock_guard owner(*sessionMu_);
    self_.reset();
  }
  Close();
}

// A negative or out-of-range index makes Authenticate try every loaded module in order.
void ChipkeyClient::SetModule(int index) {
  std::lock_guard owner(*sessionMu_);
  moduleIndex_ = index;
}

void ChipkeyClient::SetSlot(unsigned long slotID) {
  std::lock_guard owner(*sessionMu_);
  slotID_ = slotID;
}

std::shared_ptr<PKCS11Signer> ChipkeyClient::Signer() const {
  std::lock_guard owner(*sessionMu_);
  return signer_;
}

std::string ChipkeyClient::TokenSerial() const {
  std::lock_guard owner(*sessionMu_);
  return tokenSerial_;
}

std::string ChipkeyClient::TokenLabel() const {
  std::lock_guard owner(*sessionMu_);
  return tokenLabel_;
}

bool ChipkeyClient::HasSession() const {
  std::lock_guard owner(*sessionMu_);
  return session_ != 0;
}

void ChipkeyClient::SetPINRefusedHandler(PINRefusedFunc fn) {
  std::lock_guard owner(*sessionMu_);
  onPINRefused_ = std::move(fn);
}

// Returns every slot with a token or without one, across all modules. It fails only when nothing
// was found and either a token could not be read or no module answered.
common::Result<std::vector<SlotInfo>> ChipkeyClient::ListChipkeys() {
  std::lock_guard owner(*sessionMu_);
  std::vector<SlotInfo> out;
  std::optional<common::Error> incompatible;
  // Counts modules whose slot list could be read, even when they report zero slots.
  int queried = 0;
  for (size_t i = 0; i < modules_.size(); i++) {
    Module& m = *modules_[i];
    CK_ULONG n = 0;
    // Two-call pattern: the first call with a null buffer only asks for the count. A count above
    // kMaxListLength is treated as a general error, so the module is skipped.
    CK_RV rv = m.f()->C_GetSlotList(CK_TRUE, nullptr, &n);
    if (rv == CKR_OK && n > kMaxListLength) rv = CKR_GENERAL_ERROR;  // a module answering nonsense
    // On error the vector is left empty, so no count from a failed call sizes an allocation.
    std::vector<CK_SLOT_ID> slots(rv == CKR_OK ? n : 0);
    if (rv == CKR_OK && n > 0) rv = m.f()->C_GetSlotList(CK_TRUE, slots.data(), &n);
    if (rv != CKR_OK) {
      common::log::Printf("[pkcs11] GetSlotList failed for module: {}", ReturnCodeError(rv));
      continue;
    }
    // The second call may report fewer slots than the first; the list is shrunk to match and never
    // grown.
    slots.resize(std::min<size_t>(n, slots.size()));
    queried++;
    for (CK_SLOT_ID slot : slots) {
      CK_SLOT_INFO si{};
      // A slot whose info cannot be read is dropped without a log line.
      if (m.f()->C_GetSlotInfo(slot, &si) != CKR_OK) continue;
      SlotInfo s;
      s.SlotID = slot;
      s.ModuleIndex = static_cast<int>(i);
      s.Description = CleanPKCS11Text(si.slotDescription);
      s.Manufacturer = CleanPKCS11Text(si.manufacturerID);
      s.HasToken = (si.flags & CKF_TOKEN_PRESENT) != 0;
      if (s.HasToken) {
        auto ti = TokenInfo(m, slot);
        if (!ti) {
          // The module's name is used only when a path was recorded at this index; otherwise the
          // fallback is used.
          std::string name = i < modulePaths_.size() ? m.Name() : kUnknownModule;
          common::log::Printf("[pkcs11] ignoring incompatible module={}: GetTokenInfo failed: {}", name,
                              ti.error());
          // Only the first incompatible module is kept as the error to return, and the slot is
          // left out of the result.
          if (!incompatible) incompatible = MakeSessionOpenError(name, "", ti.error());
          continue;
        }
        s.TokenLabel = CleanPKCS11Text(ti->label);
        s.TokenModel = CleanPKCS11Text(ti->model);
        s.TokenSerialNumber = CleanPKCS11Text(ti->serialNumber);
        s.TokenManufacturer = CleanPKCS11Text(ti->manufacturerID);
        s.MinPinLen = ti->ulMinPinLen;
        s.MaxPinLen = ti->ulMaxPinLen;
        s.PINLocked = (ti->flags & CKF_USER_PIN_LOCKED) != 0;
        s.PINFinalTry = (ti->flags & CKF_USER_PIN_FINAL_TRY) != 0;
        s.PINCountLow = (ti->flags & CKF_USER_PIN_COUNT_LOW) != 0;
      }
      out.push_back(std::move(s));
    }
  }
  // Order of outcomes: any slot wins over any failure. Example: module 0 fails GetTokenInfo,
  // module 1 has no slots: the result is the incompatible error. If neither had a failing token
  // and module 1 answered with zero slots, an empty list is returned instead of an error.
  if (!out.empty()) return out;
  if (incompatible) return Fail(*incompatible);
  if (queried > 0) return out;
  return Fail(Errorf("no smart card slots found across {} loaded librar(ies)", modules_.size()));
}

// Same capped two-call pattern as ListChipkeys. The result only feeds a debug line. Example: 30
// mechanisms including CKM_RSA_PKCS and CKM_SHA256_RSA_PKCS log the two names "of 30 total".
void ChipkeyClient::LogSlotMechanisms(Module& m, CK_SLOT_ID slot) {
  CK_ULONG n = 0;
  CK_RV rv = m.f()->C_GetMechanismList(slot, nullptr, &n);
  if (rv == CKR_OK && n > kMaxListLength) rv = CKR_GENERAL_ERROR;
  std::vector<CK_MECHANISM_TYPE> mechs(rv == CKR_OK ? n : 0);
  if (rv == CKR_OK && n > 0) rv = m.f()->C_GetMechanismList(slot, mechs.data(), &n);
  if (rv != CKR_OK) {
    common::log::Printf("[pkcs11] GetMechanismList failed: {}", ReturnCodeError(rv));
    return;
  }
  mechs.resize(std::min<size_t>(n, mechs.size()));
  std::vector<std::string> names;
  for (CK_MECHANISM_TYPE t : mechs) {
    for (const auto& known : kSigningMechanisms) {
      if (known.mech == t) names.push_back(known.name);
    }
  }
  common::log::Debugf("[pkcs11] slot {} signing-related mechanisms: {} (of {} total)", slot,
                      common::ListV(names), mechs.size());
}

// Logout and close results are ignored. session_ is zeroed even when no module is active, so
// HasSession reports false afterwards.
void ChipkeyClient::CloseSessionHandle() {
  if (session_ != 0 && activeModule_) {
    activeModule_->f()->C_Logout(session_);
    activeModule_->f()->C_CloseSession(session_);
  }
  session_ = 0;
}

// The bytes are overwritten before the clear, so the old PIN does not stay in the string's buffer.
void ChipkeyClient::ForgetPIN() {
  OPENSSL_cleanse(pin_.data(), pin_.size());
  pin_.clear();
}

common::Status ChipkeyClient::Authenticate(const std::string& pinIn) {
  std::lock_guard owner(*sessionMu_);
  std::vector<std::shared_ptr<Module>> tried;
  // A selected module is tried alone; otherwise every module is tried in load order on the same
  // slot.
  if (moduleIndex_ >= 0 && static_cast<size_t>(moduleIndex_) < modules_.size()) {
    tried.push_back(modules_[static_cast<size_t>(moduleIndex_)]);
  } else {
    tried = modules_;
  }
  // A local copy that is cleansed on every exit except the early error returns below.
  std::string pin = pinIn;
  std::string moduleName = kUnknownModule;
  std::string lastLabel;
  std::optional<common::Error> lastOpenErr;

  for (const auto& mod : tried) {
    Module& m = *mod;
    moduleName = m.Name();
    // The label is read before opening a session, so that the final error can name the token even
    // if every OpenSession fails.
    if (auto ti = TokenInfo(m, slotID_)) lastLabel = CleanPKCS11Text(ti->label);

    CK_SESSION_HANDLE s = 0;
    // A failed OpenSession is the only outcome that moves on to the next module.
    if (CK_RV rv = m.f()->C_OpenSession(slotID_, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
      common::Error err = ReturnCodeError(rv);
      common::log::Printf("[pkcs11] OpenSession failed module={}: {}", moduleName, err);
      lastOpenErr = err;
      continue;
    }

    // The PIN is never sent to a token that is locked or on its last try:
    // spending that try is the user's decision, not ours.
    if (auto ti = TokenInfo(m, slotID_)) {
      // If TokenInfo fails here, neither check runs and the login goes ahead.
      std::string label = CleanPKCS11Text(ti->label);
      if (ti->flags & CKF_USER_PIN_LOCKED) {
        m.f()->C_CloseSession(s);
        return Fail(Errorf("{}: tokenul „{}” este BLOCAT (prea multe PIN-uri greșite); deblocarea se face cu "
                           "PUK-ul de la furnizorul certificatului",
                           W(ErrPINLocked), label));
      }
      if (ti->flags & CKF_USER_PIN_FINAL_TRY) {
        m.f()->C_CloseSession(s);
        return Fail(Errorf("{}: tokenul „{}” mai are O SINGURĂ încercare de PIN; nu încerc automat, ca să nu-l "
                           "blochez",
                           W(ErrPINFinalTry), label));
      }
    }

    // Every login failure closes the session and returns at once; other modules are not tried with
    // the PIN.
    std::optional<common::Error> loginErr = Login(m, s, CKU_USER, pin);
    switch (ClassifyLoginError(loginErr)) {
      case LoginResult::Succeeded:
        break;
      // Another application already logged the token in; the session is used as if this login had
      // succeeded.
      case LoginResult::AlreadyAuthenticated:
        common::log::Printf("[pkcs11] token already authenticated; reusing open login state");
        break;
      case LoginResult::PINRejected:
        common::log::Printf("[pkcs11] Login rejected the PIN: {}", *loginErr);
        m.f()->C_CloseSession(s);
        return Fail(Errorf("{}: {}", W(ErrPINIncorrect), W(*loginErr)));
      case LoginResult::PINLocked:
        common::log::Printf("[pkcs11] Login reports a locked PIN: {}", *loginErr);
        m.f()->C_CloseSession(s);
        return Fail(Errorf("{}: tokenul s-a BLOCAT după prea multe PIN-uri greșite; deblocarea se face cu PUK-ul "
                           "de la furnizorul certificatului",
                           W(ErrPINLocked)));
      case LoginResult::Indeterminate:
        common::log::Printf("[pkcs11] Login failed with an indeterminate driver response: {}", *loginErr);
        m.f()->C_CloseSession(s);
        return Fail(Errorf("{}: driverul tokenului a răspuns {}; agentul nu reîncearcă automat",
                           W(ErrLoginIndeterminate), W(*loginErr)));
    }

    // State is committed only after a successful login. The old PIN is cleansed before the new one
    // replaces it.
    activeModule_ = mod;
    session_ = s;
    ForgetPIN();
    pin_ = pin;
    // Clearing both flags lets ReopenSession send the newly accepted PIN.
    pinRejected_ = false;
    pinUnclear_ = false;
    // The serial stored here is what ReopenSession compares against to detect that another token
    // has been inserted.
    if (auto ti = TokenInfo(m, slotID_)) {
      tokenSerial_ = CleanPKCS11Text(ti->serialNumber);
      tokenLabel_ = CleanPKCS11Text(ti->label);
    }
    LogSlotMechanisms(m, slotID_);
    OPENSSL_cleanse(pin.data(), pin.size());
    return common::Ok();
  }
  // Reached only when OpenSession failed on every module tried, or when there was no module to
  // try.
  OPENSSL_cleanse(pin.data(), pin.size());
  common::Error cause = lastOpenErr ? *lastOpenErr : common::Error::New("no PKCS#11 module loaded");
  return Fail(MakeSessionOpenError(moduleName, lastLabel, cause));
}

// Runs with the owner lock held. It needs a module, a saved PIN, a certificate ID or modulus, and
// a signer, because the private key has to be found again on the new session.
common::Status ChipkeyClient::ReopenSession() {
  if (!activeModule_ || pin_.empty() || (certID_.empty() && certModulus_.empty()) || !signer_) {
    return Fail("sesiunea PKCS#11 nu se poate recupera (lipsesc modulul/PIN-ul/certificatul)");
  }
  Module& m = *activeModule_;
  // The stale handle is closed before any refusal below, so session_ is 0 even when recovery is
  // refused.
  if (session_ != 0) {
    m.f()->C_Logout(session_);
    m.f()->C_CloseSession(session_);
    session_ = 0;
  }
  // An unclear refusal is checked first so that its message differs from a plain rejection. Both
  // flags are set by RefusePIN and the Indeterminate case below, and are cleared only by
  // Authenticate.
  if (pinRejected_ && pinUnclear_) {
    return Fail(Errorf("{}: tokenul a răspuns neclar la PIN-ul salvat; agentul nu îl mai trimite; deblochează din "
                       "nou din agentul din bară",
                       W(ErrLoginIndeterminate)));
  }
  if (pinRejected_) {
    return Fail(Errorf("{}: PIN-ul salvat a fost respins de token; deblochează din nou din agentul din bară",
                       W(ErrPINIncorrect)));
  }
  // The serial is compared only if one was recorded and the token can be read. An empty serial
  // from the token skips the comparison. Example: saved "A1", slot shows "B2": fails without
  // RefusePIN, so the saved PIN is kept for the right token.
  if (!tokenSerial_.empty()) {
    if (auto ti = TokenInfo(m, slotID_)) {
      std::string serial = CleanPKCS11Text(ti->serialNumber);
      if (!serial.empty() && serial != tokenSerial_) {
        return Fail(Errorf("în slot e ALT token ({} în loc de {}); nu încerc PIN-ul salvat pe el - repornește "
                           "agentul după ce pui tokenul potrivit",
                           common::Quote(CleanPKCS11Text(ti->label)), common::Quote(tokenLabel_)));
      }
      // These go through RefusePIN, which sets pinRejected_ and tells the handler, so later
      // recoveries stop at the check above.
      if (ti->flags & CKF_USER_PIN_LOCKED) {
        return RefusePIN(Errorf("{}: tokenul este blocat; deblocarea cere PUK-ul de la furnizorul certificatului",
                                W(ErrPINLocked)));
      }
      if (ti->flags & CKF_USER_PIN_FINAL_TRY) {
        return RefusePIN(Errorf("{}: tokenul mai are o singură încercare de PIN; nu risc automat", W(ErrPINFinalTry)));
      }
    }
  }
  CK_SESSION_HANDLE s = 0;
  if (CK_RV rv = m.f()->C_OpenSession(slotID_, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
    return Fail(Errorf("redeschiderea sesiunii a eșuat (token absent?): {}", W(ReturnCodeError(rv))));
  }
  // CKR_USER_ALREADY_LOGGED_IN is accepted as a login. Any other failure closes the new session
  // and returns the failure after the classification below.
  if (auto err = Login(m, s, CKU_USER, pin_); err && ReturnCodeOf(*err) != CKR_USER_ALREADY_LOGGED_IN) {
    m.f()->C_CloseSession(s);
    common::Error failed = Errorf("re-autentificarea după reconectarea tokenului a eșuat: {}", W(*err));
    // ClassifyLoginError maps any code outside its short list to Indeterminate, so a device error
    // here also marks the PIN unclear.
    switch (ClassifyLoginError(err)) {
      case LoginResult::PINRejected:
        (void)RefusePIN(Errorf("{}: {}", W(ErrPINIncorrect), failed));
        break;
      case LoginResult::PINLocked:
        (void)RefusePIN(Errorf("{}: {}", W(ErrPINLocked), failed));
        break;
      case LoginResult::Indeterminate:
        // Whether the token counted a try is unknown: the saved PIN is not
        // sent again without the user, as after an unclear first login.
        pinUnclear_ = true;
        (void)RefusePIN(Errorf("{}: {}", W(ErrLoginIndeterminate), failed));
        break;
      default:
        break;
    }
    return Fail(failed);
  }
  // On failure the new session is logged out and closed, and session_ stays 0.
  auto key = FindPrivateKey(s, certID_, certModulus_);
  if (!key) {
    m.f()->C_Logout(s);
    m.f()->C_CloseSession(s);
    return Fail(Errorf("cheia privată nu s-a regăsit după recuperare (alt token?): {}", W(key.error())));
  }
  session_ = s;
  // The signer keeps using the same object, now with the new session and key handles.
  signer_->SetHandles(s, *key);
  common::log::Printf("[pkcs11] session reopened after stale handles (slot {})", slotID_);
  return common::Ok();
}

// Runs with the owner lock held, which is why the handler must not call back into the client. It
// always returns a failure carrying err.
common::Status ChipkeyClient::RefusePIN(common::Error err) {
  pinRejected_ = true;
  // The owner of the saved PIN erases its own copy, so that a later login
  // does not send it again either.
  if (onPINRefused_) onPINRefused_(err);
  return Fail(std::move(err));
}

// Always reports success; closing errors from the module are not reported.
common::Status ChipkeyClient::Logout() {
  std::lock_guard owner(*sessionMu_);
  LogoutLocked();
  return common::Ok();
}

// The modules stay loaded, so Authenticate can run again. tokenSerial_ and tokenLabel_ are kept.
void ChipkeyClient::LogoutLocked() {
  CloseSessionHandle();
  activeModule_.reset();
  cert_ = common::Certificate();
  certID_.clear();
  certModulus_.clear();
  signer_.reset();
  ForgetPIN();
}

// After this, ListChipkeys finds no modules and ModulePaths is empty. The destructor calls it, so
// calling Close earlier is allowed.
common::Status ChipkeyClient::Close() {
  std::lock_guard owner(*sessionMu_);
  LogoutLocked();
  for (auto& m : modules_) m->Finalize();
  modules_.clear();
  modulePaths_.clear();
  return common::Ok();
}

// A copy taken under the lock; it is empty before a selection or after Logout.
common::Certificate ChipkeyClient::GetCertificate() {
  std::lock_guard owner(*sessionMu_);
  return cert_;
}

std::shared_ptr<common::Signer> ChipkeyClient::GetSigner() {
  std::lock_guard owner(*sessionMu_);
  return signer_;
}

// The signer pointer is copied under the lock, and the lock is released before signing. The signer
// takes its own lock and then this non-recursive mutex, so keeping it held here would block this
// thread on itself. The hash is always SHA-256.
common::Result<std::string> ChipkeyClient::SignData(const std::string& data) {
  std::shared_ptr<PKCS11Signer> signer;
  {
    std::lock_guard owner(*sessionMu_);
    if (session_ == 0) return Fail(common::ErrorKind::Unauthenticated, "not authenticated - call Authenticate first");
    if (!signer_) return Fail(common::ErrorKind::FailedPrecondition, "no certificate selected - call SelectCertificate first");
    signer = signer_;
  }
  // The signer takes the owner lock itself, after its own.
  return signer->SignRawAttributes(data, common::Hash::SHA256);
}

}  // namespace pkcs11
