// The live client over a fake session: what each operation answers with and
// without a session, the stored-PIN comparison, and that ending a session
// waits for the API calls still using it.
#include "agent/live_client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync.h"
#include "pkcs11/types.h"
#include "testpki/testpki.h"

namespace agent {
namespace {

const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

pkcs11::SlotInfo Slot(unsigned long id, const std::string& label) {
  pkcs11::SlotInfo s;
  s.SlotID = id;
  s.HasToken = true;
  s.TokenLabel = label;
  return s;
}

// A session whose SignData can be held at its start until the test lets it go.
class FakeSession : public LiveSession {
 public:
  explicit FakeSession(const testsupport::CertKey& ck) : ck_(ck) {}
  pkcs11::CertificateInfo CertInfo() const override {
    pkcs11::CertificateInfo i;
    i.Cert = ck_.cert;
    i.Label = "Semnatura";
    return i;
  }
  common::Certificate Certificate() const override { return ck_.cert; }
  std::vector<common::Certificate> Chain() const override { return {ck_.cert}; }
  // Each call first signals `entered` so a test knows a call is inside the session. When `hold` is
  // set, the call then blocks until the test closes `release`. It records whether the test's
  // `closed` flag was still false when it finished, and returns "sig:" plus the data so tests can
  // tell that the signature came from this session.
  common::Result<std::string> SignData(const std::string& data) const override {
    entered.Close();
    if (hold) release.Wait();
    // finishedBeforeClose ends up true only if `closed` was still false here. ClearThenClose sets
    // `closed` after ClearSession returns, so a true value shows that ClearSession waited for this
    // call.
    finishedBeforeClose = !closed.load();
    return "sig:" + data;
  }
  std::shared_ptr<common::Signer> Signer() const override { return ck_.Signer(); }
  // Slot 7 labelled "Sesiune" differs from every locked slot the tests set, so ListChipkeys shows
  // which of the two it reports.
  pkcs11::SlotInfo SlotInfo() const override { return Slot(7, "Sesiune"); }

  // Set before the session is handed to the client and before any thread calls SignData.
  bool hold = false;
  // Mutable because SignData is const and has to close and wait on these.
  mutable common::OneShot entered, release;
  std::atomic<bool> closed{false};  // set by the test when the owner "closes" it
  mutable std::atomic<bool> finishedBeforeClose{false};

 private:
  // Held by reference: the CertKey passed in must outlive the session, which is why the tests pass
  // PKI().leaf.
  const testsupport::CertKey& ck_;
};

// The loader copies both values and returns the same pair on every call.
StoredPINLoader Stored(std::string pin, bool found) {
  return [pin, found] { return std::pair{pin, found}; };
}

TEST(ConstantTimePIN, AcceptsOnlyANonEmptyEqualStoredPIN) {
  struct Case {
    const char* name;
    std::string stored;
    bool found;
    std::string given;
    bool want;
  };
  // Only a found, non-empty stored PIN of the same length and content is accepted. For example,
  // "12345" against "123456" fails even though one is a prefix of the other.
  const Case cases[] = {
      {"equal", "123456", true, "123456", true},
      {"differs at the end", "123456", true, "123457", false},
      {"differs at the start", "123456", true, "023456", false},
      {"given is a prefix", "123456", true, "12345", false},
      {"stored is a prefix", "12345", true, "123456", false},
      {"nothing stored", "", false, "123456", false},
      {"stored empty", "", true, "", false},
      {"given empty", "123456", true, "", false},
      {"found flag false with a text", "123456", false, "123456", false},
  };
  for (const auto& c : cases) {
    auto answer = ConstantTimePIN(Stored(c.stored, c.found))(c.given);
    EXPECT_EQ(answer.has_value(), c.want) << c.name;
    // Every refusal, whatever its cause, carries ErrPINIncorrect.
    if (!answer) {
      EXPECT_TRUE(common::Is(answer.error(), pkcs11::ErrPINIncorrect)) << c.name;
    }
  }
  // With no loader at all, every PIN is refused.
  EXPECT_FALSE(ConstantTimePIN(nullptr)("123456"));
}

TEST(ConstantTimePIN, LoadsTheStoredPINOnEveryCall) {
  std::string stored = "1111";
  int loads = 0;
  // The loader is called on every verification, so a change to the stored PIN takes effect at
  // once: three checks mean three loads.
  auto verify = ConstantTimePIN([&] {
    ++loads;
    return std::pair{stored, true};
  });
  EXPECT_TRUE(verify("1111"));
  stored = "2222";
  EXPECT_FALSE(verify("1111"));
  EXPECT_TRUE(verify("2222"));
  EXPECT_EQ(loads, 3);
}

TEST(LiveClient, WithoutSession) {
  // No unlock callback is given, so with no session Authenticate has no way to use a PIN.
  auto c = NewLiveClient(ConstantTimePIN(Stored("1234", true)), nullptr);
  EXPECT_FALSE(c->HasSession());
  auto slots = c->ListChipkeys();
  ASSERT_TRUE(slots.has_value());
  EXPECT_TRUE(slots->empty());

  // Without a session, the locked slot is the one token that gets listed.
  c->SetLockedSlot(Slot(3, "Vazut"));
  slots = c->ListChipkeys();
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ((*slots)[0].TokenLabel, "Vazut");
  c->SetLockedSlot(std::nullopt);
  EXPECT_TRUE(c->ListChipkeys()->empty());

  // Without an unlock callback a PIN has nowhere to go.
  auto st = c->Authenticate("1234");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "agentul nu are sesiune deschisă pe token");

