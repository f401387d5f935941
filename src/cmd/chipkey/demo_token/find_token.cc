/*
 * Scans the modules in list order and, within each, its slots, stopping at the first slot
 * UsableToken accepts. The result goes to standard output.
 */
#include "find_token.h"

#include <cstdio>

#include "diagnose/tokens.h"
#include "pkcs11/module_paths.h"

namespace demotoken {

int FindToken() {
  for (const auto& m : diagnose::ReadTokens(pkcs11::DefaultModulePaths())) {
    for (const auto& s : m.slots) {
      if (!diagnose::UsableToken(s)) continue;
      std::printf("%s\t%s\n", m.path.c_str(), s.label.c_str());
      return 0;
    }
  }
  return 1;
}

}  // namespace demotoken
