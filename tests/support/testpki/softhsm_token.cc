/*
 * Creates a SoftHSM2 token in a private temporary configuration and imports a certificate with its
 * keys as PKCS#11 objects. The constructor writes a config pointing at a fresh token directory,
 * sets SOFTHSM2_CONF to it for the whole process, and initialises a token with softhsm2-util. The
 * destructor restores the earlier value. Import loads the module through Module, opens a logged-in
 * session on the named token, and creates the requested private key, public key and certificate
 * objects from attribute lists built by Attrs. A token must first be added, by the constructor or
 * AddToken, so that its PIN is in pins_.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "testpki/testpki.h"

namespace testsupport {

namespace {

// Runs a program without a shell and waits for it; throws unless it exits 0.
void Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Only stdout is silenced; stderr stays visible for diagnosing a failing command.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exec failure shows up here as exit status 127 and also throws; the message names the
  // program and its first argument.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
  }
}

std::string BNBytes(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) {
    throw std::runtime_error(std::string("softhsm import: missing key part ") + param);
  }
  // BN_bn2bin writes the minimal big-endian bytes, so 65537 becomes the 3 bytes 01 00 01.
  // BN_clear_free wipes the number before freeing it, since it may be a private part.
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_clear_free(bn);
  return out;
}

std::string NameDER(const X509_NAME* n) {
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(n, &buf);
  // A negative length means encoding failed, and the result is then empty.
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(buf);
  return out;
}

// A loaded SoftHSM2 module with one logged-in read-write session.
class Module {
 public:
  Module() {
    lib_ = dlopen(SoftHsmToken::ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) throw std::runtime_error("cannot load SoftHSM2");
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    if (get == nullptr || get(&f_) != CKR_OK) throw std::runtime_error("SoftHSM2: no function list");
    CK_RV rv = f_->C_Initialize(nullptr);
    // Another user in this process (the code under test) may hold it
    // initialised; then it must stay initialised after we leave.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      finalize_ = false;
    } else if (rv != CKR_OK) {
      Fail("C_Initialize", rv);
    }
  }
  ~Module() {
    if (session_ != 0) {
      f_->C_Logout(session_);
      f_->C_CloseSession(session_);
    }
    // C_Finalize runs only if this Module did the initialising.
    if (finalize_) f_->C_Finalize(nullptr);
    dlclose(lib_);
  }

  void Open(const std::string& tokenLabel, const std::string& pin) {
    CK_ULONG n = 0;
    // The first call only sizes the list, and the second fills it. CK_TRUE limits the list to
    // slots that hold a token.
    f_->C_GetSlotList(CK_TRUE, nullptr, &n);
    std::vector<CK_SLOT_ID> slots(n);
    Check("C_GetSlotList", f_->C_GetSlotList(CK_TRUE, slots.data(), &n));
    for (CK_ULONG i = 0; i < n; i++) {
      CK_TOKEN_INFO ti;
      if (f_->C_GetTokenInfo(slots[i], &ti) != CKR_OK) continue;
      std::string label(reinterpret_cast<char*>(ti.label), sizeof ti.label);
      // Token labels are fixed-width fields padded with blanks, so "test" followed by 28 spaces
      // compares as "test".
      label.erase(label.find_last_not_of(' ') + 1);
      if (label != tokenLabel) continue;
      Check("C_OpenSession", f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                               nullptr, nullptr, &session_));
      CK_RV rv = f_->C_Login(session_, CKU_USER,
                             reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                             pin.size());
      // An existing user login is accepted, so a token already logged in by another session in the
      // process can still be used.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) Fail("C_Login", rv);
      return;
    }
    throw std::runtime_error("SoftHSM2: no token labelled " + tokenLabel);
  }

  void Create(std::vector<CK_ATTRIBUTE>& attrs) {
    CK_OBJECT_HANDLE h = 0;
    Check("C_CreateObject", f_->C_CreateObject(session_, attrs.data(), attrs.size(), &h));
  }

 private:
  static void Check(const char* what, CK_RV rv) {
    if (rv != CKR_OK) Fail(what, rv);
  }
  [[noreturn]] static void Fail(const char* what, CK_RV rv) {
    char buf[64];
    snprintf(buf, sizeof buf, " failed: 0x%lX", rv);
    throw std::runtime_error(std::string("SoftHSM2: ") + what + buf);
  }
  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  bool finalize_ = true;
};

// Attribute lists keep pointers into these values, so they live together.
struct Attrs {
  std::vector<CK_ATTRIBUTE> list;
  // Each value lives in its own heap string, so the pointers stored in list stay valid when the
  // vector grows. A string stored inline in the vector could move on reallocation.
  std::vector<std::unique_ptr<std::string>> values;
  // Bool points at these members, so list is usable only while this Attrs object lives, where it
  // is.
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

  void Bytes(CK_ATTRIBUTE_TYPE t, std::string v) {
    values.push_back(std::make_unique<std::string>(std::move(v)));
    list.push_back({t, values.back()->data(), values.back()->size()});
  }
  void Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    // The CK_ULONG is stored as its raw bytes in native order, the form PKCS#11 attributes take.
    Bytes(t, std::string(reinterpret_cast<char*>(&v), sizeof v));
  }
  void Bool(CK_ATTRIBUTE_TYPE t, bool v) { list.push_back({t, v ? &yes : &no, sizeof(CK_BBOOL)}); }
};

}  // namespace

std::string SoftHsmToken::ModulePath() { return "/usr/lib/softhsm/libsofthsm2.so"; }

SoftHsmToken::SoftHsmToken(std::string label, std::string pin, std::string soPIN)
    : label_(std::move(label)), pin_(std::move(pin)), soPIN_(std::move(soPIN)) {
  std::filesystem::create_directory(dir_.path() / "tokens");
  conf_ = dir_.path() / "softhsm2.conf";
  WriteFile(conf_, "directories.tokendir = " + (dir_.path() / "tokens").string() +
                       "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  // The earlier value is kept so the destructor can restore it.
  if (const char* old = getenv("SOFTHSM2_CONF")) {
    hadConf_ = true;
    oldConf_ = old;
  }
  setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
  AddToken(label_, pin_, soPIN_);
}

SoftHsmToken::~SoftHsmToken() {
  if (hadConf_) {
    setenv("SOFTHSM2_CONF", oldConf_.c_str(), 1);
  } else {
    unsetenv("SOFTHSM2_CONF");
  }
}

void SoftHsmToken::AddToken(const std::string& label, const std::string& pin, const std::string& soPIN) {
  // --free picks the first free slot. The PIN is remembered so Import can log in to this token by
  // its label.
  Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", soPIN, "--pin", pin});
  pins_[label] = pin;
}

void SoftHsmToken::Import(const CertKey& ck, const std::string& label, const std::string& id,
                          const ImportParts& parts, const std::string& tokenLabel) {
  // An empty tokenLabel selects the token made by the constructor.
  std::string token = tokenLabel.empty() ? label_ : tokenLabel;
  auto it = pins_.find(token);
  if (it == pins_.end()) throw std::runtime_error("SoftHSM2: unknown token " + token);

  // m's destructor logs out, closes the session and finalises when Import returns, also when a
  // later step throws.
  Module m;
  m.Open(token, it->second);
  X509* x = ck.cert.x509();
  std::string subject = NameDER(X509_get_subject_name(x));
  EVP_PKEY* k = ck.privateKey.get();
  bool isEC = EVP_PKEY_get_base_id(k) == EVP_PKEY_EC;

  std::string ecParams, ecPoint;
  if (isEC) {
    // namedCurve OID of P-256 and the uncompressed point as a DER OCTET STRING.
    ecParams = std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    unsigned char pt[133];
    size_t ptLen = 0;
    // ptLen is 65 for an uncompressed P-256 point, which fits the single length byte that follows.
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &ptLen);
    ecPoint = std::string("\x04", 1) + static_cast<char>(ptLen) +
              std::string(reinterpret_cast<char*>(pt), ptLen);
  }

  // Each requested part becomes its own object, so a test can leave out, say, the public key or
  // the certificate.
  if (parts.privateKey) {
    Attrs a;
    a.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    a.Ulong(CKA_KEY_TYPE, isEC ? CKK_EC : CKK_RSA);
    a.Bool(CKA_TOKEN, true);
    a.Bool(CKA_PRIVATE, true);
    // Sensitive and not extractable, so the token will not hand the private value back.
    a.Bool(CKA_SENSITIVE, true);
    a.Bool(CKA_EXTRACTABLE, false);
    a.Bool(CKA_SIGN, true);
    if (parts.alwaysAuthenticate) a.Bool(CKA_ALWAYS_AUTHENTICATE, true);
    a.Bytes(CKA_LABEL, label);
    a.Bytes(CKA_ID, id);
    // All three objects share the same label, id and subject, so a client can pair the certificate
    // with its keys.
    a.Bytes(CKA_SUBJECT, subject);
    if (isEC) {
      a.Bytes(CKA_EC_PARAMS, ecParams);
      a.Bytes(CKA_VALUE, BNBytes(k, OSSL_PKEY_PARAM_PRIV_KEY));
    } else {
      a.Bytes(CKA_MODULUS, BNBytes(k, OSSL_PKEY_PARAM_RSA_N));
      a.Bytes(CKA_PUBLIC_EXPONENT, BNBytes(k, OSSL_PKEY_PARAM_RSA_E));
      a.Bytes(CKA_PRIVATE_EXPONENT, BNBytes(k, OSSL_PKEY_PARAM_RSA_D));
      // The CRT parts are stored along with d, so the token holds the complete private key.
      a.Bytes(CKA_PRIME_1, BNBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR1));
      a.Bytes(CKA_PRIME_2, BNBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
      a.Bytes(CKA_EXPONENT_1, BNBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT1));
      a.Bytes(CKA_EXPONENT_2, BNBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT2));
      a.Bytes(CKA_COEFFICIENT, BNBytes(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    }
    m.Create(a.list);
  }

  if (parts.publicKey) {
    Attrs a;
    a.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    a.Ulong(CKA_KEY_TYPE, isEC ? CKK_EC : CKK_RSA);
    a.Bool(CKA_TOKEN, true);
    a.Bool(CKA_VERIFY, true);
    a.Bytes(CKA_LABEL, label);
    a.Bytes(CKA_ID, id);
    a.Bytes(CKA_SUBJECT, subject);
    if (isEC) {
      a.Bytes(CKA_EC_PARAMS, ecParams);
      a.Bytes(CKA_EC_POINT, ecPoint);
    } else {
      a.Bytes(CKA_MODULUS, BNBytes(k, OSSL_PKEY_PARAM_RSA_N));
      a.Bytes(CKA_PUBLIC_EXPONENT, BNBytes(k, OSSL_PKEY_PARAM_RSA_E));
    }
    m.Create(a.list);
  }

  if (parts.certificate) {
    Attrs a;
    a.Ulong(CKA_CLASS, CKO_CERTIFICATE);
    a.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.Bool(CKA_TOKEN, true);
    a.Bool(CKA_PRIVATE, false);
    a.Bytes(CKA_LABEL, label);
    a.Bytes(CKA_ID, id);
    a.Bytes(CKA_SUBJECT, subject);
    a.Bytes(CKA_ISSUER, NameDER(X509_get_issuer_name(x)));
    unsigned char* sn = nullptr;
    // i2d_ASN1_INTEGER yields the full DER INTEGER, tag and length included, and that encoding is
    // stored as the serial number.
    int snLen = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &sn);
    a.Bytes(CKA_SERIAL_NUMBER, std::string(reinterpret_cast<char*>(sn), static_cast<size_t>(snLen)));
    OPENSSL_free(sn);
    // The complete DER certificate becomes the object's value.
    a.Bytes(CKA_VALUE, ck.cert.der());
    m.Create(a.list);
  }
}

}  // namespace testsupport