  // All three session operations report the same text when there is no session.
  for (auto err : {c->ListCertificates().error(), c->SignData("x").error(),
                   c->SelectCertificate(pkcs11::CertificateInfo{}).error()}) {
    EXPECT_EQ(err.text(), "nicio sesiune deschisă pe token");
  }
  EXPECT_FALSE(c->GetSigner());
  EXPECT_TRUE(c->GetCertificate().empty());
  EXPECT_TRUE(c->GetCertificateChain().empty());
  // Logout and Close succeed even though there is nothing to end.
  EXPECT_TRUE(c->Logout().has_value());
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_FALSE(c->AuthenticateUsesDevice());
}

TEST(LiveClient, WithoutSessionThePINGoesToTheUnlockCallback) {
  std::string handed;
  // The stored-PIN verifier finds nothing, yet the error that comes back is the callback's, so
  // without a session the callback alone decides.
  auto c = NewLiveClient(ConstantTimePIN(Stored("", false)), [&](const std::string& pin) -> common::Status {
    handed = pin;
    return common::Fail(common::Errorf("{}: x", common::W(pkcs11::ErrPINLocked)));
  });
  auto st = c->Authenticate("9999");
  ASSERT_FALSE(st.has_value());
  // The callback wraps ErrPINLocked with Errorf, and common::Is still finds it through that
  // wrapping.
  EXPECT_TRUE(common::Is(st.error(), pkcs11::ErrPINLocked));
  EXPECT_EQ(handed, "9999");
}

TEST(LiveClient, WithSession) {
  bool unlockCalled = false;
  // With a session open, the unlock callback must never run; the PIN is checked only against the
  // stored one.
  auto c = NewLiveClient(ConstantTimePIN(Stored("1234", true)), [&](const std::string&) {
    unlockCalled = true;
    return common::Ok();
  });
  c->SetLockedSlot(Slot(3, "Vazut"));
  c->SetSession(std::make_shared<FakeSession>(PKI().leaf));
  // The locked slot is forgotten, and one arriving later does not hide the
  // session's slot.
  c->SetLockedSlot(Slot(4, "Tarziu"));
  auto slots = c->ListChipkeys();
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ((*slots)[0].TokenLabel, "Sesiune");

  // Success comes from the local comparison with the stored "1234".
  EXPECT_TRUE(c->Authenticate("1234").has_value());
  auto wrong = c->Authenticate("4321");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(common::Is(wrong.error(), pkcs11::ErrPINIncorrect));
  EXPECT_EQ(wrong.error().text(), "PIN greșit (verificat local: nu s-a consumat nicio încercare pe token)");
  EXPECT_FALSE(unlockCalled);

  auto certs = c->ListCertificates();
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 1u);
  // Only the session's own certificate can be selected. Another certificate and an empty
  // CertificateInfo get the same refusal.
  EXPECT_TRUE(c->SelectCertificate((*certs)[0]).has_value());
  pkcs11::CertificateInfo other;
  other.Cert = PKI().intermediate.cert;
  EXPECT_EQ(c->SelectCertificate(other).error().text(), "agentul semnează cu certificatul sesiunii deschise");
  EXPECT_EQ(c->SelectCertificate(pkcs11::CertificateInfo{}).error().text(),
            "agentul semnează cu certificatul sesiunii deschise");

