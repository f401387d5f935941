// The one place where the local API turns a failure's kind into an HTTP
// status.
#pragma once

#include "common/error.h"

namespace web {

// The status that answers a request whose operation failed with an error of
// this kind.
int HttpStatus(common::ErrorKind kind);
inline int HttpStatus(const common::Error& err) { return HttpStatus(common::KindOf(err)); }

}  // namespace web
