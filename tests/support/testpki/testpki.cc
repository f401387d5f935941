/*
 * Builds X.509 test material with OpenSSL: it generates RSA or EC keys, issues certificates whose
 * subject, extensions and validity come from IssueOptions, chains three of them into a root,
 * intermediate and leaf hierarchy, and signs DER CRLs. Issue does the core work. It signs with the
 * issuer's private key, or with the new key when no issuer is given, and packs the result into a
 * CertKey holding the certificate, both PEM texts, a public-only key and the full key. Create must
 * issue the root, then the intermediate, then the leaf, since each call reads the CertKey made
 * before it. Alongside sit scoped helpers for temporary directories and environment variables, and
 * whole-file reads and writes.
 */
#include "testpki/testpki.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

// The OpenSSL error text is appended only when the queue holds one. [[noreturn]] lets callers use
// Die right after a null check with no return after it.
[[noreturn]] void Die(const std::string& what) {
  std::string why = common::OpenSSLError();
  throw std::runtime_error("testpki: " + what + (why.empty() ? "" : ": " + why));
}

// EC uses the P-256 curve and ignores bits, while RSA takes bits as the modulus size. The returned
// handle owns the key and frees it with EVP_PKEY_free.
common::PublicKey GenerateKey(KeyType type, int bits) {
  EVP_PKEY* k = type == KeyType::EC ? EVP_EC_gen("P-256")
                                     : EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr) Die("key generation");
  return common::PublicKey(k, EVP_PKEY_free);
}

// An empty value means the extension is not wanted, so callers can pass optional option strings
// straight through. X509_add_ext adds its own copy, so the local extension is freed afterwards.
void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  if (value.empty()) return;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) Die("extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Writes the key unencrypted, with no cipher and no passphrase, into a memory BIO. The bytes are
// copied out before BIO_free because data points into memory the BIO owns.
std::string KeyPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Round-trips the key through DER SubjectPublicKeyInfo, so the result holds only the public half.
common::PublicKey PublicOnly(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(k, &buf);
  if (n <= 0) Die("public key export");
  const unsigned char* p = buf;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(buf);
  return common::PublicKey(pub, EVP_PKEY_free);
}

}  // namespace

// mkdtemp fills in the trailing XXXXXX in place, which is why tmpl is a writable array; path_
// takes the filled-in name.
TempDir::TempDir() {
  char tmpl[] = "/tmp/chipkey-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps remove_all from throwing inside a destructor, so a failed cleanup
// is silently ignored.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The old value is copied into old_ before setenv runs, because later setenv calls may invalidate
// the pointer that getenv returned.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name, std::nullptr_t) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::unsetenv(name);
}

// name_ is the caller's raw pointer, so the name string must outlive this object.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The flush check catches write errors that only appear once buffered data reaches the file.
void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << data;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Each call makes a new signer over the same shared key.
std::shared_ptr<common::SoftwareSigner> CertKey::Signer() const {
  return std::make_shared<common::SoftwareSigner>(privateKey);
}