  EXPECT_EQ(c->SignData("abc").value(), "sig:abc");
  EXPECT_EQ(c->GetCertificate(), PKI().leaf.cert);
  EXPECT_EQ(c->GetCertificateChain().size(), 1u);
  auto signer = c->GetSigner();
  ASSERT_TRUE(signer);
  // The combined mechanism stays visible through the lease.
  EXPECT_NE(dynamic_cast<common::RawAttributesSigner*>(signer.get()), nullptr);
  // The signer is dropped before ClearSession further down, because a signer still held keeps
  // ClearSession waiting (see the tests below).
  signer.reset();

  // An API logout never ends the token session.
  EXPECT_TRUE(c->Logout().has_value());
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->HasSession());

  // Slot 4 was set as locked while the session was open, and it is not listed after the clear
  // either.
  c->ClearSession();
  EXPECT_FALSE(c->HasSession());
  EXPECT_TRUE(c->ListChipkeys()->empty());
}

TEST(LiveClient, WithSessionAndNoStoredPINEveryPINIsRefused) {
  auto c = NewLiveClient(ConstantTimePIN(Stored("", false)), nullptr);
  c->SetSession(std::make_shared<FakeSession>(PKI().leaf));
  // The empty PIN is refused as well when no stored PIN exists.
  for (const std::string pin : {"", "0", "1234", "123456"}) {
    auto st = c->Authenticate(pin);
    ASSERT_FALSE(st.has_value()) << pin;
    EXPECT_TRUE(common::Is(st.error(), pkcs11::ErrPINIncorrect));
  }
  // A null verifier refuses every PIN once a session exists.
  auto noVerifier = NewLiveClient(nullptr, nullptr);
  noVerifier->SetSession(std::make_shared<FakeSession>(PKI().leaf));
  EXPECT_FALSE(noVerifier->Authenticate("1234").has_value());
}

TEST(LiveClient, GenerationChangesOnEverySetAndClear) {
  auto c = NewLiveClient(nullptr, nullptr);
  // The generation is read through the interface reference, so the interface method is the one
  // being checked.
  pkcs11::ChipkeyClientInterface& api = *c;
  uint64_t seen = api.SessionGeneration();
  // Returns whether the generation moved since the last check, then remembers the new value.
  auto changed = [&] {
    const uint64_t now = api.SessionGeneration();
    const bool differs = now != seen;
    seen = now;
    return differs;
  };
  c->SetSession(std::make_shared<FakeSession>(PKI().leaf));
  EXPECT_TRUE(changed());
  c->SetLockedSlot(Slot(1, "x"));
  // Setting a locked slot leaves the generation unchanged.
  EXPECT_FALSE(changed());
  c->SetSession(std::make_shared<FakeSession>(PKI().leaf));
  EXPECT_TRUE(changed());
  c->ClearSession();
  EXPECT_TRUE(changed());
  c->ClearSession();
  // A second ClearSession, with nothing left to clear, still moves the generation.
  EXPECT_TRUE(changed());
}

// The owner's side of ending a session: ClearSession, then Close.
void ClearThenClose(LiveClient& c, FakeSession& s, common::OneShot& done) {
  // `closed` is set only after ClearSession returns, and `done` tells the test that the owner got
  // through both steps.
  c.ClearSession();
  s.closed = true;
  done.Close();
}

TEST(LiveClient, ClearSessionWaitsForACallInProgress) {
  auto c = NewLiveClient(nullptr, nullptr);
  auto sess = std::make_shared<FakeSession>(PKI().leaf);
  sess->hold = true;
  c->SetSession(sess);

  common::Result<std::string> got = common::Fail("not run");
  // This call blocks inside FakeSession::SignData until `release` is closed.
  std::thread call([&] { got = c->SignData("doc"); });
  // Waiting here ensures the owner starts only once the call is really in progress.
  sess->entered.Wait();
  common::OneShot cleared;
  std::thread owner([&] { ClearThenClose(*c, *sess, cleared); });
  // The session is already out of sight for new calls while the owner waits.
  while (c->HasSession()) std::this_thread::yield();
  EXPECT_EQ(c->SignData("late").error().text(), "nicio sesiune deschisă pe token");
  // The owner is still blocked in ClearSession behind the held call.
  EXPECT_FALSE(cleared.IsClosed());
  // Letting the held call finish is what allows ClearSession, and then the owner thread, to
  // return.
  sess->release.Close();
  call.join();
  owner.join();
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(sess->finishedBeforeClose);
}

