// The two-phase signer's own rules, over a software key: construction, the
// cache key, the age limit, the expected certificate, and that one
// preparation is completed at most once, also after an interrupted
// completion. The token itself is exercised in tests/agent.
#include <atomic>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/text.h"
#include "pdfs/pdfs.h"
#include "relay/real_signer.h"
#include "testpki/testpki.h"

namespace relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shared small test PKI: leaf, intermediate and root.
const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

// Built once and reused, so every preparation starts from identical bytes.
const std::string& PDF() {
  static const std::string pdf = testpdfs::Make();
  return pdf;
}

// A software key that can be told to fail, counting its signatures.
class CountingSigner : public common::Signer {
 public:
  // Wraps another signer, passing Public through unchanged.
  explicit CountingSigner(std::shared_ptr<common::Signer> inner) : inner_(std::move(inner)) {}
  common::PublicKey Public() const override { return inner_->Public(); }
  // Every call is counted, including failing ones. exchange clears failNext, so a requested
  // failure happens exactly once.
  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override {
    calls++;
    if (failNext.exchange(false)) return common::Fail("tokenul a fost scos");
    return inner_->Sign(digest, h);
  }
  // Atomic because signer calls and test reads may run on different threads.
  std::atomic<int> calls{0};
  std::atomic<bool> failNext{false};

 private:
  std::shared_ptr<common::Signer> inner_;
};

// One fixed instant, so that two preparations of one placement are
// byte-identical unless something else differs.
common::ZonedTime FixedTime() {
  common::ZonedTime t;
  t.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));  // 2026-01-01
  // A +2h offset is included so the prepared signing time carries a non-zero zone.
  t.Offset = 2h;
  return t;
}

// The baseline placement: page 1, corner (100, 100), scale 1, with a reason.
SignPayload Placement() {
  SignPayload p;
  p.Page = 1;
  p.LLX = 100;
  p.LLY = 100;
  p.Scale = 1;
  p.Reason = "Aprobat";
  return p;
}

class RealSignerTest : public ::testing::Test {
 protected:
  // Each test wraps the leaf's software key in a fresh counting signer, so the count covers only
  // that test's signatures.
  RealSignerTest() : token_(std::make_shared<CountingSigner>(PKI().leaf.Signer())) {}

  // Builds a signer over the fixture's token with the full chain and the cache directory; the age
  // limit and clock can be overridden. Returns nullptr on failure.
  std::shared_ptr<RealSigner> New(std::chrono::seconds ttl = kPreparedCacheTTL,
                                  std::function<common::ZonedTime()> clock = FixedTime) {
    RealSignerOptions opts{.cacheTTL = ttl, .clock = std::move(clock)};
    auto s = NewRealSigner(token_, PKI().leaf.cert, {PKI().leaf.cert, PKI().intermediate.cert, PKI().root.cert},
                           nullptr, dir(), std::move(opts));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  // The cache directory is two levels below the temporary home, so construction has to create both
  // levels.
  fs::path dir() const { return home_.path() / "TindralZarozad" / "prepared"; }

  // The names in the cache directory, sorted.
  std::vector<std::string> Files() const {
    // Every entry is listed, including ".consumat" and ".tmp" names, so tests see any leftovers.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir home_;
  std::shared_ptr<CountingSigner> token_;
};

TEST_F(RealSignerTest, ConstructionErrors) {
  const std::string file = (home_.path() / "file").string();
  testsupport::WriteFile(file, "x");
  struct Case {
    const char* name;
    std::shared_ptr<common::Signer> signer;
    common::Certificate cert;
    fs::path dir;
    std::string text;  // prefix
  } cases[] = {
      {"no signer", nullptr, PKI().leaf.cert, dir(), "semnatarul real cere un certificat selectat pe token"},
      {"no certificate", token_, {}, dir(), "semnatarul real cere un certificat selectat pe token"},
      {"no directory", token_, PKI().leaf.cert, {}, "director de cache lipsă"},
      {"directory under a file", token_, PKI().leaf.cert, fs::path(file) / "prepared",
       "nu s-a putut crea cache-ul de pregătire: mkdir " + file + "/prepared: "},
  };
  // A missing signer and a missing certificate share one message. An empty directory has its own,
  // and a directory under a regular file makes mkdir fail with the path included.
  for (const auto& c : cases) {
    auto s = NewRealSigner(c.signer, c.cert, {}, nullptr, c.dir);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().text().starts_with(c.text)) << c.name << ": " << s.error().text();
  }

  ASSERT_TRUE(New());
  // Both the cache directory and its parent are created owner-only.
  for (const fs::path& d : {dir(), dir().parent_path()}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(RealSignerTest, ConstructionRemovesEntriesPastTheAge) {
  fs::create_directories(dir());
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  } entries[] = {
      {"old.json", 2h, false},         {"old.json.consumat", 3h, false}, {"old.json.tmp", 5h, false},
      {"recent.json", 30min, true},    {"recent.json.consumat", 59min, true},
  };
  // The names cover live (.json), taken (.consumat) and temporary (.tmp) entries. With a 1h limit
  // the 2h, 3h and 5h entries go and the 30min and 59min ones stay, whatever the suffix.
  for (const auto& e : entries) {
    testsupport::WriteFile(dir() / e.name, "{}");
    fs::last_write_time(dir() / e.name, now - e.age);
  }
  ASSERT_TRUE(New(1h));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir() / e.name), e.kept) << e.name;

