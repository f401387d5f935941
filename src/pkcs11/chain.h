// Completing a certificate chain from a pool of certificates and, where the
// pool has no issuer, from the CA-issuers addresses named in the
// certificates themselves.
#pragma once

#include <string>
#include <vector>

#include "common/crypto.h"

namespace pkcs11 {

inline constexpr int kAIAMaxFetches = 4;
inline constexpr long kAIAFetchTimeoutMs = 5000;
inline constexpr size_t kAIAMaxBytes = 1 << 20;

// The chain of leaf, leaf first, up to a self-signed CA certificate or as far
// as it could be built. Never fails: a missing issuer, a failed download or a
// cap only ends the chain early (and is logged). Downloads are cached for the
// life of the process.
std::vector<common::Certificate> ResolveChain(const common::Certificate& leaf,
                                              std::vector<common::Certificate> pool);

// The CA-issuers addresses of the certificate's Authority Information Access.
std::vector<std::string> CAIssuerURLs(const common::Certificate& cert);

// An HTTP(S) GET of one certificate (5 s in total, at most 1 MiB read), as
// DER, PEM or a sequence of DER certificates.
common::Result<common::Certificate> DownloadAndParseCert(const std::string& url);

// Parses the body of an issuer download.
common::Result<common::Certificate> ParseDownloadedCert(const std::string& body);

}  // namespace pkcs11
