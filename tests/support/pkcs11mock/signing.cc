// RSA signatures as a token computes them for each mechanism: raw RSA on a
// block the caller padded, PKCS#1 v1.5 over bytes the caller framed, or hash
// then PKCS#1 v1.5 for the combined mechanisms.
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "model.h"

namespace pkcs11mock {
namespace {

const EVP_MD* CombinedHash(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_SHA1_RSA_PKCS:
      return EVP_sha1();
    case CKM_SHA256_RSA_PKCS:
      return EVP_sha256();
    case CKM_SHA384_RSA_PKCS:
      return EVP_sha384();
    case CKM_SHA512_RSA_PKCS:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Raw RSA needs the block to be a number below the modulus.
bool BelowModulus(EVP_PKEY* key, const Bytes& block) {
  BIGNUM* n = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) return false;
  BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()), nullptr);
  bool ok = m != nullptr && BN_cmp(m, n) < 0;
  BN_free(m);
  BN_free(n);
  return ok;
}

}  // namespace

bool IsSupportedSignMechanism(CK_MECHANISM_TYPE mech) {
  return mech == CKM_RSA_X_509 || mech == CKM_RSA_PKCS || CombinedHash(mech) != nullptr;
}

CK_RV SignWithKey(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const Bytes& input, Bytes* signature) {
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes tbs = input;
  int padding = RSA_PKCS1_PADDING;
  const EVP_MD* md = CombinedHash(mech);
  if (mech == CKM_RSA_X_509) {
    if (tbs.size() > k) return CKR_DATA_LEN_RANGE;
    tbs.insert(0, k - tbs.size(), '\0');
    if (!BelowModulus(key, tbs)) return CKR_DATA_INVALID;
    padding = RSA_NO_PADDING;
  } else if (mech == CKM_RSA_PKCS) {
    if (tbs.size() + 11 > k) return CKR_DATA_LEN_RANGE;
  } else if (md != nullptr) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &len, md, nullptr)) return CKR_FUNCTION_FAILED;
    tbs.assign(reinterpret_cast<char*>(digest), len);
  } else {
    return CKR_MECHANISM_INVALID;
  }

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) {
    return CKR_FUNCTION_FAILED;
  }
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return CKR_FUNCTION_FAILED;
  size_t siglen = k;
  signature->assign(k, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature->data()), &siglen,
                    reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) <= 0) {
    return CKR_FUNCTION_FAILED;
  }
  // RSA signatures are always k bytes; keep leading zeros if OpenSSL trimmed.
  signature->resize(siglen);
  if (siglen < k) signature->insert(0, k - siglen, '\0');
  return CKR_OK;
}

}  // namespace pkcs11mock
