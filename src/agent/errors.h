// The few outcomes of opening a token session that the callers (the tray's
// supervisor, the console's relay commands) react to, as sentinel errors.
// Each wraps or quotes the token layer's error it came from.
#pragma once

#include "common/error.h"

namespace agent {

extern const common::Error ErrNoToken;            // "niciun token detectat"
extern const common::Error ErrBadPIN;             // "PIN respins de token"
extern const common::Error ErrPINLocked;          // "token blocat"
extern const common::Error ErrPINFinalTry;        // "ultima încercare de PIN"
extern const common::Error ErrTokenBusy;          // "token ocupat de alt program"
extern const common::Error ErrSessionOpen;        // "sesiunea tokenului nu s-a putut deschide"
extern const common::Error ErrAuthIndeterminate;  // "autentificarea tokenului a eșuat neclar"

// The token layer's login error turned into one of the sentinels above,
// first match wins: locked, final try, busy, session open, indeterminate,
// incorrect PIN, anything else (indeterminate). Busy and session-open keep
// the original error wrapped, so its module and token label stay reachable;
// the others only quote its text.
common::Error classifyAuthenticationError(const common::Error& err);

}  // namespace agent
