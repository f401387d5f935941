// The client certificate's private key as OpenSSL sees it, while the key
// itself stays on the token: every private-key operation of the TLS
// handshake is handed to a common::Signer.
#pragma once

#include <memory>

#include <openssl/evp.h>

#include "common/crypto.h"
#include "common/error.h"

namespace anaf {

using KeyHandle = std::shared_ptr<EVP_PKEY>;

// An RSA key with the signer's public half whose signatures are made by
// signer (PKCS#1 v1.5 over the digest the handshake asks for). The key
// keeps the signer alive. Only RSA signers are supported: the handshake's
// signature schemes are restricted to RSA PKCS#1 v1.5, since a token
// signer makes no RSA-PSS signatures.
[[nodiscard]] common::Result<KeyHandle> TokenKey(std::shared_ptr<common::Signer> signer);

}  // namespace anaf