  // The default age is seven days.
  EXPECT_EQ(RealSignerOptions{}.cacheTTL, std::chrono::seconds(7 * 24h));
  // With the default of 7 days, recent.json at 7 days plus a minute is removed and the .consumat
  // at 6 days stays.
  fs::last_write_time(dir() / "recent.json", now - 7 * 24h - 1min);
  fs::last_write_time(dir() / "recent.json.consumat", now - 6 * 24h);
  ASSERT_TRUE(New());
  EXPECT_EQ(Files(), std::vector<std::string>{"recent.json.consumat"});
}

TEST_F(RealSignerTest, CacheKeyFollowsThePlacementAsReceived) {
  auto s = New();
  const std::string base = s->cacheKey(PDF(), Placement());
  // The key is 64 hex characters, the size of a SHA-256 hex digest.
  EXPECT_EQ(base.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(SignPayload&, std::string&)> edit;
    bool same;
  } cases[] = {
      {"corner equal to three decimals", [](SignPayload& p, std::string&) { p.LLX = 100.0004; p.LLY = 99.9996; }, true},
      {"document name", [](SignPayload& p, std::string&) { p.DocName = "contract.pdf"; }, true},
      {"expected certificate", [](SignPayload& p, std::string&) { p.ExpectedCertSHA256 = "ab"; }, true},
      {"content hash and base64 copy", [](SignPayload& p, std::string&) { p.ContentSHA256 = "cd"; p.PDFB64 = "x"; }, true},
      {"corner in the third decimal", [](SignPayload& p, std::string&) { p.LLX = 100.001; }, false},
      {"scale in the fourth decimal", [](SignPayload& p, std::string&) { p.Scale = 1.0001; }, false},
      {"reason", [](SignPayload& p, std::string&) { p.Reason = "Văzut"; }, false},
      {"page 0 is not page 1 for the key", [](SignPayload& p, std::string&) { p.Page = 0; }, false},
      {"scale 0 is not scale 1 for the key", [](SignPayload& p, std::string&) { p.Scale = 0; }, false},
      {"another document", [](SignPayload&, std::string& pdf) { pdf += "\n"; }, false},
  };
  // The corner is rounded to three decimals (100.0004 and 99.9996 both become 100.000) and the
  // scale to four. Name, expected certificate and how the document was supplied do not count. Page
  // 0 and scale 0 are keyed as received, and any change to the document bytes changes the key.
  for (const auto& c : cases) {
    SignPayload p = Placement();
    std::string pdf = PDF();
    c.edit(p, pdf);
    EXPECT_EQ(s->cacheKey(pdf, p) == base, c.same) << c.name;
  }
  // The state file is the key plus ".json" in the cache directory.
  EXPECT_EQ(s->cachePath(base), dir() / (base + ".json"));
}

