/*
 * Turns PKCS#11 return values into names, error kinds and common::Error values that carry the code
 * as a ReturnCodeDetail, so later checks test the code rather than the text. ReturnCodeError is
 * where a code becomes an error; ReturnCodeOf reads it back, and HasCode, ClassifyLoginError,
 * IsStaleSessionErr and IsMechanismUnsupportedErr test it. The sentinel errors are matched by
 * identity through SameAs. MakeSessionOpenError wraps a cause in a SessionOpenError detail, which
 * SessionOpenDetail, SessionOpenToken and CountsAs read.
 */
#include "pkcs11/errors.h"

#include <fmt/format.h>

#include "pkcs11/types.h"

namespace pkcs11 {

using common::ErrorKind;

// Sentinels are compared by identity, so each must stay a single object; their texts are only what
// the user reads.
const common::Error ErrPINLocked = common::Error::New(ErrorKind::FailedPrecondition, "token blocat");
const common::Error ErrPINFinalTry = common::Error::New(ErrorKind::FailedPrecondition, "ultima încercare de PIN");
const common::Error ErrPINIncorrect = common::Error::New(ErrorKind::Unauthenticated, "PIN greșit");
const common::Error ErrSessionOpen =
    common::Error::New(ErrorKind::Unavailable, "sesiunea tokenului nu s-a putut deschide");
const common::Error ErrTokenBusy = common::Error::New(ErrorKind::Unavailable, "token ocupat de alt program");
// Created without an explicit kind, unlike the other sentinels.
const common::Error ErrLoginIndeterminate = common::Error::New("autentificarea tokenului a eșuat neclar");

namespace {

struct NamedCode {
  CK_RV code;
  const char* name;
};

// Return values of PKCS#11 v2.40 and v3.0.
constexpr NamedCode kCodes[] = {
    {0x00000000, "CKR_OK"},
    {0x00000001, "CKR_CANCEL"},
    {0x00000002, "CKR_HOST_MEMORY"},
    {0x00000003, "CKR_SLOT_ID_INVALID"},
    {0x00000005, "CKR_GENERAL_ERROR"},
    {0x00000006, "CKR_FUNCTION_FAILED"},
    {0x00000007, "CKR_ARGUMENTS_BAD"},
    {0x00000008, "CKR_NO_EVENT"},
    {0x00000009, "CKR_NEED_TO_CREATE_THREADS"},
    {0x0000000A, "CKR_CANT_LOCK"},
    {0x00000010, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x00000011, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x00000012, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x00000013, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x0000001B, "CKR_ACTION_PROHIBITED"},
    {0x00000020, "CKR_DATA_INVALID"},
    {0x00000021, "CKR_DATA_LEN_RANGE"},
    {0x00000030, "CKR_DEVICE_ERROR"},
    {0x00000031, "CKR_DEVICE_MEMORY"},
    {0x00000032, "CKR_DEVICE_REMOVED"},
    {0x00000040, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x00000041, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x00000042, "CKR_AEAD_DECRYPT_FAILED"},
    {0x00000050, "CKR_FUNCTION_CANCELED"},
    {0x00000051, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x00000054, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x00000060, "CKR_KEY_HANDLE_INVALID"},
    {0x00000062, "CKR_KEY_SIZE_RANGE"},
    {0x00000063, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x00000064, "CKR_KEY_NOT_NEEDED"},
    {0x00000065, "CKR_KEY_CHANGED"},
    {0x00000066, "CKR_KEY_NEEDED"},
    {0x00000067, "CKR_KEY_INDIGESTIBLE"},
    {0x00000068, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x00000069, "CKR_KEY_NOT_WRAPPABLE"},
    {0x0000006A, "CKR_KEY_UNEXTRACTABLE"},
    {0x00000070, "CKR_MECHANISM_INVALID"},
    {0x00000071, "CKR_MECHANISM_PARAM_INVALID"},
    {0x00000082, "CKR_OBJECT_HANDLE_INVALID"},
    {0x00000090, "CKR_OPERATION_ACTIVE"},
    {0x00000091, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x000000A0, "CKR_PIN_INCORRECT"},
    {0x000000A1, "CKR_PIN_INVALID"},
    {0x000000A2, "CKR_PIN_LEN_RANGE"},
    {0x000000A3, "CKR_PIN_EXPIRED"},
    {0x000000A4, "CKR_PIN_LOCKED"},
    {0x000000B0, "CKR_SESSION_CLOSED"},
    {0x000000B1, "CKR_SESSION_COUNT"},
    {0x000000B3, "CKR_SESSION_HANDLE_INVALID"},
    {0x000000B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x000000B5, "CKR_SESSION_READ_ONLY"},
    {0x000000B6, "CKR_SESSION_EXISTS"},
    {0x000000B7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x000000B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x000000C0, "CKR_SIGNATURE_INVALID"},
    {0x000000C1, "CKR_SIGNATURE_LEN_RANGE"},
    {0x000000D0, "CKR_TEMPLATE_INCOMPLETE"},
    {0x000000D1, "CKR_TEMPLATE_INCONSISTENT"},
    {0x000000E0, "CKR_TOKEN_NOT_PRESENT"},
    {0x000000E1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x000000E2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x000000F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0x000000F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x000000F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x00000100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x00000101, "CKR_USER_NOT_LOGGED_IN"},
    {0x00000102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x00000103, "CKR_USER_TYPE_INVALID"},
    {0x00000104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x00000105, "CKR_USER_TOO_MANY_TYPES"},
    {0x00000110, "CKR_WRAPPED_KEY_INVALID"},
    {0x00000112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x00000113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x00000114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x00000115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x00000120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x00000121, "CKR_RANDOM_NO_RNG"},
    {0x00000130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x00000140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x00000150, "CKR_BUFFER_TOO_SMALL"},
    {0x00000160, "CKR_SAVED_STATE_INVALID"},
    {0x00000170, "CKR_INFORMATION_SENSITIVE"},
    {0x00000180, "CKR_STATE_UNSAVEABLE"},
    {0x00000190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x00000191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x000001A0, "CKR_MUTEX_BAD"},
    {0x000001A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x000001B0, "CKR_NEW_PIN_MODE"},
    {0x000001B1, "CKR_NEXT_OTP"},
    {0x000001B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x000001B6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x000001B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x000001B8, "CKR_PIN_TOO_WEAK"},
    {0x000001B9, "CKR_PUBLIC_KEY_INVALID"},
    {0x00000200, "CKR_FUNCTION_REJECTED"},
    {0x00000201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x00000202, "CKR_OPERATION_CANCEL_FAILED"},
};

// False when the error carries no return code, and for an empty list.
bool HasCode(const common::Error& err, std::initializer_list<CK_RV> codes) {
  auto rv = ReturnCodeOf(err);
  if (!rv) return false;
  for (CK_RV c : codes) {
    if (*rv == c) return true;
  }
  return false;
}

}  // namespace

// Linear search of kCodes. Example: an unlisted value at or above CKR_VENDOR_DEFINED gets the
// generic vendor name, and any other unlisted value gets "CKR_UNKNOWN".
std::string ReturnCodeName(CK_RV rv) {
  for (const auto& c : kCodes) {
    if (c.code == rv) return c.name;
  }
  if (rv >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED";
  return "CKR_UNKNOWN";
}

// Groups codes by what the user can do next. Example: CKR_SESSION_COUNT is Unavailable, since
// waiting for the other program helps, while CKR_DEVICE_ERROR falls to Internal.
ErrorKind KindOf(CK_RV rv) {
  switch (rv) {
    // The user must prove again who they are.
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_USER_NOT_LOGGED_IN:
      return ErrorKind::Unauthenticated;
    // The token must be mended first (PUK, a new PIN, another key).
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
    case CKR_USER_PIN_NOT_INITIALIZED:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
      return ErrorKind::FailedPrecondition;
    // The token, or our session on it, is gone or held by another program for
    // now; plugging it back in or waiting helps.
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_SESSION_COUNT:
    case CKR_SESSION_EXISTS:
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
      return ErrorKind::Unavailable;
    // Everything else is the module's or our own failure: bad arguments or a
    // mechanism we should not have asked for, a device error, no memory.
    default:
      return ErrorKind::Internal;
  }
}

// The text shows the code in uppercase hex without padding, followed by its name. Example:
// CKR_PIN_INCORRECT gives "pkcs11: 0xA0: CKR_PIN_INCORRECT". The code also travels as a detail for
// ReturnCodeOf.
common::Error ReturnCodeError(CK_RV rv) {
  return common::Error::Make(KindOf(rv), fmt::format("pkcs11: 0x{:X}: {}", rv, ReturnCodeName(rv)), {},
                             std::make_shared<ReturnCodeDetail>(rv));
}

// Flattens the codes of the quoted errors in order, keeping duplicates. An error with its own code
// adds that code, an earlier QuotingCodes result adds its whole list, and any other error adds
// nothing. Example: {code A, quoting {B, C}} gives {A, B, C}.
common::Error QuotingCodes(ErrorKind kind, std::string text, const std::vector<common::Error>& quoted) {
  std::vector<CK_RV> codes;
  for (const auto& q : quoted) {
    if (auto rv = ReturnCodeOf(q)) {
      codes.push_back(*rv);
    } else if (const auto* d = common::As<QuotedCodesDetail>(q)) {
      codes.insert(codes.end(), d->codes.begin(), d->codes.end());
    }
  }
  return common::Error::Make(kind, std::move(text), {}, std::make_shared<QuotedCodesDetail>(std::move(codes)));
}

// Reads only a ReturnCodeDetail; a QuotedCodesDetail does not count, so a quoting error yields
// nullopt here.
std::optional<CK_RV> ReturnCodeOf(const common::Error& err) {
  if (const auto* d = common::As<ReturnCodeDetail>(err)) return d->code;
  return std::nullopt;
}

// Counts as ErrSessionOpen always, and as ErrTokenBusy only when the cause is CKR_SESSION_COUNT or
// CKR_SESSION_EXISTS. It does not count as any other sentinel.
bool SessionOpenError::CountsAs(const common::Error& sentinel) const {
  if (sentinel.SameAs(ErrSessionOpen)) return true;
  if (sentinel.SameAs(ErrTokenBusy)) return HasCode(Cause, {CKR_SESSION_COUNT, CKR_SESSION_EXISTS});
  return false;
}

common::Error MakeSessionOpenError(std::string module, std::string tokenLabel, common::Error cause) {
  // The text is the ErrSessionOpen text, the module name and the cause's text. The cause is kept
  // both as a wrapped error and in the detail.
  std::string text = fmt::format("{} prin {}: {}", ErrSessionOpen.text(), module, cause.text());
  auto detail = std::make_shared<SessionOpenError>(std::move(module), std::move(tokenLabel), cause);
  // A module that gave a code says why; without one the token is taken to be
  // absent.
  if (ReturnCodeOf(cause)) return common::Error::Make(std::move(text), {std::move(cause)}, std::move(detail));
  return common::Error::Make(ErrorKind::Unavailable, std::move(text), {std::move(cause)}, std::move(detail));
}

// Empty for an error without a SessionOpenError detail. With a coded cause it gives the module,
// the hex code and its name; otherwise the module and a fixed suffix.
std::string SessionOpenDetail(const common::Error& err) {
  const auto* so = common::As<SessionOpenError>(err);
  if (so == nullptr) return "";
  if (auto rv = ReturnCodeOf(so->Cause)) {
    return fmt::format("{} / pkcs11: 0x{:X}: {}", so->Module, *rv, ReturnCodeName(*rv));
  }
  return so->Module + " / eroare driver";
}

// The label may be empty, for example when Authenticate could not read the token info before the
// open failed.
std::string SessionOpenToken(const common::Error& err) {
  const auto* so = common::As<SessionOpenError>(err);
  return so == nullptr ? "" : so->TokenLabel;
}

// No error means success. A code outside the four listed, or no code at all, is Indeterminate. The
// client then refuses to resend the PIN, since it cannot tell whether the token counted a try.
LoginResult ClassifyLoginError(const std::optional<common::Error>& err) {
  if (!err) return LoginResult::Succeeded;
  auto rv = ReturnCodeOf(*err);
  if (!rv) return LoginResult::Indeterminate;
  switch (*rv) {
    case CKR_USER_ALREADY_LOGGED_IN: return LoginResult::AlreadyAuthenticated;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: return LoginResult::PINRejected;
    case CKR_PIN_LOCKED: return LoginResult::PINLocked;
    default: return LoginResult::Indeterminate;
  }
}

// Codes after which the session or object handles no longer work. CKR_USER_NOT_LOGGED_IN counts as
// stale here even though KindOf calls it Unauthenticated.
bool IsStaleSessionErr(const common::Error& err) {
  return HasCode(err, {CKR_DEVICE_REMOVED, CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_CLOSED,
                       CKR_SESSION_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN});
}

// True when the module rejects the function or the mechanism itself, judged only by these two
// codes.
bool IsMechanismUnsupportedErr(const common::Error& err) {
  return HasCode(err, {CKR_FUNCTION_NOT_SUPPORTED, CKR_MECHANISM_INVALID});
}

}  // namespace pkcs11
