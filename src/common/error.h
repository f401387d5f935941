// Errors as values.
//
// An Error carries its full text, the errors it wraps, an identity (so a
// sentinel can be recognised anywhere in a chain), a kind and optionally a
// typed detail. Errors are immutable and cheap to copy (one shared pointer).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common {

class Error;

// What sort of failure an error is, so that a caller (the HTTP API above all)
// decides what to do without reading the text. Set it where the error is made
// and pick the most specific kind that fits; a wrapping error keeps its
// cause's kind unless it sets one. Callers test it with IsKind and handle only
// the kinds they care about.
enum class ErrorKind {
  // The caller sent something we cannot use: a malformed field, a page beyond
  // the document, an encrypted, broken or non-PDF input. Sending the same
  // request again never helps.
  InvalidArgument,
  // What the caller named does not exist: no such token, certificate, key or
  // pending request.
  NotFound,
  // The request clashes with the current state: another operation holds the
  // token, the request was already decided or withdrawn.
  Conflict,
  // The user did not prove who they are: wrong PIN, session not logged in.
  // Asking for the PIN again helps.
  Unauthenticated,
  // The user or the policy refused: the user declined the request, the origin
  // is not allowed.
  PermissionDenied,
  // The token is in a state that must be fixed first, and retrying as is will
  // not help: the PIN is locked or expired, the key may not sign.
  FailedPrecondition,
  // Something needed is not there right now and may come back: the token is
  // absent or was pulled out, a service cannot be reached.
  Unavailable,
  // A server accepted the connection but did not answer in time.
  DeadlineExceeded,
  // A body or an answer is over its size cap.
  ResourceExhausted,
  // A service we called (timestamp authority, OCSP responder, CA server)
  // answered, but with a refusal or something we cannot use.
  BadUpstream,
  // Our own fault, or a failure nothing above explains. The kind of an error
  // made without one.
  Internal,
};

// The kind's name as written above ("InvalidArgument"), for logs and tests.
std::string_view KindName(ErrorKind kind);

// A typed detail attached to an error: a PKCS#11 return code, the module and
// token of a session-open failure, and so on. A detail may declare that its
// error counts as one or more sentinels.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual bool CountsAs(const Error& sentinel) const;
};

class Error {
 public:
  // A new error with its own identity. Sentinels are made this way once and
  // compared by identity with Is().
  static Error New(std::string text);
  static Error New(ErrorKind kind, std::string text);
  // An error with a text, wrapped causes and an optional typed detail. Without
  // a kind it takes the kind of its causes.
  static Error Make(std::string text, std::vector<Error> wrapped,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);
  static Error Make(ErrorKind kind, std::string text, std::vector<Error> wrapped,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);

  const std::string& text() const;
  const std::vector<Error>& wrapped() const;
  const ErrorDetail* detail() const;
  // The kind set on this very error, if any; KindOf gives the effective one.
  std::optional<ErrorKind> ownKind() const;

  // Identity comparison: true only for the very same error value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err is target, wraps target anywhere in its chain, or carries a
// detail that counts as target.
bool Is(const Error& err, const Error& target);

// The first detail of type T found walking the chain (depth first), or null.
template <class T>
const T* As(const Error& err);

// err's own kind, else the first kind set in its chain (depth first, causes in
// order), else Internal.
ErrorKind KindOf(const Error& err);
inline bool IsKind(const Error& err, ErrorKind kind) { return KindOf(err) == kind; }

// err with its kind set to kind: same text, err wrapped (so Is and As still
// find what it holds). For the layer that knows better than the error's maker,
// such as a parser whose input came from the caller.
Error WithKind(ErrorKind kind, Error err);

// Marks an error argument of Errorf as wrapped ("%w"); plain Error arguments
// only contribute their text ("%v").
struct Wrapped {
  Error err;
};
inline Wrapped W(Error err) { return Wrapped{std::move(err)}; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::Make(std::move(text), {}));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error::Make(kind, std::move(text), {}));
}
inline Status Ok() { return {}; }

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<common::Wrapped> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Wrapped& w, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.text(), ctx);
  }
};

namespace common {

namespace detail {
inline void CollectWrapped(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectWrapped(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Wrapped>) out.push_back(a.err);
  CollectWrapped(out, rest...);
}
}  // namespace detail

// Formats an error message with fmt syntax. Arguments passed through W()
// become wrapped causes, in order; everything else is only formatted.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectWrapped(wrapped, args...);
  return Error::Make(fmt::format(f, std::forward<Args>(args)...), std::move(wrapped));
}

// Errorf with its kind set.
template <class... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectWrapped(wrapped, args...);
  return Error::Make(kind, fmt::format(f, std::forward<Args>(args)...), std::move(wrapped));
}

template <class T>
const T* As(const Error& err) {
  if (auto* d = dynamic_cast<const T*>(err.detail())) return d;
  for (const auto& w : err.wrapped()) {
    if (auto* d = As<T>(w)) return d;
  }
  return nullptr;
}

}  // namespace common