TEST_F(RealSignerTest, PreparesOncePerKey) {
  auto s = New();
  auto first = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(first) << first.error().text();
  // The digest is 32 bytes, and exactly one state file named by the key is written.
  EXPECT_EQ(first->size(), 32u);
  const std::string key = s->cacheKey(PDF(), Placement());
  EXPECT_EQ(Files(), std::vector<std::string>{key + ".json"});

  // The same key gives the stored digest, even from a signer on another
  // clock: nothing is prepared again.
  auto later = New(kPreparedCacheTTL, [] {
    auto t = FixedTime();
    t.Time += 1h;
    return t;
  });
  SignPayload same = Placement();
  // 100.0004 rounds to the same key as 100.
  same.LLX = 100.0004;
  EXPECT_EQ(later->HashToSign(PDF(), same).value(), *first);
  EXPECT_EQ(Files().size(), 1u);

  // Page 0 and scale 0 sign on page 1 at scale 1: at one instant the
  // preparation is the same document, kept under a key of its own.
  SignPayload zero = Placement();
  zero.Page = 0;
  zero.Scale = 0;
  // At one instant this gives the same prepared document and digest, yet a second state file
  // appears, because the key keeps page 0 and scale 0 as received.
  EXPECT_EQ(s->HashToSign(PDF(), zero).value(), *first);
  EXPECT_EQ(Files().size(), 2u);

  SignPayload other = Placement();
  other.Reason = "Altul";
  EXPECT_NE(s->HashToSign(PDF(), other).value(), *first);
  EXPECT_EQ(Files().size(), 3u);
  // Preparation alone never calls the token.
  EXPECT_EQ(token_->calls, 0);
}

TEST_F(RealSignerTest, CompletesOnceAndRemovesTheState) {
  auto s = New();
  auto digest = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(digest);
  // Completion uses the approved digest. The original bytes are a prefix of the signed output, the
  // token is called once, and the state file is removed.
  auto signedPdf = s->Sign(PDF(), Placement(), *digest);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_TRUE(signedPdf->starts_with(PDF()));
  EXPECT_EQ(token_->calls, 1);
  EXPECT_TRUE(Files().empty());

  // A second completion finds no state and fails before reaching the token.
  auto again = s->Sign(PDF(), Placement(), *digest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "pregătirea documentului nu mai există pe agent (posibil repornit); documentul trebuie re-pregătit și "
            "re-aprobat");
  EXPECT_EQ(token_->calls, 1);
}

TEST_F(RealSignerTest, ExpectedCertificate) {
  auto s = New();
  // The fingerprint of the token's certificate, in lowercase hex.
  const std::string fp = s->CertFingerprint();
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refusal =
      "certificatul de pe token nu e cel al firmei pentru care e cererea (semnarea s-a oprit): tokenul potrivit nu "
      "e conectat sau e al altei firme";

  SignPayload p = Placement();
  // The expected fingerprint is compared without regard to case, so the uppercase form is
  // accepted.
  p.ExpectedCertSHA256 = upper;
  auto digest = s->HashToSign(PDF(), p);
  ASSERT_TRUE(digest);

  // All zeros, one character short, and one extra: each is refused in both phases with the same
  // text.
  for (const std::string& other : {std::string(64, '0'), fp.substr(1), fp + "0"}) {
    SignPayload q = Placement();
    q.ExpectedCertSHA256 = other;
    auto h = s->HashToSign(PDF(), q);
    ASSERT_FALSE(h) << other;
    EXPECT_EQ(h.error().text(), refusal);
    // The digest here is a valid one for this document, so the refusal comes from the certificate
    // check alone.
    auto signedPdf = s->Sign(PDF(), q, *digest);
    ASSERT_FALSE(signedPdf) << other;
    EXPECT_EQ(signedPdf.error().text(), refusal);
  }
  EXPECT_EQ(token_->calls, 0);
  // The one state from the accepted preparation remains.
  EXPECT_EQ(Files().size(), 1u);  // the refused phases left nothing, took nothing
  // The original request still completes after the refused attempts.
  EXPECT_TRUE(s->Sign(PDF(), p, *digest));
}