std::string ToPEM(const common::Certificate& c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.x509());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// With issuer null, the certificate is self-signed: its issuer name is its own subject, it is
// signed with its own key, and it gets no authorityKeyIdentifier.
CertKey Issue(const IssueOptions& o, const CertKey* issuer) {
  common::PublicKey key = o.existingKey ? o.existingKey : GenerateKey(o.keyType, o.bits);

  X509* x = X509_new();
  // The value 2 encodes X.509 v3, which is required for extensions.
  X509_set_version(x, 2);
  uint64_t serial = o.serial;
  // For example, an all-ones random value becomes 0x3FFFFFFFFFFFFFFF after the shift and OR.
  if (serial == 0) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    serial = (serial >> 2) | 1;  // positive, non-zero
  }
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial);
  // Both offsets are seconds from now. The defaults of -3600 and 365 days give validity from an
  // hour ago to a year ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), o.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), o.notAfterOffset);
  X509_set_pubkey(x, key.get());

  X509_NAME* name = X509_get_subject_name(x);
  // Empty fields are skipped, so the subject holds only the set components, in C, O, CN order.
  auto add = [&](const char* field, const std::string& v) {
    if (v.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  };
  add("C", o.country);
  add("O", o.organization);
  add("CN", o.commonName);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.x509()) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For a self-signed certificate, x is passed as its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.x509() : x, x, nullptr, nullptr, 0);

  // pathlen is added only for a CA with pathLen >= 0. For example, the intermediate's pathLen 0
  // gives "critical,CA:TRUE,pathlen:0".
  std::string bc = o.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE";
  if (o.isCA && o.pathLen >= 0) bc += ",pathlen:" + std::to_string(o.pathLen);
  AddExt(x, &ctx, NID_basic_constraints, bc);
  std::string ku = o.keyUsage;
  if (ku.empty()) ku = o.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature";
  AddExt(x, &ctx, NID_key_usage, ku);
  AddExt(x, &ctx, NID_ext_key_usage, o.extendedKeyUsage);
  // Every certificate gets a subjectKeyIdentifier. A child's "keyid:always" authorityKeyIdentifier
  // draws its key ID from the issuer certificate set in ctx.
  AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");

  std::string aia;
  // Entries are joined with commas. One caIssuers URL plus an OCSP URL gives
  // "caIssuers;URI:a,OCSP;URI:b", and an empty result adds no extension.
  for (const auto& u : o.caIssuers) aia += (aia.empty() ? "" : ",") + ("caIssuers;URI:" + u);
  if (!o.ocspURL.empty()) aia += (aia.empty() ? "" : ",") + ("OCSP;URI:" + o.ocspURL);
  AddExt(x, &ctx, NID_info_access, aia);
  if (!o.crlURL.empty()) AddExt(x, &ctx, NID_crl_distribution_points, "URI:" + o.crlURL);
  if (!o.email.empty()) AddExt(x, &ctx, NID_subject_alt_name, "email:" + o.email);
  // This extension's config value is not used, but it must be non-empty because AddExt skips empty
  // values.
  if (o.ocspNoCheck) AddExt(x, &ctx, NID_id_pkix_OCSP_noCheck, "ignored");

  EVP_PKEY* signKey = issuer ? issuer->privateKey.get() : key.get();
  // On failure x is freed before Die throws, since nothing else owns it yet.
  if (X509_sign(x, signKey, common::HashMD(o.signatureHash)) <= 0) {
    X509_free(x);
    Die("signing certificate " + o.commonName);
  }

  CertKey ck;
  ck.cert = common::Certificate::FromX509(x);
  ck.certPEM = ToPEM(ck.cert);
  ck.keyPEM = KeyPEM(key.get());
  ck.key = PublicOnly(key.get());
  ck.privateKey = key;
  return ck;
}

// The hierarchy is built on the first call only; every later call returns the same object, so
// tests get the same keys and serials each time.
const TestPKI& TestPKI::Small() {
  static const TestPKI pki = [] {
    PKIOptions o;
    o.leafBits = 1024;
    o.caBits = 1024;
    return Create(o);
  }();
  return pki;
}

