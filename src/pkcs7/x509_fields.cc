/*
 * Converts OpenSSL certificate fields into the byte forms a SignerInfo stores, returning "" when
 * OpenSSL cannot encode them.
 */
#include "pkcs7/x509_fields.h"

#include <openssl/crypto.h>

#include "pkcs7/der.h"

namespace pkcs7 {

std::string NameDER(const X509_NAME* name) {
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(name, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Encodes the serial as a full DER INTEGER, then parses it back to keep only the content octets;
// for example, serial 5 gives the single byte 0x05.
std::string SerialContent(const X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &buf);
  if (n <= 0) return {};
  std::string full(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  auto e = der::ParseSingle(full);
  return e ? std::string(e->content) : std::string();
}

}  // namespace pkcs7