TEST_F(RealSignerTest, FailedCompletionLeavesTheStateForARetry) {
  auto s = New();
  auto digest = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(digest);
  const std::string name = s->cacheKey(PDF(), Placement()) + ".json";

  // The next token call fails once, like a token pulled out mid-signing.
  token_->failNext = true;
  auto failed = s->Sign(PDF(), Placement(), *digest);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("crearea semnăturii a eșuat: ")) << failed.error().text();
  // A failed token call puts the state back under its name, and preparing again returns the same
  // digest, so the earlier approval stays valid for a retry.
  EXPECT_EQ(Files(), std::vector<std::string>{name});
  EXPECT_EQ(s->HashToSign(PDF(), Placement()).value(), *digest);

  EXPECT_TRUE(s->Sign(PDF(), Placement(), *digest));
  // Two calls: the failed one and the retry.
  EXPECT_EQ(token_->calls, 2);
  EXPECT_TRUE(Files().empty());
}

TEST_F(RealSignerTest, StateThatCannotBeTakenIsNotSigned) {
  auto s = New();
  auto digest = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(digest);
  // A directory in the way of the rename.
  const fs::path consumed = s->cachePath(s->cacheKey(PDF(), Placement())).string() + ".consumat";
  fs::create_directories(consumed / "x");
  auto r = s->Sign(PDF(), Placement(), *digest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "pregătirea nu s-a putut consuma (semnarea s-a oprit ca să nu se producă două semnături): "))
      << r.error().text();
  // Sign stops before the token is called, so the document is not signed.
  EXPECT_EQ(token_->calls, 0);
}

TEST_F(RealSignerTest, InterruptedCompletionIsNeverCompletedAgain) {
  auto s = New();
  auto first = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(first);
  // The agent stopped after taking the state and before finishing: the
  // state may have been signed.
  const fs::path state = s->cachePath(s->cacheKey(PDF(), Placement()));
  const fs::path consumed = state.string() + ".consumat";
  fs::rename(state, consumed);

  // After a restart on the same clock (the same second), neither phase
  // brings that preparation back.
  auto restarted = New();
  auto gone = restarted->Sign(PDF(), Placement(), *first);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("pregătirea documentului nu mai există pe agent")) << gone.error().text();
  auto second = restarted->HashToSign(PDF(), Placement());
  ASSERT_TRUE(second) << second.error().text();
  // A fresh preparation at the same instant still gets a digest different from the first.
  EXPECT_NE(*second, *first);
  // The consumed file is kept, neither deleted nor reused.
  EXPECT_TRUE(fs::exists(consumed));
  EXPECT_EQ(restarted->HashToSign(PDF(), Placement()).value(), *second);
  EXPECT_TRUE(restarted->Sign(PDF(), Placement(), *second));
  EXPECT_EQ(token_->calls, 1);
  EXPECT_TRUE(Files().empty());
}

TEST_F(RealSignerTest, EveryPreparationKeepsTheCacheWithinItsBudget) {
  // At most 3 waiting states, with the clock fixed.
  RealSignerOptions opts{.maxPrepared = 3, .clock = FixedTime};
  auto s = NewRealSigner(token_, PKI().leaf.cert, {PKI().leaf.cert}, nullptr, dir(), opts);
  ASSERT_TRUE(s);
  // A consumed state is not a waiting one: it is neither counted nor removed.
  fs::create_directories(dir());
  testsupport::WriteFile(dir() / "interrupted.json.consumat", "{}");
  std::vector<std::string> keys;
  for (int i = 0; i < 5; i++) {
    SignPayload p = Placement();
    p.Reason = "Motiv " + std::to_string(i);
    ASSERT_TRUE((*s)->HashToSign(PDF(), p));
    keys.push_back((*s)->cacheKey(PDF(), p));
    // Distinct ages, the newest last.
    for (int k = 0; k <= i; k++) {
      const fs::path path = (*s)->cachePath(keys[k]);
      if (fs::exists(path)) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(i - k + 1));
    }
  }
  // Five preparations against a limit of 3: the two oldest are evicted and states 2, 3 and 4
  // remain. The consumed file is untouched.
  for (int i = 0; i < 5; i++) EXPECT_EQ(fs::exists((*s)->cachePath(keys[i])), i >= 2) << i;
  EXPECT_TRUE(fs::exists(dir() / "interrupted.json.consumat"));

  // By bytes: room for a bit more than one state; the new one always stays.
  const uint64_t one = fs::file_size((*s)->cachePath(keys[4]));
  opts.maxPrepared = 100;
  opts.maxPreparedBytes = one + one / 2;
  auto small = NewRealSigner(token_, PKI().leaf.cert, {PKI().leaf.cert}, nullptr, dir(), opts);
  ASSERT_TRUE(small);
  SignPayload p = Placement();
  p.Reason = "Ultimul";
  ASSERT_TRUE((*small)->HashToSign(PDF(), p));
  // Every older waiting state is evicted, leaving the new one and the consumed file.
  EXPECT_EQ(Files(), (std::vector<std::string>{(*small)->cacheKey(PDF(), p) + ".json", "interrupted.json.consumat"}));
}

