/*
 * Wraps OpenSSL for the shared crypto types. Each Hash maps to a name and an EVP digest, and
 * Certificate keeps one shared X509 handle beside its exact DER, so equality compares bytes.
 * SoftwareSigner signs digests with an in-memory EVP_PKEY, and OpenSSLError turns the thread's
 * error queue into text and clears it.
 */
#include "common/crypto.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace common {

const char* HashName(Hash h) {
  switch (h) {
    case Hash::SHA1: return "SHA-1";
    case Hash::SHA224: return "SHA-224";
    case Hash::SHA256: return "SHA-256";
    case Hash::SHA384: return "SHA-384";
    case Hash::SHA512: return "SHA-512";
  }
  return "unknown";
}

const EVP_MD* HashMD(Hash h) {
  switch (h) {
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA224: return EVP_sha224();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
  }
  return nullptr;
}

size_t HashSize(Hash h) { return static_cast<size_t>(EVP_MD_get_size(HashMD(h))); }

std::string Digest(Hash h, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n starts at 0 and receives the digest length, for example 32 for SHA-256.
  EVP_Digest(data.data(), data.size(), out, &n, HashMD(h), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string out(fallback);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it parsed, which the next check uses to refuse anything
  // after the certificate.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    std::string why = OpenSSLError();
    // The ": " separator appears only when OpenSSL supplied a reason.
    return Fail(Errorf("x509: malformed certificate{}{}", why.empty() ? "" : ": ", why));
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Fail("x509: trailing data after certificate");
  }
  Certificate c;
  c.x509_.reset(x, X509_free);
  c.der_.assign(der);
  return c;
}

Certificate Certificate::FromX509(X509* x) {
  Certificate c;
  c.x509_.reset(x, X509_free);
  unsigned char* buf = nullptr;
  // The DER is re-encoded from x; if encoding fails, der_ stays empty and equality then compares
  // empty strings.
  int n = i2d_X509(x, &buf);
  if (n > 0) {
    c.der_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  }
  return c;
}

PublicKey Certificate::publicKey() const {
  if (!x509_) return nullptr;
  // X509_get_pubkey returns a new reference, which EVP_PKEY_free releases when the last PublicKey
  // copy goes away.
  EVP_PKEY* k = X509_get_pubkey(x509_.get());
  if (k == nullptr) return nullptr;
  return PublicKey(k, EVP_PKEY_free);
}

namespace {

std::string NameCommonName(X509_NAME* name) {
  // Takes the first commonName entry of the name and converts it to UTF-8; a missing name, a
  // missing entry or a failed conversion gives "".
  int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::string Certificate::CommonName() const {
  return x509_ ? NameCommonName(X509_get_subject_name(x509_.get())) : "";
}

std::string Certificate::IssuerCommonName() const {
  return x509_ ? NameCommonName(X509_get_issuer_name(x509_.get())) : "";
}

Result<std::shared_ptr<SoftwareSigner>> SoftwareSigner::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The BIO is freed before the result is checked, so both paths release it.
  BIO_free(bio);
  if (k == nullptr) return Fail(Errorf("private key: {}", OpenSSLError()));
  return std::make_shared<SoftwareSigner>(PublicKey(k, EVP_PKEY_free));
}

PublicKey SoftwareSigner::Public() const {
  // Export only the public half.
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key_.get(), &buf);
  if (n <= 0) return nullptr;
  const unsigned char* p = buf;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(buf);
  return PublicKey(pub, EVP_PKEY_free);
}

Result<std::string> SoftwareSigner::Sign(std::string_view digest, Hash h) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  if (ctx == nullptr) return Fail("sign: no context");
  std::string sig;
  size_t len = 0;
  // Setting the signature hash lets OpenSSL check the digest length and, for RSA, wrap the digest
  // in that hash's DigestInfo.
  bool ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, HashMD(h)) > 0;
  if (ok && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  }
  // The first call, with a null buffer, only reports the maximum signature size. The second call
  // signs and sets len to the actual length, which can be shorter for EC keys.
  ok = ok && EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0;
  if (ok) {
    sig.resize(len);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0;
    sig.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Errorf("sign: {}", OpenSSLError()));
  return sig;
}

Result<std::string> SoftwareSigner::SignRawAttributes(std::string_view data, Hash h) {
  // Hashes the data here and signs the digest through Sign.
  return Sign(Digest(h, data), h);
}

}  // namespace common
