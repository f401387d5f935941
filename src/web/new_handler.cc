// The console program's handler: a token client over the PKCS#11 modules.
#include "pkcs11/client.h"
#include "pkcs11/module_paths.h"
#include "web/handler.h"

namespace web {

std::vector<std::string> GetPKCS11Paths() { return pkcs11::DefaultModulePaths(); }

common::Result<std::shared_ptr<ChipkeyHandler>> NewChipkeyHandler(const std::vector<std::string>& modulePaths) {
  auto client = pkcs11::NewChipkeyClient(modulePaths);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<pkcs11::ChipkeyClientInterface> shared(std::move(*client));
  return NewChipkeyHandlerWithClient(std::move(shared));
}

}  // namespace web
