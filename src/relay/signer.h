// The two-phase signing back end of remote requests, and the request
// payload it works from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

// The payload of "prepare-request" and "sign-request". Page 0 or less
// means 1, scale 0 or less means 1; the signers apply that, the payload
// keeps the values as received (they enter the cache and bind keys).
struct SignPayload {
  std::string PDFB64;              // "pdf_b64": the PDF, standard base64; may be empty
  std::string ContentSHA256;       // "content_sha256": a stored PDF's hash instead
  std::string DocName;             // "doc_name": shown on the phone
  int64_t Page = 0;                // "page": 1-based
  double LLX = 0;                  // "llx": lower-left corner of the signature box
  double LLY = 0;                  // "lly"
  double Scale = 0;                // "scale": factor of the 210 x 70 box
  std::string Reason;              // "reason"
  std::string ExpectedCertSHA256;  // "expected_cert_sha256": the certificate that must sign

  bool operator==(const SignPayload&) const = default;
};

// Strict decoding: a JSON object whose known members have their own types
// (text or null; "page" a JSON integer that fits; the coordinates and the
// scale finite numbers), and whose signature box, corrected as the signers
// correct it, has finite corners. Unknown members are ignored. The error
// says what is wrong; request handlers answer with their own text.
[[nodiscard]] common::Result<SignPayload> DecodeSignPayload(std::string_view json);

// The members in the order of the table above; "content_sha256" and
// "expected_cert_sha256" are left out when empty.
std::string EncodeSignPayload(const SignPayload& p);

// The answer of Sign when the preparation that was approved is not the one
// the signer holds (never made, completed already, or replaced by a later
// preparation of the same document).
inline constexpr std::string_view kPreparedStateGone =
    "pregătirea documentului nu mai există pe agent (posibil repornit); documentul trebuie re-pregătit și "
    "re-aprobat";

// Prepares a document (HashToSign gives the digest the phone approves) and,
// once the approval is verified, completes that same preparation (Sign
// gives the signed PDF). Sign is given the digest the phone approved and
// completes only a preparation with exactly that digest: between the
// approval and the signature another request may complete the preparation
// and a new one, with a new signing time, take its place. Implementations
// are safe to call from several request threads at once.
class Signer {
 public:
  virtual ~Signer() = default;
  [[nodiscard]] virtual common::Result<std::string> HashToSign(std::string_view pdf, const SignPayload& p) = 0;
  [[nodiscard]] virtual common::Result<std::string> Sign(std::string_view pdf, const SignPayload& p,
                                                         std::string_view approvedDigest) = 0;
};

}  // namespace relay
