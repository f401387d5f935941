// chipkey-demo-token: puts a certificate object on a token, next to the key
// that softhsm2-util imported, so the run script can build a demo token
// without tools beyond Debian's SoftHSM2 and OpenSSL.
//
//   chipkey-demo-token import-cert MODULE TOKEN_LABEL CERT.der LABEL HEX_ID
//   chipkey-demo-token find-token        (see find_token.h)
//
// The user PIN is read from the environment variable DEMO_TOKEN_PIN so that
// it never appears in the process list.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "find_token.h"

namespace {

// The hex code is printed only when a PKCS#11 result is given. It always returns 1, so callers can
// write "return Fail(...)".
int Fail(const char* what, CK_RV rv = CKR_OK) {
  if (rv != CKR_OK) {
    std::fprintf(stderr, "chipkey-demo-token: %s: 0x%lX\n", what, static_cast<unsigned long>(rv));
  } else {
    std::fprintf(stderr, "chipkey-demo-token: %s\n", what);
  }
  return 1;
}

// PKCS#11 token labels are fixed 32-byte fields padded with spaces, not NUL-terminated. For
// example, "demo" becomes "demo" followed by 28 spaces, which compares equal to
// CK_TOKEN_INFO.label.
std::string Padded(const std::string& label) {
  std::string s = label.substr(0, 32);
  s.resize(32, ' ');
  return s;
}

// Each pair of hex digits is one byte, so "0a1B" gives {0x0a, 0x1b}. An odd length is rejected,
// and an empty string gives an empty id and succeeds.
bool FromHex(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string byte = hex.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    // strtol must consume both characters of the pair. A non-hex character stops it early and
    // fails the parse.
    if (*end != '\0') return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

std::vector<unsigned char> DER(int (*encode)(const void*, unsigned char**), const void* obj) {
  unsigned char* buf = nullptr;
  // With *buf null, the i2d call allocates the buffer itself. The bytes are copied out and the
  // buffer is freed, and a failed encoding gives an empty vector.
  int n = encode(obj, &buf);
  if (n <= 0) return {};
  std::vector<unsigned char> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

int ImportCert(const std::string& module, const std::string& tokenLabel, const std::string& certPath,
               const std::string& label, const std::string& hexID) {
  const char* pin = std::getenv("DEMO_TOKEN_PIN");
  if (pin == nullptr || *pin == '\0') return Fail("DEMO_TOKEN_PIN is not set");

  std::ifstream in(certPath, std::ios::binary);
  // The whole file is read in. An unreadable file gives an empty buffer and fails at the parse
  // below as "not a DER certificate".
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Fail("not a DER certificate");
  // Subject, issuer and serial are copied out as DER before X509_free. der itself stays alive as
  // the certificate's value.
  auto subject = DER([](const void* o, unsigned char** b) { return i2d_X509_NAME(static_cast<const X509_NAME*>(o), b); },
                     X509_get_subject_name(cert));
  auto issuer = DER([](const void* o, unsigned char** b) { return i2d_X509_NAME(static_cast<const X509_NAME*>(o), b); },
                    X509_get_issuer_name(cert));
  auto serial = DER([](const void* o, unsigned char** b) { return i2d_ASN1_INTEGER(static_cast<const ASN1_INTEGER*>(o), b); },
                    X509_get0_serialNumber(cert));
  X509_free(cert);

  std::vector<unsigned char> id;
  if (!FromHex(hexID, id)) return Fail("the id must be hexadecimal");

  // RTLD_NOW resolves all of the module's symbols at load time, so a broken module fails here
  // rather than at a later call.
  void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail(dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (getList == nullptr) return Fail("no C_GetFunctionList");
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (CK_RV rv = getList(&f); rv != CKR_OK) return Fail("C_GetFunctionList", rv);
  if (CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK) return Fail("C_Initialize", rv);

  CK_ULONG count = 0;
  // The first call, with a null buffer, only reports the count, and the second fills the list.
  // CK_TRUE limits it to slots that have a token present.
  f->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  CK_SLOT_ID slot = 0;
  bool found = false;
  // The first slot whose label matches wins. Slots whose token info cannot be read are skipped.
  for (CK_ULONG i = 0; i < count && !found; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    if (std::string(reinterpret_cast<char*>(info.label), 32) == Padded(tokenLabel)) {
      slot = slots[i];
      found = true;
    }
  }
  if (!found) return Fail("token not found");

  CK_SESSION_HANDLE session = 0;
  // Creating a token object needs a read-write session and, below, a user login.
  if (CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session); rv != CKR_OK)
    return Fail("C_OpenSession", rv);
  if (CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                            std::strlen(pin));
      rv != CKR_OK)
    return Fail("C_Login", rv);

  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::string lbl = label;
  // CKA_TOKEN makes the object persist on the token. CKA_PRIVATE false makes the certificate
  // readable without a login. CKA_ID carries the caller's hex id.
  CK_ATTRIBUTE attrs[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &no, sizeof no},
      {CKA_LABEL, lbl.data(), lbl.size()},
      {CKA_ID, id.data(), id.size()},
      {CKA_SUBJECT, subject.data(), subject.size()},
      {CKA_ISSUER, issuer.data(), issuer.size()},
      {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
      {CKA_VALUE, der.data(), der.size()},
  };
  CK_OBJECT_HANDLE obj = 0;
  CK_RV rv = f->C_CreateObject(session, attrs, std::size(attrs), &obj);
  // The session and library are torn down before the create result is checked, so a failed create
  // still logs out and finalizes.
  f->C_Logout(session);
  f->C_CloseSession(session);
  f->C_Finalize(nullptr);
  if (rv != CKR_OK) return Fail("C_CreateObject", rv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // 7 arguments means the program name, the subcommand and its five operands. 2 means the program
  // name and find-token. Anything else prints usage and exits 2.
  if (argc == 7 && std::string(argv[1]) == "import-cert") return ImportCert(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (argc == 2 && std::string(argv[1]) == "find-token") return demotoken::FindToken();
  std::fprintf(stderr,
               "usage: DEMO_TOKEN_PIN=... %s import-cert MODULE TOKEN_LABEL CERT.der LABEL HEX_ID\n"
               "       %s find-token\n",
               argv[0], argv[0]);
  return 2;
}
