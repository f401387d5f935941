/*
 * Wraps a token signer so that every call that produces a signature value runs inside a
 * caller-supplied guard, while Public goes straight to the inner signer. Guarded picks the wrapper
 * by type: a signer that also implements RawAttributesSigner gets a wrapper that routes that call
 * through the guard as well.
 */
#include "signing/guarded_signer.h"

#include <utility>

namespace signing {
namespace {

class GuardedSigner : public common::Signer {
 public:
  GuardedSigner(std::shared_ptr<common::Signer> inner, TokenGuard guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

  common::PublicKey Public() const override { return inner_->Public(); }

  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override {
    return guard_([&] { return inner_->Sign(digest, h); });
  }

 protected:
  std::shared_ptr<common::Signer> inner_;
  TokenGuard guard_;
};

// Inheriting both interfaces means a dynamic_cast on the wrapper still finds the combined
// mechanism.
class GuardedRawSigner : public GuardedSigner, public common::RawAttributesSigner {
 public:
  GuardedRawSigner(std::shared_ptr<common::Signer> inner, common::RawAttributesSigner& raw, TokenGuard guard)
      : GuardedSigner(std::move(inner), std::move(guard)), raw_(raw) {}

  common::Result<std::string> SignRawAttributes(std::string_view data, common::Hash h) override {
    return guard_([&] { return raw_.SignRawAttributes(data, h); });
  }

 private:
  common::RawAttributesSigner& raw_;  // inner_ itself, kept alive by it
};

}  // namespace

std::shared_ptr<common::Signer> Guarded(std::shared_ptr<common::Signer> inner, TokenGuard guard) {
  // The reference is taken before inner is moved into the wrapper, and it stays valid because the
  // wrapper owns that same object.
  if (auto* raw = dynamic_cast<common::RawAttributesSigner*>(inner.get())) {
    return std::make_shared<GuardedRawSigner>(std::move(inner), *raw, std::move(guard));
  }
  return std::make_shared<GuardedSigner>(std::move(inner), std::move(guard));
}

}  // namespace signing
