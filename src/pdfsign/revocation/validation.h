// Long-term validation data: which certificates a signature's validation
// needs status for, and whether given OCSP responses and CRLs provide it.
// Shared by the collector that fetches the data and the reader that
// measures a written document, so both apply the same rules:
//
// - every certificate from the signer (and from the timestamp authority)
//   up to a self-signed trust anchor needs its issuer at hand;
// - every certificate but the anchor needs an OCSP response signed by its
//   issuer or by a responder the issuer delegated to, or a CRL signed by
//   its issuer;
// - a delegated responder's own certificate needs status too, unless it
//   carries id-pkix-ocsp-nocheck.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"

namespace pdfsign::revocation {

// The issuer of cert among pool: its subject names cert's issuer and its key
// verifies cert's signature. Null when there is none.
const common::Certificate* FindIssuer(const common::Certificate& cert, const std::vector<common::Certificate>& pool);
bool IsSelfSigned(const common::Certificate& cert);
bool HasOCSPNoCheck(const common::Certificate& cert);

// What one OCSP response (complete DER OCSPResponse) says about cert, when
// it is a successful answer about cert signed by issuer or by its delegate.
struct OCSPAnswer {
  bool revoked = false;
  common::Certificate responder;  // empty when the issuer signed itself
  std::chrono::system_clock::time_point producedAt;
};
std::optional<OCSPAnswer> OCSPFor(const std::string& der, const common::Certificate& cert,
                                  const common::Certificate& issuer);

// Whether a CRL (DER) signed by issuer covers cert; the value tells whether
// it lists cert as revoked.
std::optional<bool> CRLFor(const std::string& der, const common::Certificate& cert, const common::Certificate& issuer);

struct ValidationEvidence {
  std::vector<common::Certificate> pool;  // every certificate at hand
  std::vector<std::string> ocsps;         // DER OCSPResponses
  std::vector<std::string> crls;          // DER CertificateLists
};

// What evidence lacks to validate each chain that starts at starts, one
// English text per item; empty when nothing is missing. OCSP responses
// produced before notBefore do not count.
std::vector<std::string> MissingValidationData(const std::vector<common::Certificate>& starts,
                                               const ValidationEvidence& evidence,
                                               std::chrono::system_clock::time_point notBefore);

}  // namespace pdfsign::revocation
