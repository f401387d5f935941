// A signer for laboratory tests of the tunnel, the approval path and the
// portal's handling of results: it touches neither a token nor the PDF.
#pragma once

#include "relay/signer.h"

namespace relay {

// HashToSign gives the SHA-256 of the bytes; Sign gives the bytes followed
// by "|QES-SIGNED-TEST" when the approved digest is that SHA-256. The result
// is not a signed PDF. Stateless.
class SoftwareTestSigner : public Signer {
 public:
  [[nodiscard]] common::Result<std::string> HashToSign(std::string_view pdf, const SignPayload& p) override;
  [[nodiscard]] common::Result<std::string> Sign(std::string_view pdf, const SignPayload& p,
                                                 std::string_view approvedDigest) override;
};

}  // namespace relay
