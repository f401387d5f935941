/*
 * Finds the agent's per-user directories under the platform's configuration directory, and reads
 * index settings from the environment. When the configuration directory cannot be found, that
 * error is returned by every path helper and by the content store.
 */
#include "agent/dirs.h"

#include <climits>
#include <cstdlib>

#include "common/text.h"
#include "platform/platform.h"

namespace agent {

namespace {

common::Result<std::filesystem::path> AppSubdir(const char* name) {
  auto config = platform::UserConfigDir();
  if (!config) return common::Fail(config.error());
  return *config / platform::kAppDirName / name;
}

}  // namespace

common::Result<int> EnvIndex(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr || *raw == '\0') return -1;
  const std::string_view value(raw);
  auto invalid = [&] {
    return common::Fail(common::Errorf(common::ErrorKind::InvalidArgument, "{} invalid: {}", name,
                                       common::Quote(value)));
  };
  std::string_view digits = value;
  // A single leading '+' is allowed. A lone "+" leaves no digits and is refused, "-1" fails at its
  // '-', and "007" gives 7.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    v = v * 10 + (c - '0');
    // Checked after each digit, so the long long never grows far past INT_MAX. For example,
    // "2147483648" is refused at its last digit.
    if (v > INT_MAX) return invalid();
  }
  return static_cast<int>(v);
}

common::Result<std::filesystem::path> CacheDir() { return AppSubdir("prepared"); }

common::Result<std::filesystem::path> ContentDir() { return AppSubdir("continut"); }

common::Result<std::shared_ptr<signing::ContentStore>> NewContentStore(signing::ContentLimits limits) {
  auto dir = ContentDir();
  if (!dir) return common::Fail(dir.error());
  return signing::NewContentStore(*dir, limits);
}

}  // namespace agent
