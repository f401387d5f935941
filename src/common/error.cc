#include "common/error.h"

namespace common {

struct Error::Impl {
  std::string text;
  std::vector<Error> wrapped;
  std::shared_ptr<const ErrorDetail> detail;
};

bool ErrorDetail::CountsAs(const Error&) const { return false; }

Error Error::New(std::string text) { return Make(std::move(text), {}); }

Error Error::Make(std::string text, std::vector<Error> wrapped,
                  std::shared_ptr<const ErrorDetail> detail) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->wrapped = std::move(wrapped);
  impl->detail = std::move(detail);
  return Error(std::move(impl));
}

const std::string& Error::text() const { return impl_->text; }
const std::vector<Error>& Error::wrapped() const { return impl_->wrapped; }
const ErrorDetail* Error::detail() const { return impl_->detail.get(); }

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  if (const auto* d = err.detail(); d != nullptr && d->CountsAs(target)) return true;
  for (const auto& w : err.wrapped()) {
    if (Is(w, target)) return true;
  }
  return false;
}

}  // namespace common
