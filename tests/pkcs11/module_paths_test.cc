// The module search list.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "pkcs11/client.h"
#include "pkcs11/module.h"
#include "pkcs11/module_paths.h"
#include "testpki/testpki.h"

namespace pkcs11 {
namespace {

namespace fs = std::filesystem;

// Each case starts from an empty temp dir holding only the listed files. The expected lists show
// the order the search must follow: existing system paths first, with a file name already taken
// never added again even in a different letter case; then only the first library directory holding
// any of the names; and, when nothing exists at all, every name under the first directory.
TEST(ModuleSearch, CollectsInOrderAndFirstFileNameWins) {
  const std::vector<std::string> names = {"libeToken.so", "opensc-pkcs11.so", "libsofthsm2.so"};
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the temp dir
    std::vector<std::string> want;
  } cases[] = {
      {"system path wins over the program's copy of the same file",
       {"sys/OpenSC-PKCS11.so", "exe/lib/linux/opensc-pkcs11.so", "exe/lib/linux/libeToken.so"},
       {"sys/OpenSC-PKCS11.so", "exe/lib/linux/libeToken.so"}},
      {"only the first library directory holding a module is searched",
       {"exe/lib/linux/libsofthsm2.so", "cwd/lib/linux/libeToken.so"},
       {"exe/lib/linux/libsofthsm2.so"}},
      {"a directory whose modules were all taken already still ends the search",
       {"sys/libsofthsm2.so", "exe/lib/linux/libsofthsm2.so", "up/lib/linux/libeToken.so"},
       {"sys/libsofthsm2.so"}},
      {"later directory used when the earlier ones are empty",
       {"cwd/lib/linux/opensc-pkcs11.so", "cwd/lib/linux/libeToken.so"},
       {"cwd/lib/linux/libeToken.so", "cwd/lib/linux/opensc-pkcs11.so"}},
      {"nothing anywhere: the expected places under the first directory",
       {},
       {"exe/lib/linux/libeToken.so", "exe/lib/linux/opensc-pkcs11.so", "exe/lib/linux/libsofthsm2.so"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    // Turns a path relative to the temp dir into an absolute string, so inputs and expected
    // results are built the same way.
    auto path = [&](const std::string& rel) { return (d.path() / rel).string(); };
    for (const auto& f : c.files) {
      // WriteFile is given a nested path, so its parent directories are made first.
      fs::create_directories((d.path() / f).parent_path());
      testsupport::WriteFile(d.path() / f, "x");
    }
    // No case creates sys/missing.so, so this entry tests that absent system paths are skipped.
    std::vector<std::string> system = {path("sys/OpenSC-PKCS11.so"), path("sys/libsofthsm2.so"),
                                       path("sys/missing.so")};
    std::vector<std::string> dirs = {path("exe/lib/linux"), path("up/lib/linux"), path("cwd/lib/linux")};
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(path(w));
    // The case name goes into the failure message so a failing row can be told apart.
    EXPECT_EQ(CollectPKCS11Paths(system, dirs, names), want) << c.name;
  }
}

// None of the searched paths exist, so the collected list should be every module name under the
// first directory, and loading them must fail with that whole list in the message.
TEST(ModuleSearch, NoModuleAnywhereNamesTheExpectedPlaces) {
  testsupport::TempDir d;
  std::string dir = (d.path() / "exe" / "lib" / "linux").string();
  auto paths = CollectPKCS11Paths({"/nonexistent/libeToken.so"}, {dir, "lib/linux"}, ModuleFileNames());
  ASSERT_EQ(paths.size(), ModuleFileNames().size());
  auto c = NewChipkeyClient(paths);
  ASSERT_FALSE(c.has_value());
  std::string want = "failed to load any PKCS#11 library from [";
  // The paths are joined with single spaces inside brackets; with names a and b the text ends in
  // "[D/a D/b]".
  for (size_t i = 0; i < paths.size(); i++) want += (i ? " " : "") + dir + "/" + ModuleFileNames()[i];
  EXPECT_EQ(c.error().text(), want + "]");
}

TEST(ModuleSearch, EnvironmentListReplacesTheSearch) {
  // The value is copied because the pointer from getenv may not stay valid after setenv; the
  // variable is restored afterwards so later tests see the old environment.
  const char* old = getenv("CHIPKEY_PKCS11_MODULES");
  std::string saved = old ? old : "";
  // The doubled and trailing colons give empty entries, and the expected result shows they are
  // dropped rather than kept as empty paths.
  setenv("CHIPKEY_PKCS11_MODULES", "/opt/a.so::/opt/b.so:", 1);
  EXPECT_EQ(DefaultModulePaths(), (std::vector<std::string>{"/opt/a.so", "/opt/b.so"}));
  if (old) {
    setenv("CHIPKEY_PKCS11_MODULES", saved.c_str(), 1);
  } else {
    unsetenv("CHIPKEY_PKCS11_MODULES");
  }
}

TEST(CleanPKCS11Text, CutsAtNulThenTrims) {
  // The length is passed explicitly so the view reaches past the embedded NULs; everything from
  // the first NUL on is cut.
  EXPECT_EQ(CleanPKCS11Text(std::string_view("Semnatura\0\0  junk", 18)), "Semnatura");
  EXPECT_EQ(CleanPKCS11Text("  Semnatura Ion   "), "Semnatura Ion");
  // A NUL in the first byte leaves nothing, even though text follows it.
  EXPECT_EQ(CleanPKCS11Text(std::string_view("\0abc", 4)), "");
  // A blank-padded fixed-width field, as PKCS#11 uses for token texts, with a NUL right after the
  // word; the padding past the NUL has to go too.
  CK_UTF8CHAR field[32];
  std::fill(std::begin(field), std::end(field), ' ');
  std::memcpy(field, "Token\0", 6);
  EXPECT_EQ(CleanPKCS11Text(field), "Token");
}

}  // namespace
}  // namespace pkcs11
