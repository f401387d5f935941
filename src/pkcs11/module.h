// One loaded PKCS#11 module: the shared library and its function table.
#pragma once

#include <memory>
#include <string>

#include <p11-kit/pkcs11.h>

#include "common/error.h"
#include "platform/platform.h"

namespace pkcs11 {

class Module {
 public:
  // Loads the library and takes its function table; C_Initialize is left to
  // the caller so that a failure there can be told apart.
  static common::Result<std::shared_ptr<Module>> Load(const std::string& path);

  CK_FUNCTION_LIST* f() const { return functions_; }
  const std::string& path() const { return path_; }
  // The file name of the path, used in messages.
  std::string Name() const;

  // C_Initialize with OS locking and no mutex callbacks.
  common::Status Initialize();
  // C_Finalize once (later calls do nothing); the library stays mapped until
  // the last holder lets go, so a late call through a signer fails cleanly
  // with CKR_CRYPTOKI_NOT_INITIALIZED instead of jumping into unmapped code.
  void Finalize();

 private:
  Module(std::unique_ptr<platform::SharedLibrary> lib, CK_FUNCTION_LIST* f, std::string path)
      : lib_(std::move(lib)), functions_(f), path_(std::move(path)) {}
  std::unique_ptr<platform::SharedLibrary> lib_;
  CK_FUNCTION_LIST* functions_;
  std::string path_;
  bool initialized_ = false;
};

// Cuts at the first NUL byte, then trims white space at both ends.
std::string CleanPKCS11Text(std::string_view s);
template <size_t N>
std::string CleanPKCS11Text(const CK_UTF8CHAR (&field)[N]) {
  return CleanPKCS11Text(std::string_view(reinterpret_cast<const char*>(field), N));
}

}  // namespace pkcs11
