// A private home for each relay test: configuration and data directories in
// a temporary directory, so key files, PINs and the protection key never
// touch the user's own.
#pragma once

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testpki/testpki.h"

namespace relay::testing {

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::path AppDir() const { return home.path() / "config" / "TindralZarozad"; }
  static unsigned Mode(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  testsupport::TempDir home;
};

}  // namespace relay::testing
