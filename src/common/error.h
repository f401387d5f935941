// Errors as values.
//
// An Error carries its full text, the errors it wraps, an identity (so a
// sentinel can be recognised anywhere in a chain) and optionally a typed
// detail. Errors are immutable and cheap to copy (one shared pointer).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common {

class Error;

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
  // An error with a text, wrapped causes and an optional typed detail.
  static Error Make(std::string text, std::vector<Error> wrapped,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);

  const std::string& text() const;
  const std::vector<Error>& wrapped() const;
  const ErrorDetail* detail() const;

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

template <class T>
const T* As(const Error& err) {
  if (auto* d = dynamic_cast<const T*>(err.detail())) return d;
  for (const auto& w : err.wrapped()) {
    if (auto* d = As<T>(w)) return d;
  }
  return nullptr;
}

}  // namespace common
