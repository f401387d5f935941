/*
 * Implements Error as a handle to an Impl holding text, wrapped causes, an optional detail and an
 * optional kind. Is and KindOf walk the tree of wrapped errors depth first. WithKind adds a kind
 * by wrapping the error instead of changing it.
 */
#include "common/error.h"

namespace common {

struct Error::Impl {
  std::string text;
  std::vector<Error> wrapped;
  std::shared_ptr<const ErrorDetail> detail;
  std::optional<ErrorKind> kind;
};

std::string_view KindName(ErrorKind kind) {
  // No default: a new kind must be named here.
  switch (kind) {
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Conflict: return "Conflict";
    case ErrorKind::Unauthenticated: return "Unauthenticated";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::FailedPrecondition: return "FailedPrecondition";
    case ErrorKind::Unavailable: return "Unavailable";
    case ErrorKind::DeadlineExceeded: return "DeadlineExceeded";
    case ErrorKind::ResourceExhausted: return "ResourceExhausted";
    case ErrorKind::BadUpstream: return "BadUpstream";
    case ErrorKind::Internal: return "Internal";
  }
  // Reached only for a value outside the enum.
  return "Internal";
}

// A detail matches no target unless it supplies its own CountsAs.
bool ErrorDetail::CountsAs(const Error&) const { return false; }

Error Error::New(std::string text) { return Make(std::move(text), {}); }
Error Error::New(ErrorKind kind, std::string text) { return Make(kind, std::move(text), {}); }

// This overload leaves kind unset, so KindOf looks to the wrapped errors.
Error Error::Make(std::string text, std::vector<Error> wrapped,
                  std::shared_ptr<const ErrorDetail> detail) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->wrapped = std::move(wrapped);
  impl->detail = std::move(detail);
  return Error(std::move(impl));
}

Error Error::Make(ErrorKind kind, std::string text, std::vector<Error> wrapped,
                  std::shared_ptr<const ErrorDetail> detail) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->wrapped = std::move(wrapped);
  impl->detail = std::move(detail);
  impl->kind = kind;
  return Error(std::move(impl));
}

const std::string& Error::text() const { return impl_->text; }
const std::vector<Error>& Error::wrapped() const { return impl_->wrapped; }
const ErrorDetail* Error::detail() const { return impl_->detail.get(); }
std::optional<ErrorKind> Error::ownKind() const { return impl_->kind; }

bool Is(const Error& err, const Error& target) {
  // Checks this error, then its detail, then each wrapped error recursively, and returns at the
  // first match.
  if (err.SameAs(target)) return true;
  if (const auto* d = err.detail(); d != nullptr && d->CountsAs(target)) return true;
  for (const auto& w : err.wrapped()) {
    if (Is(w, target)) return true;
  }
  return false;
}

namespace {

std::optional<ErrorKind> FirstKindIn(const Error& err) {
  // Works in pre-order: an error's own kind wins over any wrapped one, and among wrapped errors
  // the first one in order with a kind wins.
  if (auto k = err.ownKind()) return k;
  for (const auto& w : err.wrapped()) {
    if (auto k = FirstKindIn(w)) return k;
  }
  return std::nullopt;
}

}  // namespace

// An error tree with no kind anywhere reports Internal.
ErrorKind KindOf(const Error& err) { return FirstKindIn(err).value_or(ErrorKind::Internal); }

Error WithKind(ErrorKind kind, Error err) {
  std::string text = err.text();
  // The result repeats err's text and wraps err, so Is still finds err while KindOf sees the new
  // kind first.
  return Error::Make(kind, std::move(text), {std::move(err)});
}

}  // namespace common
