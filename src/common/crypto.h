// Shared cryptographic value types: hashes, certificates, public keys and the
// signer interface through which a key (on a token or in memory) signs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace common {

enum class Hash { SHA1, SHA224, SHA256, SHA384, SHA512 };

// "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512".
const char* HashName(Hash h);
size_t HashSize(Hash h);
const EVP_MD* HashMD(Hash h);
std::string Digest(Hash h, std::string_view data);

using PublicKey = std::shared_ptr<EVP_PKEY>;

// A parsed X.509 certificate that keeps its exact DER bytes.
class Certificate {
 public:
  Certificate() = default;
  static Result<Certificate> ParseDER(std::string_view der);
  // Takes ownership of x (which must not be null).
  static Certificate FromX509(X509* x);

  bool empty() const { return x509_ == nullptr; }
  explicit operator bool() const { return x509_ != nullptr; }
  X509* x509() const { return x509_.get(); }
  const std::string& der() const { return der_; }
  PublicKey publicKey() const;
  // The common name of the subject, and of the issuer; "" when there is none.
  std::string CommonName() const;
  std::string IssuerCommonName() const;
  // Byte-identical encodings.
  bool operator==(const Certificate& o) const { return der_ == o.der_; }

 private:
  std::shared_ptr<X509> x509_;
  std::string der_;
};

// Something that holds a private key and signs digests with it.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKey Public() const = 0;
  // Signs a finished digest of hash h (PKCS#1 v1.5 for RSA).
  virtual Result<std::string> Sign(std::string_view digest, Hash h) = 0;
};

// A signer that can also hash and sign raw bytes in one step (a token's
// combined mechanism). The CMS builder prefers this way in when offered.
class RawAttributesSigner {
 public:
  virtual ~RawAttributesSigner() = default;
  virtual Result<std::string> SignRawAttributes(std::string_view data, Hash h) = 0;
};

// A software signer over an in-memory key (tests, benchmarks, test signing).
class SoftwareSigner : public Signer, public RawAttributesSigner {
 public:
  explicit SoftwareSigner(PublicKey privateKey) : key_(std::move(privateKey)) {}
  static Result<std::shared_ptr<SoftwareSigner>> FromPEM(std::string_view pem);
  PublicKey Public() const override;
  Result<std::string> Sign(std::string_view digest, Hash h) override;
  Result<std::string> SignRawAttributes(std::string_view data, Hash h) override;

 private:
  PublicKey key_;
};

// The oldest error of this thread's OpenSSL queue as text, or fallback when
// the queue is empty; clears the queue, so the next failure starts clean.
std::string OpenSSLError(std::string_view fallback = "");

}  // namespace common
