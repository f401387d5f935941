#include "pkcs11/module.h"

#include <filesystem>

#include "common/text.h"
#include "pkcs11/errors.h"

namespace pkcs11 {

common::Result<std::shared_ptr<Module>> Module::Load(const std::string& path) {
  auto lib = platform::SharedLibrary::Open(path);
  if (!lib) return common::Fail(lib.error());
  auto get = reinterpret_cast<CK_C_GetFunctionList>((*lib)->Symbol("C_GetFunctionList"));
  if (get == nullptr) return common::Fail(common::Errorf("{}: no C_GetFunctionList", path));
  CK_FUNCTION_LIST* f = nullptr;
  CK_RV rv = get(&f);
  if (rv != CKR_OK) return common::Fail(common::Errorf("C_GetFunctionList: {}", common::W(ReturnCodeError(rv))));
  if (f == nullptr) return common::Fail(common::Errorf("{}: empty function list", path));
  return std::shared_ptr<Module>(new Module(std::move(*lib), f, path));
}

std::string Module::Name() const { return std::filesystem::path(path_).filename().string(); }

common::Status Module::Initialize() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  if (rv != CKR_OK) return common::Fail(ReturnCodeError(rv));
  initialized_ = true;
  return common::Ok();
}

void Module::Finalize() {
  if (!initialized_) return;
  initialized_ = false;
  functions_->C_Finalize(nullptr);
}

std::string CleanPKCS11Text(std::string_view s) {
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  return std::string(common::TrimSpace(s));
}

}  // namespace pkcs11
