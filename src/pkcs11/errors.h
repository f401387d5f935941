// PKCS#11 return codes as errors, the session-open failure and the
// classification of login and signing failures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "common/error.h"

namespace pkcs11 {

// The standard name of a return code ("CKR_PIN_INCORRECT"); vendor codes
// read "CKR_VENDOR_DEFINED", codes outside the standard "CKR_UNKNOWN".
std::string ReturnCodeName(CK_RV rv);

// The typed detail of a failed PKCS#11 call: its return code.
class ReturnCodeDetail : public common::ErrorDetail {
 public:
  explicit ReturnCodeDetail(CK_RV code) : code(code) {}
  CK_RV code;
};

// What a return code means to the callers: the one bridge from CKR codes to
// error kinds.
common::ErrorKind KindOf(CK_RV rv);

// "pkcs11: 0x%X: %s" with the code carried as a ReturnCodeDetail, of the
// code's kind.
common::Error ReturnCodeError(CK_RV rv);

// The PKCS#11 codes of causes that an error quotes but does not wrap. They
// are kept only to be shown with the error (the code name and hint a page
// gets); nothing decides on them, and ReturnCodeOf does not see them.
class QuotedCodesDetail : public common::ErrorDetail {
 public:
  explicit QuotedCodesDetail(std::vector<CK_RV> codes) : codes(std::move(codes)) {}
  std::vector<CK_RV> codes;
};

// An error of the given kind and text that quotes the errors in quoted: their
// sentinels and codes are hidden from callers, their codes kept for display.
common::Error QuotingCodes(common::ErrorKind kind, std::string text, const std::vector<common::Error>& quoted);

// The PKCS#11 code anywhere in err's chain, if any.
std::optional<CK_RV> ReturnCodeOf(const common::Error& err);

// A session could not be opened on a token. Counts as ErrSessionOpen, and as
// ErrTokenBusy when the module answered that the token has no free session.
class SessionOpenError : public common::ErrorDetail {
 public:
  SessionOpenError(std::string module, std::string tokenLabel, common::Error cause)
      : Module(std::move(module)), TokenLabel(std::move(tokenLabel)), Cause(std::move(cause)) {}
  bool CountsAs(const common::Error& sentinel) const override;

  std::string Module;
  std::string TokenLabel;
  common::Error Cause;
};

// The error value of a SessionOpenError: "<ErrSessionOpen> prin <module>: <cause>",
// wrapping the cause.
common::Error MakeSessionOpenError(std::string module, std::string tokenLabel, common::Error cause);

// "<module> / pkcs11: 0x..: NAME" (or "<module> / eroare driver") for an error
// holding a SessionOpenError; "" otherwise.
std::string SessionOpenDetail(const common::Error& err);
// The token label of the SessionOpenError in err's chain, or "".
std::string SessionOpenToken(const common::Error& err);

enum class LoginResult {
  Succeeded = 0,
  AlreadyAuthenticated = 1,
  PINRejected = 2,
  PINLocked = 3,
  Indeterminate = 4,
};
LoginResult ClassifyLoginError(const std::optional<common::Error>& err);

// The session or an object handle went away under us (token pulled out and
// put back, driver restarted): worth one reopen.
bool IsStaleSessionErr(const common::Error& err);
// The token does not do this mechanism: worth trying the next one.
bool IsMechanismUnsupportedErr(const common::Error& err);

}  // namespace pkcs11
