// The revocation data embedded in a signature as Adobe's
// revocationInfoArchival signed attribute: the OCSP responses and CRLs that
// were valid at signing time, carried as raw DER so a verifier need not go
// online later.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "pkcs7/der.h"

namespace pdfsign::revocation {

// The attribute type, adbe-revocationInfoArchival.
extern const pkcs7::der::ObjectIdentifier OIDRevocationInfoArchival;

struct OtherRevInfo {
  pkcs7::der::ObjectIdentifier Type;
  std::string Value;  // raw DER
  bool empty() const { return Type.empty() && Value.empty(); }
};

struct InfoArchival {
  std::vector<std::string> CRL;   // complete DER CertificateLists
  std::vector<std::string> OCSP;  // complete DER OCSPResponses
  OtherRevInfo Other;

  // Append one item unchanged. The DER is not examined.
  common::Status AddCRL(std::string_view der);
  common::Status AddOCSP(std::string_view der);

  // The record's DER SEQUENCE; an empty record is an empty SEQUENCE.
  std::string Marshal() const;
  // Reads a record written by Marshal (or any conforming encoder).
  static common::Result<InfoArchival> Unmarshal(std::string_view der);
};

// The JSON object kept in a prepared signing state:
// {"CRL": null|[item...], "OCSP": null|[item...], "Other": {"Type": null, "Value": null}}
// where each item is {"Class":0,"Tag":0,"IsCompound":false,"Bytes":null,
// "FullBytes": base64 DER}. Only FullBytes is read back.
nlohmann::json ToJSON(const InfoArchival& ia);
common::Result<InfoArchival> FromJSON(const nlohmann::json& j);

// Supplies revocation data for cert, whose issuer is given (null for the last
// certificate of a chain). An error ends the signing.
using RevocationFunction = std::function<common::Status(
    const common::Certificate& cert, const common::Certificate* issuer, InfoArchival& ia)>;

}  // namespace pdfsign::revocation