TEST_F(RealSignerTest, CompletesOnlyTheApprovedPreparation) {
  // Each preparation gets a signing time of its own, so a re-preparation of
  // the same placement has another digest.
  std::atomic<int> tick{0};
  // Each clock call advances one second, so every preparation gets its own signing time.
  auto s = New(kPreparedCacheTTL, [&] {
    auto t = FixedTime();
    t.Time += std::chrono::seconds(tick++);
    return t;
  });
  auto approved = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(approved);
  // Another request completes that preparation, and a new one of the same
  // document and placement takes its place under the same key, between the
  // approval's check and its use.
  ASSERT_TRUE(s->Sign(PDF(), Placement(), *approved));
  auto replaced = s->HashToSign(PDF(), Placement());
  ASSERT_TRUE(replaced);
  ASSERT_NE(*replaced, *approved);
  const int signedBefore = token_->calls;

  struct Case {
    const char* name;
    std::string digest;
  } stale[] = {{"the completed preparation's digest", *approved}, {"no digest", ""}, {"another digest", std::string(32, 'x')}};
  // The completed preparation's digest, an empty digest and an unrelated one are all refused as
  // gone. Completion requires the digest to match the stored state's digest, not just the key.
  for (const auto& c : stale) {
    auto r = s->Sign(PDF(), Placement(), c.digest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), kPreparedStateGone) << c.name;
  }
  EXPECT_EQ(token_->calls, signedBefore) << "the token signed a digest no phone approved";
  // The new preparation was not taken: its own approval completes it.
  const std::string key = s->cacheKey(PDF(), Placement());
  // The refused attempts did not take the replacement's state.
  EXPECT_EQ(Files(), std::vector<std::string>{key + ".json"});
  // The replacement completes with its own digest.
  auto signedPdf = s->Sign(PDF(), Placement(), *replaced);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
}

TEST(CertFingerprint, SubjectAndIssuerOnly) {
  // The fingerprint is 64 lowercase hex characters.
  const std::string fp = CertFingerprint(PKI().leaf.cert);
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, common::ToLowerAscii(fp));

  // A renewed certificate with the same common name from the same intermediate, but a different
  // key size, key usage and validity, has the same fingerprint.
  testsupport::IssueOptions renewed;
  renewed.commonName = PKI().leaf.cert.CommonName();
  renewed.bits = 1024;
  renewed.keyUsage = "critical,digitalSignature,nonRepudiation";
  renewed.notAfterOffset = 2L * 365 * 24 * 3600;
  EXPECT_EQ(CertFingerprint(testsupport::Issue(renewed, &PKI().intermediate).cert), fp);

  testsupport::IssueOptions other = renewed;
  other.commonName = "Maria Ionescu";
  // A different common name changes the fingerprint, and so does the same subject issued by the
  // root instead of the intermediate.
  EXPECT_NE(CertFingerprint(testsupport::Issue(other, &PKI().intermediate).cert), fp);
  EXPECT_NE(CertFingerprint(testsupport::Issue(renewed, &PKI().root).cert), fp);
}

}  // namespace
}  // namespace relay
