/*
 * Builds the list of PKCS#11 module paths to try. A non-empty colon-separated environment list
 * wins. Otherwise the list is the existing files at fixed system locations, followed by module
 * files found in directories relative to the executable. CollectPKCS11Paths does the filtering and
 * removes duplicate names, while the other functions supply its three inputs.
 */
#include "pkcs11/module_paths.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/text.h"
#include "platform/platform.h"

namespace pkcs11 {

namespace fs = std::filesystem;

namespace {
// The subdirectory name placed under every program library directory.
constexpr const char* kPlatformDir = "linux";

// The error_code overloads keep filesystem failures from throwing, so a path that is unreadable or
// missing simply counts as absent, and so does a directory.
bool FileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}
}  // namespace

std::vector<std::string> CollectPKCS11Paths(const std::vector<std::string>& systemPaths,
                                            const std::vector<std::string>& libraryDirs,
                                            const std::vector<std::string>& fileNames) {
  std::vector<std::string> out;
  std::set<std::string> taken;  // lower-case file names already in out
  // tryAdd returns true whenever the file exists, even when its lower-cased name was already
  // taken. For example, if /usr/lib/libeToken.so was added, an existing
  // <exe>/lib/linux/libeToken.so is skipped but still sets any, and the directory search stops
  // there.
  auto tryAdd = [&](const fs::path& p) {
    if (!FileExists(p)) return false;
    std::string key = common::ToLowerAscii(p.filename().string());
    if (taken.insert(key).second) out.push_back(p.string());
    return true;
  };

  for (const auto& p : systemPaths) tryAdd(p);
  for (const auto& dir : libraryDirs) {
    bool any = false;
    for (const auto& name : fileNames) any = tryAdd(fs::path(dir) / name) || any;
    if (any) break;
  }
  // The fallback runs only when not a single file was found. With no library directories the
  // result stays empty.
  if (out.empty() && !libraryDirs.empty()) {
    for (const auto& name : fileNames) out.push_back((fs::path(libraryDirs.front()) / name).string());
  }
  return out;
}

// Function-local statics are built once, with thread-safe initialisation, and returned by
// reference, so callers must not expect a copy.
const std::vector<std::string>& SystemModulePaths() {
  static const std::vector<std::string> paths = {
      // SafeNet Authentication Client (eToken)
      "/usr/lib/libeToken.so",
      "/usr/lib64/libeToken.so",
      // Thales (Gemalto) IDPrime
      "/usr/lib/libIDPrimePKCS11.so",
      "/usr/lib/x86_64-linux-gnu/libIDPrimePKCS11.so",
      // Bit4id
      "/usr/lib/bit4id/libbit4xpki.so",
      "/usr/lib/libbit4xpki.so",
      "/usr/lib/bit4id/libbit4ipki.so",
      "/usr/lib/libbit4ipki.so",
      // Athena IDProtect
      "/usr/lib/libASEP11.so",
      "/usr/local/lib/libASEP11.so",
      // Feitian ePass2003
      "/usr/lib/libcastle.so.1.0.0",
      "/usr/local/lib/libcastle.so.1.0.0",
      // OpenSC
      "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
      "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so",
      "/usr/lib/opensc-pkcs11.so",
      "/usr/local/lib/opensc-pkcs11.so",
      // SoftHSM2 (demo token)
      "/usr/lib/softhsm/libsofthsm2.so",
      "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
      "/usr/local/lib/softhsm/libsofthsm2.so",
  };
  return paths;
}

const std::vector<std::string>& ModuleFileNames() {
  static const std::vector<std::string> names = {
      "libeToken.so",      "libIDPrimePKCS11.so", "libbit4xpki.so",   "libbit4ipki.so",
      "libASEP11.so",      "libcastle.so.1.0.0",  "opensc-pkcs11.so", "libsofthsm2.so",
  };
  return names;
}

std::vector<std::string> ProgramLibraryDirs() {
  std::vector<std::string> dirs;
  if (auto exe = platform::ExecutablePath()) {
    fs::path dir = exe->parent_path();
    dirs.push_back((dir / "lib" / kPlatformDir).string());
    dirs.push_back((dir / ".." / "lib" / kPlatformDir).string());
  }
  // This relative entry resolves against the current working directory, not the executable.
  dirs.push_back((fs::path("lib") / kPlatformDir).string());
  return dirs;
}

std::vector<std::string> DefaultModulePaths() {
  // Items are split on ':' and empty ones are skipped, so "a.so::b.so:" gives ["a.so","b.so"]. A
  // value made only of colons yields nothing and falls through to the search list.
  if (const char* env = std::getenv("CHIPKEY_PKCS11_MODULES"); env != nullptr && *env != '\0') {
    std::vector<std::string> out;
    std::string_view rest(env);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view item = rest.substr(0, colon);
      if (!item.empty()) out.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!out.empty()) return out;
  }
  return CollectPKCS11Paths(SystemModulePaths(), ProgramLibraryDirs(), ModuleFileNames());
}

}  // namespace pkcs11
