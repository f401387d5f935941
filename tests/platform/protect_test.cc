// Data protection: round trips, the per-user key's place and modes, and
// blobs that must not open.
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testpki/testpki.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Points the configuration and data directories into a temporary home.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  fs::path KeyPath() const { return home.path() / "data" / kAppDirName / "data-protection.key"; }
  testsupport::TempDir home;
};

unsigned Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(ProtectTest, RoundTripsAndKeepsTheKeyOutsideTheConfigDirectory) {
  for (std::string data : {std::string(), std::string("1234"), std::string(32, '\x00'), std::string(5000, 'x')}) {
    auto blob = Protect(data, "TindralZarozad agent key");
    ASSERT_TRUE(blob) << blob.error().text();
    if (!data.empty()) {
      EXPECT_EQ(blob->find(data), std::string::npos) << "the data must not appear in clear";
    }
    auto back = Unprotect(*blob, "TindralZarozad agent key");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->view(), data);
  }
  // Two protections of the same data differ (fresh nonce each time).
  EXPECT_NE(*Protect("pin", "d"), *Protect("pin", "d"));

  EXPECT_EQ(fs::file_size(KeyPath()), 32u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(KeyPath().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(home.path() / "config" / kAppDirName / "data-protection.key"));
}

TEST_F(ProtectTest, BlobsThatDoNotAuthenticateAreErrors) {
  auto blob = Protect("secret seed", "TindralZarozad agent key");
  ASSERT_TRUE(blob);
  std::string flipped_data = *blob;
  flipped_data[20] ^= 1;
  std::string flipped_tag = *blob;
  flipped_tag.back() ^= 1;
  std::string other_version = *blob;
  other_version[0] = 2;
  struct Case {
    std::string name, blob, description;
  } cases[] = {
      {"another description", *blob, "something else"},
      {"a flipped ciphertext bit", flipped_data, "TindralZarozad agent key"},
      {"a flipped tag bit", flipped_tag, "TindralZarozad agent key"},
      {"truncated", blob->substr(0, 20), "TindralZarozad agent key"},
      {"empty", "", "TindralZarozad agent key"},
      {"unknown version", other_version, "TindralZarozad agent key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unprotect(c.blob, c.description);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("unprotect: ", 0), 0u) << r.error().text();
  }
}

TEST_F(ProtectTest, AnotherUsersKeyDoesNotOpenTheBlob) {
  auto blob = Protect("1234", "d");
  ASSERT_TRUE(blob);
  // Another key file stands for another user (or a copied profile).
  fs::remove(KeyPath());
  ASSERT_TRUE(Protect("x", "d"));
  EXPECT_FALSE(Unprotect(*blob, "d"));
  // Without any key file nothing opens and no key is made by the attempt.
  fs::remove(KeyPath());
  EXPECT_FALSE(Unprotect(*blob, "d"));
  EXPECT_FALSE(fs::exists(KeyPath()));
  // A damaged key file is an error, not a silent new key.
  testsupport::WriteFile(KeyPath(), "short");
  auto r = Protect("1234", "d");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not 32"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace platform