// Lock refuses new calls at once without waiting; the owner's ClearSession
// that follows still waits for the call in progress.
TEST(LiveClient, CloseToNewCallsRefusesAtOnceAndClearSessionStillWaits) {
  auto c = NewLiveClient(nullptr, nullptr);
  auto sess = std::make_shared<FakeSession>(PKI().leaf);
  sess->hold = true;
  c->SetSession(sess);
  // The signer is taken before the call starts, and it keeps its own hold on the session.
  auto signer = c->GetSigner();
  ASSERT_TRUE(signer);
  common::Result<std::string> got = common::Fail("not run");
  std::thread call([&] { got = c->SignData("doc"); });
  sess->entered.Wait();

  const uint64_t before = c->SessionGeneration();
  c->CloseToNewCalls();  // returns with the call still held
  EXPECT_FALSE(c->HasSession());
  // CloseToNewCalls moves the generation just as ClearSession does.
  EXPECT_NE(c->SessionGeneration(), before);
  EXPECT_EQ(c->SignData("late").error().text(), "nicio sesiune deschisă pe token");
  EXPECT_FALSE(c->GetCertificate());
  // The signer handed out earlier is refused as well, not only calls made through the client.
  EXPECT_FALSE(signer->Sign(std::string(32, '\x01'), common::Hash::SHA256).has_value());

  common::OneShot cleared;
  std::thread owner([&] { ClearThenClose(*c, *sess, cleared); });
  // The owner is still blocked after 50 ms, because the held call has not been released.
  EXPECT_FALSE(cleared.WaitFor(std::chrono::milliseconds(50)));
  sess->release.Close();
  call.join();
  EXPECT_FALSE(cleared.WaitFor(std::chrono::milliseconds(50))) << "the signer handed out still holds it";
  // Dropping the last signer is what lets ClearSession return.
  signer.reset();
  owner.join();
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(sess->finishedBeforeClose);
}

TEST(LiveClient, AHeldSignerKeepsTheSessionOpenAndSignsNothingOnceCleared) {
  auto c = NewLiveClient(nullptr, nullptr);
  auto sess = std::make_shared<FakeSession>(PKI().leaf);
  c->SetSession(sess);
  auto signer = c->GetSigner();
  ASSERT_TRUE(signer);
  const std::string digest(32, '\x01');
  // While the session is set, the signer signs normally.
  EXPECT_TRUE(signer->Sign(digest, common::Hash::SHA256).has_value());

  common::OneShot cleared;
  std::thread owner([&] { ClearThenClose(*c, *sess, cleared); });
  while (c->HasSession()) std::this_thread::yield();
  // Cleared but not closed: the signer still holds the session.
  auto late = signer->Sign(digest, common::Hash::SHA256);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "nicio sesiune deschisă pe token");
  auto* raw = dynamic_cast<common::RawAttributesSigner*>(signer.get());
  ASSERT_NE(raw, nullptr);
  // Signing raw attributes is refused just like a plain Sign.
  EXPECT_FALSE(raw->SignRawAttributes("attrs", common::Hash::SHA256).has_value());
  EXPECT_FALSE(cleared.IsClosed());
  // The owner is still inside ClearSession, held up by this signer.
  EXPECT_FALSE(sess->closed);
  signer.reset();
  owner.join();
  EXPECT_TRUE(sess->closed);
}

TEST(LiveClient, SetSessionEndsThePreviousOneFirst) {
  auto c = NewLiveClient(nullptr, nullptr);
  auto first = std::make_shared<FakeSession>(PKI().leaf);
  c->SetSession(first);
  // This signer is a hold on the first session, and replacing the session has to wait for it.
  auto signer = c->GetSigner();
  std::atomic<bool> replaced{false};
  std::thread owner([&] {
    c->SetSession(std::make_shared<FakeSession>(PKI().leaf));
    replaced = true;
  });
  while (c->HasSession()) std::this_thread::yield();
  // The replacement is still blocked behind the first session's signer.
  EXPECT_FALSE(replaced);
  signer.reset();
  owner.join();
  // Once the signer is dropped, the new session is installed.
  EXPECT_TRUE(c->HasSession());
}

}  // namespace
}  // namespace agent
