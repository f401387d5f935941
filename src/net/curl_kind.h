// How a libcurl failure reads to the rest of the agent. Kept out of
// client.h so that only this package and its tests see libcurl's types.
#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace net {

// The kind of a failed transfer: a time-out is DeadlineExceeded, a body over
// its cap ResourceExhausted, a server that cannot be reached or drops the
// connection Unavailable, a server that answers with something unusable (a
// bad certificate, a redirect loop or to another scheme, a malformed reply)
// BadUpstream, an address that cannot be used InvalidArgument; anything else
// is Internal.
common::ErrorKind KindOf(CURLcode code);

}  // namespace net
