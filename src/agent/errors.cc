/*
 * Defines the agent's token and PIN errors and maps errors from the pkcs11 layer onto them.
 * classifyAuthenticationError tests the cause against the pkcs11 sentinels in a fixed order. It
 * reports the first match as the matching agent error followed by the cause, and reports anything
 * unmatched as indeterminate.
 */
#include "agent/errors.h"

#include "pkcs11/types.h"

namespace agent {

using common::ErrorKind;
using common::Errorf;
using common::W;

const common::Error ErrNoToken = common::Error::New(ErrorKind::Unavailable, "niciun token detectat");
const common::Error ErrBadPIN = common::Error::New(ErrorKind::Unauthenticated, "PIN respins de token");
const common::Error ErrPINLocked = common::Error::New(ErrorKind::FailedPrecondition, "token blocat");
const common::Error ErrPINFinalTry = common::Error::New(ErrorKind::FailedPrecondition, "ultima încercare de PIN");
const common::Error ErrTokenBusy = common::Error::New(ErrorKind::Unavailable, "token ocupat de alt program");
const common::Error ErrSessionOpen =
    common::Error::New(ErrorKind::Unavailable, "sesiunea tokenului nu s-a putut deschide");
// Unlike the errors above, this one is built without a kind.
const common::Error ErrAuthIndeterminate = common::Error::New("autentificarea tokenului a eșuat neclar");

common::Error classifyAuthenticationError(const common::Error& err) {
  if (common::Is(err, pkcs11::ErrPINLocked)) return Errorf("{}: {}", W(ErrPINLocked), err);
  if (common::Is(err, pkcs11::ErrPINFinalTry)) return Errorf("{}: {}", W(ErrPINFinalTry), err);
  // A busy token's error also counts as a session-open failure: test it first.
  if (common::Is(err, pkcs11::ErrTokenBusy)) return Errorf("{}: {}", W(ErrTokenBusy), W(err));
  if (common::Is(err, pkcs11::ErrSessionOpen)) return Errorf("{}: {}", W(ErrSessionOpen), W(err));
  // Tested before the wrong-PIN case, so an error that matches both is reported as indeterminate.
  if (common::Is(err, pkcs11::ErrLoginIndeterminate)) return Errorf("{}: {}", W(ErrAuthIndeterminate), err);
  if (common::Is(err, pkcs11::ErrPINIncorrect)) return Errorf("{}: {}", W(ErrBadPIN), err);
  // An error that matches none of the sentinels is reported as indeterminate, never as a rejected
  // PIN.
  return Errorf("{}: {}", W(ErrAuthIndeterminate), err);
}

}  // namespace agent
