// The document store: hashes and paths, refreshed and rewritten copies,
// results bound to their request, ages and the size budget (all shrunk),
// and writes from many threads at once.
#include <sys/stat.h>

#include <thread>

#include "common/text.h"
#include "relay/handlers.h"
#include "relay_fixture.h"
#include "signing/content_store.h"

namespace relay::testing {
namespace {

using signing::ContentLimits;
using signing::ContentStore;
using signing::NewContentStore;
using signing::ResultOrigin;
using signing::SHA256Hex;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary directory, and the store lives in its "continut" subdirectory.
// A second Open on the same directory therefore reaches the same files, which is how these tests
// trigger the sweep that runs on opening.
class ContentStoreTest : public ::testing::Test {
 protected:
  // Limits default to the store's own defaults. On failure this records a non-fatal failure
  // carrying the error text and returns nullptr rather than ending the test.
  std::shared_ptr<ContentStore> Open(ContentLimits limits = {}) {
    auto s = NewContentStore(dir.path() / "continut", limits);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  // Sets a file's modification time to now minus age.
  static void Age(const fs::path& p, std::chrono::seconds age) {
    // Ages are faked by moving the modification time back from the file-time clock's now, so these
    // tests depend on the store judging age by modification time.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  // Rounds down to whole seconds; it is used to show that a rewrite reset a file's age.
  static std::chrono::seconds SinceModified(const fs::path& p) {
    return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - fs::last_write_time(p));
  }
  testsupport::TempDir dir;
};

TEST_F(ContentStoreTest, OpensItsDirectories) {
  // An empty directory path is refused with its own error before anything is created.
  auto empty = NewContentStore("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "director de conținut lipsă");
  auto store = Open();
  // Both subdirectories, "pdf" for documents and "rez" for results, must exist and be owner-only
  // (0700).
  for (const char* sub : {"pdf", "rez"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "continut" / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  // Pins the digest format that every later name relies on: 64 lowercase hex characters.
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Result files are named by the SHA-256 of the request id, so the id itself never appears in the
  // path.
  EXPECT_EQ(store->resultPath("r-1"), dir.path() / "continut/rez" / (SHA256Hex("r-1") + ".pdf"));
  // The bind file sits beside its result: the full result path with ".bind" appended.
  EXPECT_EQ(store->bindPath("r-1").string(), store->resultPath("r-1").string() + ".bind");
}

TEST_F(ContentStoreTest, PDFsByHash) {
  auto store = Open();
  const std::string pdf = "%PDF-1.4 contract";
  // PutPDF returns the SHA-256 hex of the content, and that hash is the lookup key.
  auto hash = store->PutPDF(pdf);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, SHA256Hex(pdf));
  const fs::path path = store->pdfPath(*hash);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Stored documents are readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store->GetPDF(*hash), pdf);

  // Stored again: the same file, its age starts over.
  Age(path, 48h);
  // Storing identical content succeeds and refreshes the file: after being aged 48h it is back
  // under a minute old, so a document sent again is not swept by its age.
  ASSERT_TRUE(store->PutPDF(pdf));
  EXPECT_LT(SinceModified(path), 60s);

  // Keys that are not a lowercase SHA-256 are not looked up.
  std::string upper = *hash;
  // An uppercase copy of a valid hash; keys are accepted only as lowercase hex.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The bad keys are uppercase, 63 characters, "../" followed by 61 hex characters (still 64 long,
  // so only the character check can reject it), and empty.
  for (const std::string& bad : {upper, hash->substr(1), std::string("../") + hash->substr(3), std::string()}) {
    EXPECT_FALSE(store->GetPDF(bad)) << bad;
  }

  // A copy altered on disk: not served, deleted.
  testsupport::WriteFile(path, "%PDF-1.4 contracX");
  // GetPDF rehashes what it reads. One changed byte makes the digest differ from the name, so
  // nothing is returned and the file is removed.
  EXPECT_FALSE(store->GetPDF(*hash));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ContentStoreTest, ADamagedCopyIsRewrittenNotTrusted) {
  auto store = Open();
  // 5000 bytes is more than 4096, so the first damaged form is a copy cut off at a 4 KiB boundary.
  const std::string pdf(5000, 'p');
  const fs::path path = store->pdfPath(SHA256Hex(pdf));
  // Three damaged copies are placed under the correct name: truncated to 4096 bytes, the same
  // length with the last byte changed, and empty. PutPDF does not take an existing file of that
  // name as proof, and it overwrites each one.
  for (const std::string& damaged : {pdf.substr(0, 4096), std::string(4999, 'p') + "q", std::string()}) {
    testsupport::WriteFile(path, damaged);
    ASSERT_TRUE(store->PutPDF(pdf));
    EXPECT_EQ(testsupport::ReadFile(path), pdf);
  }
  EXPECT_EQ(store->GetPDF(SHA256Hex(pdf)), pdf);
}

TEST_F(ContentStoreTest, ResultsOnlyUnderTheirBind) {
  auto store = Open();
  // The arguments are request id, bind, origin and signed bytes; the bind is written verbatim to
  // the .bind file.
  ASSERT_TRUE(store->PutResult("r-1", "bind-a", {}, "signed A"));
  EXPECT_EQ(testsupport::ReadFile(store->bindPath("r-1")), "bind-a");
  EXPECT_EQ(store->GetResult("r-1", "bind-a"), "signed A");
  // A result is served only when both the id and the bind match.
  EXPECT_FALSE(store->GetResult("r-1", "bind-b"));
  EXPECT_FALSE(store->GetResult("r-2", "bind-a"));
  EXPECT_TRUE(fs::exists(store->resultPath("r-1"))) << "a mismatch deletes nothing";

  // An empty bind never matches, not even an empty bind file.
  ASSERT_TRUE(store->PutResult("r-3", "", {}, "signed"));
  EXPECT_FALSE(store->GetResult("r-3", ""));
  // An empty result is not served.
  ASSERT_TRUE(store->PutResult("r-4", "b", {}, ""));
  EXPECT_FALSE(store->GetResult("r-4", "b"));

  // Age: within the limit it is served, past it not (and the file stays
  // until the store opens again).
  Age(store->resultPath("r-1"), 24h - 30s);
  EXPECT_EQ(store->GetResult("r-1", "bind-a"), "signed A");
  Age(store->resultPath("r-1"), 25h);
  // Expiry on read only hides the result; the file is removed by the sweep run when a store is
  // opened.
  EXPECT_FALSE(store->GetResult("r-1", "bind-a"));
  EXPECT_TRUE(fs::exists(store->resultPath("r-1")));
  // A second store opened on the same directory runs that sweep; the first store's paths still
  // name the same files.
  Open();
  EXPECT_FALSE(fs::exists(store->resultPath("r-1")));
}

TEST_F(ContentStoreTest, ANewResultIsNeverServedUnderTheOldBind) {
  auto store = Open();
  ASSERT_TRUE(store->PutResult("r-1", "bind-a", {}, "signed A"));
  // The new bind cannot be written: the new result must not inherit the old.
  fs::create_directories(store->bindPath("r-1").string() + ".tmp/blocked");
  EXPECT_FALSE(store->PutResult("r-1", "bind-b", {}, "signed B"));
  // After the failed write the old bind serves nothing either, so the old result cannot be handed
  // out under a bind that no longer belongs to it.
  EXPECT_FALSE(store->GetResult("r-1", "bind-a"));
  EXPECT_FALSE(store->GetResult("r-1", "bind-b"));
  // Once the obstacle is gone the same write succeeds, and the old bind stays refused.
  fs::remove_all(store->bindPath("r-1").string() + ".tmp");
  ASSERT_TRUE(store->PutResult("r-1", "bind-b", {}, "signed B"));
  EXPECT_EQ(store->GetResult("r-1", "bind-b"), "signed B");
  EXPECT_FALSE(store->GetResult("r-1", "bind-a"));
}

TEST_F(ContentStoreTest, OpeningDeletesWhatIsTooOld) {
  // Documents expire after 100s and results after 50s; each pair below sits 10s on either side of
  // its limit.
  const ContentLimits limits{.contentTTL = 100s, .resultTTL = 50s};
  auto store = Open(limits);
  auto young = store->PutPDF("young");
  auto old = store->PutPDF("old");
  ASSERT_TRUE(young && old);
  ASSERT_TRUE(store->PutResult("fresh", "b", {}, "x"));
  ASSERT_TRUE(store->PutResult("stale", "b", {}, "y"));
  // 90s is under 100s and is kept; 110s is over it and is removed. Likewise 40s and 60s against
  // 50s for results.
  Age(store->pdfPath(*young), 90s);
  Age(store->pdfPath(*old), 110s);
  Age(store->resultPath("fresh"), 40s);
  Age(store->resultPath("stale"), 60s);
  // The bind is aged with its result; both are expected to be gone after the sweep.
  Age(store->bindPath("stale"), 60s);
  Open(limits);
  EXPECT_TRUE(fs::exists(store->pdfPath(*young)));
  EXPECT_FALSE(fs::exists(store->pdfPath(*old)));
  EXPECT_EQ(store->GetResult("fresh", "b"), "x");
  EXPECT_FALSE(fs::exists(store->resultPath("stale")));
  EXPECT_FALSE(fs::exists(store->bindPath("stale")));
}

TEST_F(ContentStoreTest, OpeningKeepsWithinTheBudgetOldestFirst) {
  auto store = Open();
  // Five PDFs of 1000 bytes and a result of 1000 bytes with its bind, aged
  // so the order is known: oldest the result, then pdf 0, 1, ...
  std::vector<std::string> hashes;
  for (int i = 0; i < 5; ++i) {
    auto h = store->PutPDF(std::string(1000, static_cast<char>('a' + i)));
    ASSERT_TRUE(h);
    hashes.push_back(*h);
    // Document ages are 500, 490, 480, 470 and 460 seconds, so document 0 is the oldest of them.
    Age(store->pdfPath(*h), std::chrono::seconds(500 - 10 * i));
  }
  ASSERT_TRUE(store->PutResult("r", "0123456789", {}, std::string(1000, 'r')));
  // The result is the oldest item at 900s. Its bind is only 10s old but is removed with it, so
  // eviction order follows the result file's age.
  Age(store->resultPath("r"), 900s);
  Age(store->bindPath("r"), 10s);
  // Some 6050 bytes against 3500: the result (and its bind and origin), pdf 0
  // and pdf 1 go.
  Open({.budgetBytes = 3500});
  EXPECT_FALSE(fs::exists(store->resultPath("r")));
  EXPECT_FALSE(fs::exists(store->bindPath("r"))) << "a deleted result takes its bind along";
  EXPECT_FALSE(fs::exists(store->originPath("r")));
  EXPECT_FALSE(fs::exists(store->pdfPath(hashes[0])));
  EXPECT_FALSE(fs::exists(store->pdfPath(hashes[1])));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(fs::exists(store->pdfPath(hashes[i]))) << i;
  // Within the budget nothing more goes.
  Open({.budgetBytes = 3000});
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(fs::exists(store->pdfPath(hashes[i]))) << i;
}

TEST_F(ContentStoreTest, EveryWriteKeepsWithinTheBudget) {
  // Room for three documents of 1000 bytes.
  auto store = Open({.budgetBytes = 3500});
  std::vector<std::string> hashes;
  for (int i = 0; i < 6; ++i) {
    auto h = store->PutPDF(std::string(1000, static_cast<char>('a' + i)));
    ASSERT_TRUE(h);
    hashes.push_back(*h);
    // Distinct ages, the newest last, whatever the file system's clock.
    for (int k = 0; k <= i; ++k) {
      if (fs::exists(store->pdfPath(hashes[k]))) Age(store->pdfPath(hashes[k]), std::chrono::seconds(100 * (i - k + 1)));
    }
  }
  // Six writes into room for three: each write past the third evicts the oldest, leaving documents
  // 3, 4 and 5.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(store->pdfPath(hashes[i])), i >= 3) << i;
  // A result is a write too: the oldest document makes room for it.
  ASSERT_TRUE(store->PutResult("r", "b", {.CertSHA256 = "c", .ContentSHA256 = hashes[5]}, std::string(900, 'r')));
  EXPECT_FALSE(fs::exists(store->pdfPath(hashes[3])));
  EXPECT_TRUE(fs::exists(store->pdfPath(hashes[4])));
  EXPECT_EQ(store->GetResult("r", "b"), std::string(900, 'r'));
}

TEST_F(ContentStoreTest, AResultKeepsItsOrigin) {
  auto store = Open();
  // The origin records which certificate and which stored document a result came from.
  const ResultOrigin origin{.CertSHA256 = std::string(64, 'c'), .ContentSHA256 = SHA256Hex("doc")};
  ASSERT_TRUE(store->PutResult("r-1", "bind-a", origin, "signed A"));
  // FindResult looks up by id alone and returns bind, origin and signed bytes together; GetResult,
  // by contrast, needs the bind.
  auto found = store->FindResult("r-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Bind, "bind-a");
  EXPECT_EQ(found->Origin, origin);
  EXPECT_EQ(found->SignedPDF, "signed A");
  EXPECT_FALSE(store->FindResult("r-2"));
  // A result whose origin is unreadable is not offered.
  testsupport::WriteFile(store->originPath("r-1"), "[]");
  EXPECT_FALSE(store->FindResult("r-1"));
}

TEST_F(ContentStoreTest, WritesFromManyThreads) {
  auto store = Open();
  // 2 << 20 is 2 MiB, large enough that concurrent writes of the same document overlap in time.
  const std::string pdf(2 << 20, 'z');
  const std::string hash = SHA256Hex(pdf);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads run four rounds each: 32 writes of one document and 32 writes of one result id
  // under eight different binds.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        if (!store->PutPDF(pdf)) ++failures;
        if (store->GetPDF(hash) != pdf) ++failures;
        std::string bind = "bind-" + std::to_string(i);
        // Every thread overwrites the same result id. A read may miss because another thread's
        // bind is now in place, but it must never return another thread's result.
        if (!store->PutResult("shared", bind, {}, "result " + bind)) ++failures;
        // Whatever is served is the result that goes with the bind asked for.
        if (auto r = store->GetResult("shared", bind); r && *r != "result " + bind) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // After all threads finish, the stored document is complete and byte-identical.
  EXPECT_EQ(testsupport::ReadFile(store->pdfPath(hash)), pdf);
}

// The expected bind is the SHA-256 of a string built from the document's SHA-256, the page, the
// corners to three decimals, the scale to four, and the reason.
TEST(BindTest, DocumentAndPlacementAsReceived) {
  const std::string pdf = "%PDF-1.7 x";
  SignPayload inline_{.PDFB64 = common::Base64Encode(pdf), .DocName = "a.pdf", .Page = 2, .LLX = 10, .LLY = 20,
                      .Scale = 0.5, .Reason = "Aprob"};
  const std::string bind = bindCerere(inline_);
  // For example, LLX 10 is written as "10.000" and Scale 0.5 as "0.5000".
  EXPECT_EQ(bind, SHA256Hex(SHA256Hex(pdf) + "|p=2|llx=10.000|lly=20.000|scale=0.5000|reason=Aprob"));

  // Sending the hash instead of inline base64 gives the same bind, because the document's hash
  // goes into the string, not its encoding.
  SignPayload byHash = inline_;
  byHash.PDFB64.clear();
  byHash.ContentSHA256 = SHA256Hex(pdf);
  SignPayload sameish = inline_;
  sameish.DocName = "b.pdf";
  sameish.ExpectedCertSHA256 = "ab";
  // 10.0004 still prints as 10.000 at three decimals. Document name and expected certificate are
  // not part of the bind.
  sameish.LLX = 10.0004;
  for (const auto& same : {byHash, sameish}) EXPECT_EQ(bindCerere(same), bind);

  auto with = [&](auto change) {
    SignPayload p = inline_;
    change(p);
    return bindCerere(p);
  };
  EXPECT_NE(with([](SignPayload& p) { p.Reason = "Altul"; }), bind);
  // Page 0 is kept as 0 here, not treated as page 1.
  EXPECT_NE(with([](SignPayload& p) { p.Page = 0; }), bind);
  // 0.50006 prints as 0.5001 at four decimals, and 20.001 differs from 20.000 at three, so both
  // change the bind.
  EXPECT_NE(with([](SignPayload& p) { p.Scale = 0.50006; }), bind);
  EXPECT_NE(with([](SignPayload& p) { p.LLY = 20.001; }), bind);
  // Base64 that cannot be decoded yields an empty bind.
  EXPECT_EQ(with([](SignPayload& p) { p.PDFB64 = "%%%"; }), "") << "no document, no bind";
}

TEST(PDFSourceTest, InlineStoredOrNeither) {
  testsupport::TempDir dir;
  Config cfg;
  // This request names a stored document by hash only.
  SignPayload p{.ContentSHA256 = SHA256Hex("x")};
  struct Case {
    SignPayload p;
    std::string error;
  } cases[] = {
      {{.PDFB64 = "not base64"}, "PDF invalid"},
      {{.ContentSHA256 = SHA256Hex("x")}, "agentul nu are magazie de documente"},
      {{}, "cererea nu are nici document, nici amprentă"},
  };
  // Without a content store in cfg, each case fails with its own text: bad base64, a hash with no
  // store to look in, and neither field set.
  for (const auto& c : cases) {
    auto r = pdfDinCerere(cfg, c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto store = NewContentStore(dir.path());
  ASSERT_TRUE(store);
  cfg.Content = *store;
  // With a store but no such document, the error asks the sender to send the document again.
  auto missing = pdfDinCerere(cfg, p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "documentul nu mai este în agent; trimite-l din nou");
  ASSERT_TRUE(cfg.Content->PutPDF("x"));
  EXPECT_EQ(pdfDinCerere(cfg, p), "x");
  // When both an inline copy and a hash are given, the inline copy is used even though the hash
  // names a different stored document.
  p.PDFB64 = common::Base64Encode("inline wins");
  EXPECT_EQ(pdfDinCerere(cfg, p), "inline wins");
}

}  // namespace
}  // namespace relay::testing
