#include "web/status_map.h"

namespace web {

// A page can mend only its own request: that is a 4xx. Whatever fails on this
// side of the API (the token, a timestamp or revocation service, the agent
// itself) is a 500 whose text, and for token errors the CKR code and hint,
// tell the page and the user what happened; pages rely on that split. The
// API session itself is checked before any operation (401 there), so a token
// that asks for its PIN again in the middle of signing is the token's failure,
// not the page's. A cap the page can hit is checked on its body before any of
// this; a cap met here is on an answer the agent fetched.
//
// No default: a new kind must be given its status here (-Wswitch).
int HttpStatus(common::ErrorKind kind) {
  using common::ErrorKind;
  switch (kind) {
    case ErrorKind::InvalidArgument: return 400;
    case ErrorKind::PermissionDenied: return 403;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Unauthenticated: return 500;
    case ErrorKind::FailedPrecondition: return 500;
    case ErrorKind::Unavailable: return 500;
    case ErrorKind::DeadlineExceeded: return 500;
    case ErrorKind::ResourceExhausted: return 500;
    case ErrorKind::BadUpstream: return 500;
    case ErrorKind::Internal: return 500;
  }
  return 500;
}

}  // namespace web
