// The prepared-state store alone: a state is taken for completion once, put
// back only on request, and the limits never remove the state just stored.
#include "signing/prepared_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testpki/testpki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A minimal prepared state; only Digest varies between calls, so a loaded state can be told apart.
pdfsign::sign::Prepared State(std::string digest) {
  pdfsign::sign::Prepared p;
  p.PDF = "%PDF-1.7 prepared";
  p.ByteRange = {0, 10, 20, 5};
  p.SignatureMaxLength = 8;
  p.Digest = std::move(digest);
  return p;
}

// Limits loose enough that no test using them loses an entry to age, count or size.
constexpr signing::PreparedLimits kRoomy{.ttl = 24h, .maxCount = 100, .maxBytes = uint64_t{1} << 30};

TEST(PreparedStore, OpensAPrivateDirectoryWithItsParents) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  auto store = signing::PreparedStore::Open(dir, kRoomy);
  ASSERT_TRUE(store) << store.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory must be accessible only to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each key maps to a file named after it with a .json suffix in the store directory.
  EXPECT_EQ((*store)->Path("k1"), dir / "k1.json");

  testsupport::WriteFile(tmp.path() / "file", "x");
  // A directory cannot be created below a regular file, so Open must report failure.
  EXPECT_FALSE(signing::PreparedStore::Open(tmp.path() / "file" / "below", kRoomy)) << "no directory under a file";
}

TEST(PreparedStore, AStateIsTakenForCompletionOnce) {
  testsupport::TempDir tmp;
  auto store = signing::PreparedStore::Open(tmp.path(), kRoomy);
  ASSERT_TRUE(store);
  const auto& s = **store;
  EXPECT_FALSE(s.Load("k"));
  ASSERT_TRUE(s.Store("k", State("d1")));
  ASSERT_TRUE(s.Load("k"));
  EXPECT_EQ(s.Load("k")->Digest, "d1");
  // A state that was never consumed has no consumed digest.
  EXPECT_FALSE(s.ConsumedDigest("k"));

  ASSERT_TRUE(s.Consume("k"));
  EXPECT_FALSE(s.Load("k")) << "a consumed state is not read back";
  EXPECT_EQ(s.ConsumedDigest("k"), "d1");
  EXPECT_FALSE(s.Consume("k")) << "nor taken a second time";

  // Restore makes a consumed state loadable again, after which it has no consumed digest.
  s.Restore("k");
  ASSERT_TRUE(s.Load("k")) << "a completion that made no signature gives it back";
  EXPECT_FALSE(s.ConsumedDigest("k"));

  ASSERT_TRUE(s.Consume("k"));
  // Forget drops the state whether consumed or not, so neither Load nor ConsumedDigest finds it.
  s.Forget("k");
  EXPECT_FALSE(s.Load("k"));
  EXPECT_FALSE(s.ConsumedDigest("k"));
}

TEST(PreparedStore, LimitsRemoveTheOldestStatesButNeverTheNewOne) {
  testsupport::TempDir tmp;
  {
    auto store = signing::PreparedStore::Open(tmp.path() / "count", {.ttl = 24h, .maxCount = 2, .maxBytes = 1 << 30});
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; i++) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE((*store)->Store(key, State("d")));
      // Backdates each file so k0 is oldest (10 minutes) and k2 youngest (8 minutes), fixing the
      // order in which the count limit removes them.
      fs::last_write_time((*store)->Path(key), fs::file_time_type::clock::now() - std::chrono::minutes(10 - i));
    }
    // Storing a fourth state with maxCount 2 keeps only the two newest: k2 and the new k3.
    ASSERT_TRUE((*store)->Store("k3", State("d")));
    EXPECT_FALSE((*store)->Load("k0"));
    EXPECT_FALSE((*store)->Load("k1"));
    EXPECT_TRUE((*store)->Load("k2"));
    EXPECT_TRUE((*store)->Load("k3"));
  }
  {
    // Any state exceeds a one-byte budget, so each Store evicts everything but the state just
    // written.
    auto store = signing::PreparedStore::Open(tmp.path() / "bytes", {.ttl = 24h, .maxCount = 100, .maxBytes = 1});
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Store("old", State("d")));
    ASSERT_TRUE((*store)->Store("new", State("d")));
    EXPECT_FALSE((*store)->Load("old"));
    EXPECT_TRUE((*store)->Load("new")) << "the state just stored stays, even alone over the budget";
  }
}

TEST(PreparedStore, OpeningRemovesEntriesPastTheirAge) {
  testsupport::TempDir tmp;
  {
    auto store = signing::PreparedStore::Open(tmp.path(), kRoomy);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Store("old", State("d")));
    ASSERT_TRUE((*store)->Store("fresh", State("d")));
    ASSERT_TRUE((*store)->Consume("fresh"));
    // Backdated two hours, so the reopened store with a one-hour ttl treats it as expired while
    // the consumed state stays young.
    fs::last_write_time((*store)->Path("old"), fs::file_time_type::clock::now() - 2h);
  }
  auto store = signing::PreparedStore::Open(tmp.path(), {.ttl = 1h, .maxCount = 100, .maxBytes = 1 << 30});
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->Load("old"));
  EXPECT_EQ((*store)->ConsumedDigest("fresh"), "d") << "a young consumed state is kept";
}

}  // namespace