// The root is valid from 172800 seconds (two days) ago for ten years.
TestPKI TestPKI::Create(const PKIOptions& o) {
  TestPKI pki;
  IssueOptions root;
  root.commonName = o.rootCommonName;
  root.organization = "Chipkey Test";
  root.isCA = true;
  root.bits = o.caBits;
  root.notBeforeOffset = -2L * 24 * 3600;
  root.notAfterOffset = 10L * 365 * 24 * 3600;
  pki.root = Issue(root, nullptr);

  // The intermediate starts as a copy of the root options: CA flag, bits, organization and
  // notBefore. It then overrides the name, pathLen, URLs and end date, so it expires after five
  // years, before the root does.
  IssueOptions mid = root;
  mid.commonName = o.intermediateCommonName;
  mid.pathLen = 0;
  mid.caIssuers = o.intermediateCAIssuers;
  mid.ocspURL = o.intermediateOCSPURL;
  mid.crlURL = o.intermediateCRLURL;
  mid.notAfterOffset = 5L * 365 * 24 * 3600;
  pki.intermediate = Issue(mid, &pki.root);

  IssueOptions leaf;
  leaf.commonName = o.leafCommonName;
  leaf.organization = o.leafOrganization;
  leaf.email = o.leafEmail;
  leaf.keyType = o.leafKeyType;
  leaf.bits = o.leafBits;
  // Setting keyUsage here means Issue's end-entity default is never used for the leaf.
  leaf.keyUsage = o.leafNonRepudiation ? "critical,digitalSignature,nonRepudiation"
                                       : "critical,digitalSignature";
  leaf.extendedKeyUsage = o.leafExtendedKeyUsage;
  leaf.caIssuers = o.leafCAIssuers;
  leaf.ocspURL = o.ocspURL;
  leaf.crlURL = o.crlURL;
  leaf.notBeforeOffset = o.leafNotBeforeOffset;
  leaf.notAfterOffset = o.leafNotAfterOffset;
  pki.leaf = Issue(leaf, &pki.intermediate);
  return pki;
}

void TestPKI::WriteFiles(const std::filesystem::path& dir) const {
  WriteFile(dir / "root.pem", root.certPEM);
  WriteFile(dir / "intermediate.pem", intermediate.certPEM);
  WriteFile(dir / "leaf.pem", leaf.certPEM);
  WriteFile(dir / "leaf.key", leaf.keyPEM);
  // chain.pem lists the leaf first and the root last.
  WriteFile(dir / "chain.pem", leaf.certPEM + intermediate.certPEM + root.certPEM);
}

// Makes a v2 CRL (version value 1) signed with SHA-256 by issuer. lastUpdate is 60 seconds ago and
// each revocation date is 120 seconds ago, so revocations come before lastUpdate.
std::string IssueCRL(const CertKey& issuer, const std::vector<const CertKey*>& revoked,
                     long nextUpdateOffset) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.x509()));
  // With nullptr, X509_gmtime_adj allocates a new time. The set1 calls copy it, so t can be reused
  // and then freed.
  ASN1_TIME* t = X509_gmtime_adj(nullptr, -60);
  X509_CRL_set1_lastUpdate(crl, t);
  // This resets t to now plus nextUpdateOffset, not lastUpdate plus the offset.
  X509_gmtime_adj(t, nextUpdateOffset);
  X509_CRL_set1_nextUpdate(crl, t);
  ASN1_TIME_free(t);
  for (const CertKey* r : revoked) {
    X509_REVOKED* rv = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(rv, X509_get_serialNumber(r->cert.x509()));
    ASN1_TIME* when = X509_gmtime_adj(nullptr, -120);
    X509_REVOKED_set_revocationDate(rv, when);
    ASN1_TIME_free(when);
    // add0 hands ownership of rv to the CRL.
    X509_CRL_add0_revoked(crl, rv);
  }
  // Sorts the revoked entries by serial.
  X509_CRL_sort(crl);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer.cert.x509(), nullptr, nullptr, crl, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
  // If the authorityKeyIdentifier cannot be built, the CRL is signed without it.
  if (ext != nullptr) {
    X509_CRL_add_ext(crl, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_CRL_sign(crl, issuer.privateKey.get(), EVP_sha256()) <= 0) {
    X509_CRL_free(crl);
    Die("signing CRL");
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509_CRL(crl, &buf);
  // The CRL is freed before the length check because buf already holds its encoding or is empty.
  X509_CRL_free(crl);
  if (n <= 0) Die("encoding CRL");
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

}  // namespace testsupport
