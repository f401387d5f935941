// The little URL handling the client needs: parsing its own https address,
// resolving a redirect's Location against it (relative references
// included), and escaping a query value.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace anaf {

// scheme://authority/path?query, with any fragment dropped. The path and
// query keep their escapes as written.
struct URL {
  std::string scheme;     // lower case; empty for a relative reference
  std::string authority;  // host[:port]; meaningful when hasAuthority
  bool hasAuthority = false;
  std::string path;
  std::string query;
  bool hasQuery = false;

  // What goes on the request line: the path ("/" when empty) and the query.
  std::string RequestTarget() const;
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Control characters, a
// blank in the host and a "%" not followed by two hexadecimal digits are
// refused, as are a scheme that does not start with a letter.
[[nodiscard]] common::Result<URL> ParseURL(std::string_view text);

// ref resolved against base (RFC 3986, section 5.2), dot segments removed.
URL ResolveReference(const URL& base, const URL& ref);

// A query component escaped: letters, digits and "-_.~" kept, blank as
// "+", every other byte as %XX in upper case.
std::string QueryEscape(std::string_view s);

}  // namespace anaf
