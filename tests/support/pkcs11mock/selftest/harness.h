// Loads a test module by path, as a vendor module is loaded, and gives tests
// short ways to drive it.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pkcs11mock::selftest {

// Owns the dlopen handle and the module's function list. Check loaded() before any other call,
// because every helper dereferences the list without a null check. Copying is deleted so the
// handle is closed, and the module finalized, only once.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) {
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here rather than
    // mid-test. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    // On any failure f_ is null, so loaded() reports false. The handle may still be open, and the
    // destructor closes it.
    if (get == nullptr || get(&f_) != CKR_OK) f_ = nullptr;
  }
  ~LoadedModule() {
    // Runs only after a successful Initialize that has not since been undone by Finalize.
    if (initialized_) f_->C_Finalize(nullptr);
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return f_ != nullptr; }
  CK_FUNCTION_LIST* operator->() const { return f_; }

  CK_RV Initialize() {
    CK_C_INITIALIZE_ARGS args{};
    // With this flag and no mutex callbacks, the module may use the operating system's own
    // locking.
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = f_->C_Initialize(&args);
    initialized_ = rv == CKR_OK;
    return rv;
  }
  CK_RV Finalize() {
    // Cleared before the call, so the destructor will not finalize a second time even if this call
    // fails.
    initialized_ = false;
    return f_->C_Finalize(nullptr);
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    // A failure is recorded as a nonfatal test failure, and 0 is returned.
    EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_RV Login(CK_SESSION_HANDLE h, const std::string& pin, CK_USER_TYPE user = CKU_USER) {
    return f_->C_Login(h, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_TOKEN_INFO TokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_OK);
    return info;
  }
  std::vector<CK_SLOT_ID> Slots(bool token_present = true) {
    CK_ULONG n = 0;
    // The first call passes no buffer and only learns the count. The second fills the vector and
    // writes back the real count, which the resize then applies.
    EXPECT_EQ(f_->C_GetSlotList(token_present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> out(n);
    EXPECT_EQ(f_->C_GetSlotList(token_present, out.data(), &n), CKR_OK);
    out.resize(n);
    return out;
  }
  // Handles of the objects matching a class and, when given, a CKA_ID.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string* id = nullptr,
                                     CK_ULONG max = 100) {
    CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, nullptr, 0}};
    if (id != nullptr) tmpl[1] = {CKA_ID, const_cast<char*>(id->data()), id->size()};
    // The CKA_ID entry is counted only when an id is given, so its empty placeholder is never
    // sent.
    EXPECT_EQ(f_->C_FindObjectsInit(h, tmpl, id != nullptr ? 2 : 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(max);
    CK_ULONG n = 0;
    // A single C_FindObjects call returns at most max handles, and any further matches are
    // dropped.
    EXPECT_EQ(f_->C_FindObjects(h, out.data(), max, &n), CKR_OK);
    out.resize(n);
    EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);
    return out;
  }
  // One attribute's value; rv receives the call's answer.
  std::string Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    // With a null pValue the first call only reports the length, and the second call fills the
    // sized string. An empty result can mean failure or a zero-length value, and rv tells the two
    // apart.
    CK_RV r = f_->C_GetAttributeValue(h, obj, &a, 1);
    std::string out;
    if (r == CKR_OK) {
      out.resize(a.ulValueLen);
      a.pValue = out.data();
      r = f_->C_GetAttributeValue(h, obj, &a, 1);
    }
    if (rv != nullptr) *rv = r;
    return out;
  }
  CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const std::string& data,
             std::string* sig, const std::string* context_pin = nullptr) {
    CK_MECHANISM m{mech, nullptr, 0};
    if (CK_RV rv = f_->C_SignInit(h, &m, key); rv != CKR_OK) return rv;
    if (context_pin != nullptr) {
      // Context-specific login must come after C_SignInit, since it authorizes the operation just
      // started.
      if (CK_RV rv = Login(h, *context_pin, CKU_CONTEXT_SPECIFIC); rv != CKR_OK) return rv;
    }
    // The buffer is fixed at 1024 bytes, and sig is written only when C_Sign returns CKR_OK.
    CK_BYTE buf[1024];
    CK_ULONG len = sizeof buf;
    CK_RV rv = f_->C_Sign(h, reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())), data.size(), buf, &len);
    if (rv == CKR_OK) sig->assign(reinterpret_cast<char*>(buf), len);
    return rv;
  }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool initialized_ = false;
};

// A fresh directory for one test's configuration, logs and state.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pkcs11mock-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the buffer in place and creates the directory.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Token info fields are blank-padded and not NUL-terminated, so the length is passed explicitly
// and the padding is kept.
inline std::string Field(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace pkcs11mock::selftest
