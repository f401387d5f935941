// Helpers shared by the token tests.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/crypto.h"

namespace pkcs11_test {

// Verifies an RSA PKCS#1 v1.5 signature over a finished digest.
inline bool VerifyDigest(const common::PublicKey& key, common::Hash h, const std::string& digest,
                         const std::string& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, common::HashMD(h)) > 0 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Verifies an RSA PKCS#1 v1.5 signature over the data itself.
inline bool VerifyData(const common::PublicKey& key, common::Hash h, const std::string& data,
                       const std::string& sig) {
  return VerifyDigest(key, h, common::Digest(h, data), sig);
}

}  // namespace pkcs11_test
