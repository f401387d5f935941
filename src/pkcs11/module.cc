/*
 * Loads a PKCS#11 shared library, fetches its function table through C_GetFunctionList and wraps
 * both in a Module, which keeps the library mapped for as long as any holder shares the pointer.
 * Load must come before Initialize. Initialize runs C_Initialize and then checks that every entry
 * the rest of the code calls is present; if one is missing, it finalizes again. Finalize runs
 * C_Finalize at most once per successful Initialize. CleanPKCS11Text tidies the module's
 * fixed-width text fields.
 */
#include "pkcs11/module.h"

#include <filesystem>
#include <utility>

#include "common/text.h"
#include "pkcs11/errors.h"

namespace pkcs11 {

// Each failure returns before a Module exists, so a library without a usable table is released
// when lib goes out of scope. On success the handle moves into the Module, which ties the
// library's lifetime to the shared_ptr.
common::Result<std::shared_ptr<Module>> Module::Load(const std::string& path) {
  auto lib = platform::SharedLibrary::Open(path);
  if (!lib) return common::Fail(lib.error());
  auto get = reinterpret_cast<CK_C_GetFunctionList>((*lib)->Symbol("C_GetFunctionList"));
  if (get == nullptr) return common::Fail(common::Errorf("{}: no C_GetFunctionList", path));
  CK_FUNCTION_LIST* f = nullptr;
  CK_RV rv = get(&f);
  if (rv != CKR_OK) return common::Fail(common::Errorf("C_GetFunctionList: {}", common::W(ReturnCodeError(rv))));
  if (f == nullptr) return common::Fail(common::Errorf("{}: empty function list", path));
  // C_Initialize is checked here rather than in Initialize's table check, because Initialize calls
  // it before running that check.
  if (f->C_Initialize == nullptr) return common::Fail(common::Errorf("{}: function list lacks C_Initialize", path));
  return std::shared_ptr<Module>(new Module(std::move(*lib), f, path));
}

std::string Module::Name() const { return std::filesystem::path(path_).filename().string(); }

common::Status Module::Initialize() {
  // Zero-initialising args leaves the mutex callbacks null, and CKF_OS_LOCKING_OK lets the module
  // use native locking for calls from several threads.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  if (rv != CKR_OK) return common::Fail(ReturnCodeError(rv));
  // The flag is set before the table check so that the Finalize call inside the loop really calls
  // C_Finalize and undoes the C_Initialize that just succeeded.
  initialized_ = true;
  // Every entry we call must be there: a hole would be a jump to address 0.
  const std::pair<const char*, const void*> needed[] = {
      {"C_Initialize", reinterpret_cast<const void*>(functions_->C_Initialize)},
      {"C_Finalize", reinterpret_cast<const void*>(functions_->C_Finalize)},
      {"C_GetSlotList", reinterpret_cast<const void*>(functions_->C_GetSlotList)},
      {"C_GetSlotInfo", reinterpret_cast<const void*>(functions_->C_GetSlotInfo)},
      {"C_GetTokenInfo", reinterpret_cast<const void*>(functions_->C_GetTokenInfo)},
      {"C_GetMechanismList", reinterpret_cast<const void*>(functions_->C_GetMechanismList)},
      {"C_OpenSession", reinterpret_cast<const void*>(functions_->C_OpenSession)},
      {"C_CloseSession", reinterpret_cast<const void*>(functions_->C_CloseSession)},
      {"C_Login", reinterpret_cast<const void*>(functions_->C_Login)},
      {"C_Logout", reinterpret_cast<const void*>(functions_->C_Logout)},
      {"C_FindObjectsInit", reinterpret_cast<const void*>(functions_->C_FindObjectsInit)},
      {"C_FindObjects", reinterpret_cast<const void*>(functions_->C_FindObjects)},
      {"C_FindObjectsFinal", reinterpret_cast<const void*>(functions_->C_FindObjectsFinal)},
      {"C_GetAttributeValue", reinterpret_cast<const void*>(functions_->C_GetAttributeValue)},
      {"C_SignInit", reinterpret_cast<const void*>(functions_->C_SignInit)},
      {"C_Sign", reinterpret_cast<const void*>(functions_->C_Sign)},
  };
  for (const auto& [name, fn] : needed) {
    if (fn == nullptr) {
      Finalize();
      return common::Fail(common::Errorf("function list lacks {}", name));
    }
  }
  return common::Ok();
}

// Clearing the flag before C_Finalize makes every later call, including a second Finalize, return
// at once.
void Module::Finalize() {
  if (!initialized_) return;
  initialized_ = false;
  if (functions_->C_Finalize != nullptr) functions_->C_Finalize(nullptr);
}

// Fields arrive padded to a fixed width, for example "Token one      " with an optional NUL; "ABC
// \0junk" becomes "ABC".
std::string CleanPKCS11Text(std::string_view s) {
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  return std::string(common::TrimSpace(s));
}

}  // namespace pkcs11
