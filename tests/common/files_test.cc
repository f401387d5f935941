/*
 * Checks that atomic writes replace a file with owner-only mode and leave no temp file, that the
 * app directory sits under XDG_CONFIG_HOME with mode 0700, and that log lines carry a date-time
 * prefix.
 */
#include "common/files.h"

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/platform.h"

namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/chipkey-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission bits. A failed stat leaves the zeroed struct, giving 0, which fails
  // the mode checks.
  return st.st_mode & 0777;
}

TEST(FilesTest, AtomicWriteReplacesWithPrivateModeAndLeavesNoTemp) {
  TempDir dir;
  fs::path p = dir.path() / "pin.dpapi";
  ASSERT_TRUE(common::WriteFileAtomic(p, "first"));
  ASSERT_TRUE(common::WriteFileAtomic(p, "second"));
  EXPECT_EQ(*common::ReadFile(p), "second");
  EXPECT_EQ(ModeOf(p), 0600u);
  // Two writes must leave no file under the ".tmp" name beside the target.
  EXPECT_FALSE(fs::exists(dir.path() / "pin.dpapi.tmp"));
  EXPECT_FALSE(common::ReadFile(dir.path() / "missing"));
  // A missing parent directory makes the write fail; it is not created.
  EXPECT_FALSE(common::WriteFileAtomic(dir.path() / "no" / "such", "x"));
}

TEST(FilesTest, AppDirIsPrivateUnderXdgConfigHome) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto app = platform::AppDir();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(*app, dir.path() / "TindralZarozad");
  EXPECT_EQ(ModeOf(*app), 0700u);
}

TEST(LogTest, LinesCarryDateTimePrefix) {
  common::log::Capture cap;
  common::log::Printf("[pkcs11] hello {}", 5);
  std::string t = cap.Text();
  // "2025/03/01 14:30:05 [pkcs11] hello 5\n"
  ASSERT_GE(t.size(), 20u);
  // Offsets 4 and 7 are the slashes of the date, 10 the space, 13 the first colon, and 20 is where
  // the message starts.
  EXPECT_EQ(t[4], '/');
  EXPECT_EQ(t[7], '/');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t.substr(20), "[pkcs11] hello 5\n");
}

}  // namespace
