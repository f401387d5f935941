// The fixtures themselves: a broken fixture would make every test built on
// it pass or fail for the wrong reason.
#include <dlfcn.h>

#include <map>
#include <tuple>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>

#include "testpki/testpki.h"

namespace testsupport {
namespace {

// The leaf gets one caIssuers URL and one OCSP URL; they point at port 1 and are never fetched
// here. The test checks chain verification, default nonRepudiation, the AIA count, the files from
// WriteFiles and that the leaf signer works.
TEST(TestPKI, ChainVerifiesAndCarriesRequestedExtensions) {
  PKIOptions o;
  o.leafCAIssuers = {"http://127.0.0.1:1/int.cer"};
  o.ocspURL = "http://127.0.0.1:1/ocsp";
  o.crlURL = "http://127.0.0.1:1/leaf.crl";
  TestPKI pki = TestPKI::Create(o);

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki.root.cert.x509());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The intermediate is passed as untrusted, so the chain must be built up to the root in the
  // store.
  sk_X509_push(untrusted, pki.intermediate.cert.x509());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, pki.leaf.cert.x509(), untrusted);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  EXPECT_EQ(pki.leaf.cert.CommonName(), "Ion Popescu");
  EXPECT_TRUE(X509_get_key_usage(pki.leaf.cert.x509()) & KU_NON_REPUDIATION);
  AUTHORITY_INFO_ACCESS* aia = static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(pki.leaf.cert.x509(), NID_info_access, nullptr, nullptr));
  ASSERT_NE(aia, nullptr);
  // The count is two: one caIssuers entry and one OCSP entry. The CRL URL goes into a separate
  // extension.
  EXPECT_EQ(sk_ACCESS_DESCRIPTION_num(aia), 2);
  AUTHORITY_INFO_ACCESS_free(aia);

  TempDir dir;
  pki.WriteFiles(dir.path());
  for (const char* f : {"root.pem", "intermediate.pem", "leaf.pem", "leaf.key", "chain.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / f)) << f;
  }
  auto signer = pki.leaf.Signer();
  auto sig = signer->Sign(common::Digest(common::Hash::SHA256, "x"), common::Hash::SHA256);
  EXPECT_TRUE(sig.has_value());
}

// The CRL is parsed back from DER and the leaf is looked up by certificate. Its signature is
// checked with the intermediate's public-only key.
TEST(TestPKI, CRLListsRevokedSerial) {
  TestPKI pki = TestPKI::Create();
  std::string der = IssueCRL(pki.intermediate, {&pki.leaf});
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(crl, nullptr);
  X509_REVOKED* rev = nullptr;
  EXPECT_EQ(X509_CRL_get0_by_cert(crl, &rev, pki.leaf.cert.x509()), 1);
  EXPECT_EQ(X509_CRL_verify(crl, pki.intermediate.key.get()), 1);
  X509_CRL_free(crl);
}

// This is a libcurl write callback. It appends size times nmemb bytes to the std::string behind
// out, and returning a smaller count would make curl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

TEST(HttpServer, ServesCannedAnswersAndCountsHits) {
  HttpServer srv;
  srv.Set("/a.cer", 200, "application/pkix-cert", "hello");
  // Each row holds a path, the expected status and the expected body. The status is a long to
  // match CURLINFO_RESPONSE_CODE. /missing was never Set, so the server's 404 answer is expected,
  // and each path is requested once, so Hits must be 1.
  for (auto [path, status, body] : {std::tuple{"/a.cer", 200L, "hello"}, {"/missing", 404L, "not found"}}) {
    std::string got;
    CURL* c = curl_easy_init();
    std::string url = srv.URL(path);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    EXPECT_EQ(code, status) << path;
    EXPECT_EQ(got, body) << path;
    EXPECT_EQ(srv.Hits(path), 1) << path;
  }
}

// Puts the leaf certificate and private key on one token, and the intermediate's certificate,
// private key and public key on a second. It then loads the module over PKCS#11 and counts objects
// per token label.
TEST(SoftHsmToken, ImportedObjectsAreOnTheToken) {
  TestPKI pki = TestPKI::Create();
  SoftHsmToken token("Fixture", "1234", "87654321");
  token.Import(pki.leaf, "signing", "\x01\x02");
  token.AddToken("Second", "5678", "87654321");
  // The designated initializer leaves certificate at its default of true, which is why Second
  // expects one certificate and two keys.
  token.Import(pki.intermediate, "other", "\x03", ImportParts{.privateKey = true, .publicKey = true},
               "Second");

  void* lib = dlopen(SoftHsmToken::ModulePath().c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  CK_FUNCTION_LIST_PTR f = nullptr;
  reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&f);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 0;
  // The first call only sizes the list and the second fills it; CK_TRUE lists only slots with a
  // token present.
  f->C_GetSlotList(CK_TRUE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  f->C_GetSlotList(CK_TRUE, slots.data(), &n);
  std::map<std::string, std::pair<CK_ULONG, CK_ULONG>> found;  // label -> (certs, keys)
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO ti;
    f->C_GetTokenInfo(s, &ti);
    if (!(ti.flags & CKF_TOKEN_INITIALIZED)) continue;
    // PKCS#11 token labels are 32 space-padded bytes with no NUL, so trailing spaces are trimmed
    // before comparing.
    std::string label(reinterpret_cast<char*>(ti.label), 32);
    label.erase(label.find_last_not_of(' ') + 1);
    CK_SESSION_HANDLE h;
    ASSERT_EQ(f->C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    std::string pin = label == "Fixture" ? "1234" : "5678";
    ASSERT_EQ(f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
    auto count = [&](CK_OBJECT_CLASS cls) {
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      f->C_FindObjectsInit(h, &t, 1);
      // At most 10 handles are fetched per class, which is more than these counts need.
      CK_OBJECT_HANDLE objs[10];
      CK_ULONG got = 0;
      f->C_FindObjects(h, objs, 10, &got);
      f->C_FindObjectsFinal(h);
      return got;
    };
    found[label] = {count(CKO_CERTIFICATE), count(CKO_PRIVATE_KEY) + count(CKO_PUBLIC_KEY)};
    f->C_CloseSession(h);
  }
  f->C_Finalize(nullptr);
  dlclose(lib);
  EXPECT_EQ(found["Fixture"], std::make_pair(1UL, 1UL));
  EXPECT_EQ(found["Second"], std::make_pair(1UL, 2UL));
}

}  // namespace
}  // namespace testsupport
