/*
 * Tests reading the per-user certificate store through UserCertificates. Each test points
 * XDG_CONFIG_HOME at a fresh temporary home, and the store is the TindralZarozad/certs directory
 * under it. DER and PEM certificates are returned, and other files, private keys and
 * subdirectories are skipped. File names are prefixed so the expected order follows them. A
 * missing or empty store gives an empty list, while a store path that cannot be opened as a
 * directory is an error.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "platformcert/user_certificates.h"
#include "testpki/testpki.h"

namespace platformcert {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a temporary directory for one test.
class UserStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps any earlier value so TearDown can put it back; otherwise later tests would read
    // certificates from this test's deleted directory.
    if (const char* old = getenv("XDG_CONFIG_HOME")) saved_ = old;
    setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  // Creates the directory only when called, so a test that never calls it sees a store that does
  // not exist.
  fs::path Certs() {
    fs::path d = home_.path() / "TindralZarozad" / "certs";
    fs::create_directories(d);
    return d;
  }
  testsupport::TempDir home_;
  std::optional<std::string> saved_;
};

TEST_F(UserStore, ReadsPEMAndDERFilesAndSkipsTheRest) {
  auto pki = testsupport::TestPKI::Create();
  fs::path d = Certs();
  testsupport::WriteFile(d / "a-leaf.cer", pki.leaf.cert.der());
  testsupport::WriteFile(d / "b-bundle.pem", pki.intermediate.certPEM + pki.root.certPEM);
  testsupport::WriteFile(d / "c-notes.txt", "not a certificate");
  // A PEM private key must be skipped, not counted and not treated as an error.
  testsupport::WriteFile(d / "d-key.pem", pki.leaf.keyPEM);
  fs::create_directory(d / "e-subdir");

  auto got = UserCertificates();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // One certificate comes from the DER file and two from the PEM bundle; the text file, the key
  // and the subdirectory add none.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], pki.leaf.cert);
  EXPECT_EQ((*got)[1], pki.intermediate.cert);
  EXPECT_EQ((*got)[2], pki.root.cert);
}

TEST_F(UserStore, MissingOrEmptyStoreIsAnEmptyList) {
  auto missing = UserCertificates();
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // The second call sees a store that exists but holds no files.
  Certs();
  auto empty = UserCertificates();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(UserStore, StoreThatCannotBeOpenedIsReported) {
  // A file where the directory should be: opening it fails even for root.
  fs::create_directories(home_.path() / "TindralZarozad");
  // A regular file in place of the directory makes opening the store fail.
  testsupport::WriteFile(home_.path() / "TindralZarozad" / "certs", "not a directory");
  auto got = UserCertificates();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text().rfind("magazinul Windows MY nu s-a deschis: ", 0), 0u) << got.error().text();
}

}  // namespace
}  // namespace platformcert
