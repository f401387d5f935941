// This file alone uses OpenSSL's RSA_METHOD, deprecated in OpenSSL 3 but
// still the one way to give libssl a key whose signatures are made
// elsewhere without writing a provider. CMake compiles it with
// OPENSSL_API_COMPAT=0x10101000L.
#include "anaf/token_key.h"

#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

namespace anaf {
namespace {

// The signer travels in the RSA object's ex_data slot; the slot's free
// function drops it with the key.
struct SignerRef {
  std::shared_ptr<common::Signer> signer;
};

void FreeSignerRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SignerRef*>(ptr); }

int SignerIndex() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSignerRef);
  return index;
}

bool HashOfNID(int nid, common::Hash* h) {
  switch (nid) {
    case NID_sha1: *h = common::Hash::SHA1; return true;
    case NID_sha224: *h = common::Hash::SHA224; return true;
    case NID_sha256: *h = common::Hash::SHA256; return true;
    case NID_sha384: *h = common::Hash::SHA384; return true;
    case NID_sha512: *h = common::Hash::SHA512; return true;
    default: return false;
  }
}

// Called by RSA_sign with the digest the handshake wants signed; must write
// the whole PKCS#1 v1.5 signature, which the token signer makes.
int SignWithToken(int type, const unsigned char* m, unsigned int mLen, unsigned char* sigret, unsigned int* siglen,
                  const RSA* rsa) {
  auto* ref = static_cast<SignerRef*>(RSA_get_ex_data(rsa, SignerIndex()));
  common::Hash h;
  if (ref == nullptr || !HashOfNID(type, &h)) {
    ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE);
    return 0;
  }
  auto sig = ref->signer->Sign(std::string_view(reinterpret_cast<const char*>(m), mLen), h);
  if (!sig || sig->size() > static_cast<size_t>(RSA_size(rsa))) {
    ERR_raise(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  std::memcpy(sigret, sig->data(), sig->size());
  *siglen = static_cast<unsigned int>(sig->size());
  return 1;
}

// One method for every token key, made once and kept for the process's
// life (keys made with it may outlive any client).
const RSA_METHOD* TokenMethod() {
  static RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (m != nullptr) {
      RSA_meth_set1_name(m, "chipkey token signer");
      RSA_meth_set_sign(m, SignWithToken);
    }
    return m;
  }();
  return method;
}

}  // namespace

common::Result<KeyHandle> TokenKey(std::shared_ptr<common::Signer> signer) {
  if (!signer) return common::Fail("no token signer");
  common::PublicKey pub = signer->Public();
  if (!pub || EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_RSA) {
    return common::Fail("the token key is not an RSA key");
  }
  const RSA_METHOD* method = TokenMethod();
  int index = SignerIndex();
  if (method == nullptr || index < 0) return common::Fail("RSA method: " + common::OpenSSLError());

  const RSA* pubRSA = EVP_PKEY_get0_RSA(pub.get());
  RSA* rsa = pubRSA != nullptr ? RSAPublicKey_dup(pubRSA) : nullptr;
  if (rsa == nullptr) return common::Fail("RSA key: " + common::OpenSSLError());
  RSA_set_method(rsa, method);
  auto ref = std::make_unique<SignerRef>(SignerRef{std::move(signer)});
  if (RSA_set_ex_data(rsa, index, ref.get()) != 1) {
    RSA_free(rsa);
    return common::Fail("RSA key: " + common::OpenSSLError());
  }
  (void)ref.release();  // owned by the key from here on
  EVP_PKEY* key = EVP_PKEY_new();
  if (key == nullptr || EVP_PKEY_assign_RSA(key, rsa) != 1) {
    EVP_PKEY_free(key);
    RSA_free(rsa);
    return common::Fail("RSA key: " + common::OpenSSLError());
  }
  return KeyHandle(key, EVP_PKEY_free);
}

}  // namespace anaf
