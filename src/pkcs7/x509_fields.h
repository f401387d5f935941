// The two certificate fields that identify a signer (issuer name and serial
// number) in the encodings a SignerInfo carries them.
#pragma once

#include <string>

#include <openssl/x509.h>

namespace pkcs7 {

// The DER encoding of a name; "" when it cannot be encoded.
std::string NameDER(const X509_NAME* name);

// The content octets of the certificate's serial number INTEGER.
std::string SerialContent(const X509* x);

}  // namespace pkcs7
