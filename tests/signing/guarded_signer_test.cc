/*
 * Tests signing::Guarded, which wraps a signer so every use of its key runs through a TokenGuard
 * callback. FakeKey wraps a software key from the test PKI and, on each call, records whether the
 * flag that Guard raises inside its callback was up. PlainKey hides the combined
 * RawAttributesSigner interface, so both wrapper shapes are exercised. Guard counts calls and
 * either runs the passed TokenCall or refuses with a fixed error; the second test checks that the
 * wrapper keeps the guard callback and its captures alive for its own lifetime.
 */
#include "signing/guarded_signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testpki/testpki.h"

namespace {

// A token key that records whether its guard was held when it was used.
class FakeKey : public common::Signer, public common::RawAttributesSigner {
 public:
  // held_ refers to the Guard's own flag, so the Guard must outlive this key.
  explicit FakeKey(const bool& held) : held_(held), soft_(testsupport::TestPKI::Small().leaf.Signer()) {}
  common::PublicKey Public() const override { return soft_->Public(); }
  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override {
    ++calls;
    // Once any call happens outside the guard, the flag stays false for good.
    heldEveryTime = heldEveryTime && held_;
    return soft_->Sign(digest, h);
  }
  common::Result<std::string> SignRawAttributes(std::string_view data, common::Hash h) override {
    ++calls;
    heldEveryTime = heldEveryTime && held_;
    return soft_->SignRawAttributes(data, h);
  }
  int calls = 0;
  bool heldEveryTime = true;

 private:
  const bool& held_;
  std::shared_ptr<common::SoftwareSigner> soft_;
};

// The same key without the combined mechanism.
class PlainKey : public common::Signer {
 public:
  // Forwards Sign to the shared FakeKey, so calls and the held check still land there.
  explicit PlainKey(std::shared_ptr<FakeKey> key) : key_(std::move(key)) {}
  common::PublicKey Public() const override { return key_->Public(); }
  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override { return key_->Sign(digest, h); }

 private:
  std::shared_ptr<FakeKey> key_;
};

struct Guard {
  bool allow = true;
  bool held = false;
  int asked = 0;
  // The lambda captures this, so the Guard must outlive every signer built from it; held is true
  // only during call(), which is what FakeKey samples.
  signing::TokenGuard Make() {
    return [this](const signing::TokenCall& call) -> common::Result<std::string> {
      ++asked;
      // Refusing before call() keeps the key untouched, which the test checks through key->calls.
      if (!allow) return common::Fail("the token was taken away");
      held = true;
      auto out = call();
      held = false;
      return out;
    };
  }
};

TEST(GuardedSigner, EveryUseOfTheTokenGoesThroughTheGuard) {
  const std::string digest(32, '\x01');
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "combined mechanism" : "digest only");
    Guard guard;
    auto key = std::make_shared<FakeKey>(guard.held);
    std::shared_ptr<common::Signer> inner = key;
    if (!raw) inner = std::make_shared<PlainKey>(key);
    auto signer = signing::Guarded(inner, guard.Make());
    // The wrapper is expected to expose RawAttributesSigner only when the inner key does.
    auto* rawSigner = dynamic_cast<common::RawAttributesSigner*>(signer.get());
    ASSERT_EQ(rawSigner != nullptr, raw) << "the combined mechanism is kept exactly when the key has it";

    EXPECT_EQ(EVP_PKEY_eq(signer->Public().get(), key->Public().get()), 1);
    // Public() is expected to bypass the guard, so asked stays at zero here.
    EXPECT_EQ(guard.asked, 0) << "the public key asks nothing of the token";

    auto sig = signer->Sign(digest, common::Hash::SHA256);
    ASSERT_TRUE(sig) << sig.error().text();
    // The expected bytes come from signing the same digest directly with the leaf's software key.
    EXPECT_EQ(*sig, *testsupport::TestPKI::Small().leaf.Signer()->Sign(digest, common::Hash::SHA256))
        << "the key's own answer comes back";
    if (rawSigner) {
      ASSERT_TRUE(rawSigner->SignRawAttributes("attributes", common::Hash::SHA256));
    }
    // One guard call per signing call: Sign alone for the plain key, Sign plus SignRawAttributes
    // for the combined one.
    EXPECT_EQ(guard.asked, raw ? 2 : 1);
    EXPECT_TRUE(key->heldEveryTime) << "the key is used only inside the guard";

    guard.allow = false;
    // Snapshot of the key's call count, so the refused calls can be shown not to reach it.
    const int before = key->calls;
    auto refused = signer->Sign(digest, common::Hash::SHA256);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the token was taken away");
    if (rawSigner) {
      auto refusedRaw = rawSigner->SignRawAttributes("attributes", common::Hash::SHA256);
      ASSERT_FALSE(refusedRaw);
      EXPECT_EQ(refusedRaw.error().text(), "the token was taken away");
    }
    EXPECT_EQ(key->calls, before) << "a refusing guard keeps the token untouched";
  }
}

// What the guard holds lives as long as the signer, however long the door
// keeps it.
TEST(GuardedSigner, KeepsWhatTheGuardHoldsAliveWithTheSigner) {
  // watch observes the int without owning it; once the lambda holds the only reference, expiry
  // shows when the guard was destroyed.
  auto hold = std::make_shared<int>(7);
  std::weak_ptr<int> watch = hold;
  bool held = false;
  auto signer = signing::Guarded(std::make_shared<FakeKey>(held),
                                 [hold = std::move(hold)](const signing::TokenCall& call) { return call(); });
  EXPECT_FALSE(watch.expired());
  // Dropping the last reference to the signer must release the guard and its capture.
  signer.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
