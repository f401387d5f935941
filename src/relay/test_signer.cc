/*
 * Works on the raw bytes only: HashToSign returns their SHA-256 digest, and Sign accepts only that
 * same digest. Any other digest gets a NotFound error carrying the text the real signer gives for
 * a vanished preparation.
 */
#include "relay/test_signer.h"

#include "common/crypto.h"

namespace relay {

common::Result<std::string> SoftwareTestSigner::HashToSign(std::string_view pdf, const SignPayload&) {
  return common::Digest(common::Hash::SHA256, pdf);
}

common::Result<std::string> SoftwareTestSigner::Sign(std::string_view pdf, const SignPayload&,
                                                     std::string_view approvedDigest) {
  if (common::Digest(common::Hash::SHA256, pdf) != approvedDigest) {
    return common::Fail(common::ErrorKind::NotFound, std::string(kPreparedStateGone));
  }
  std::string out(pdf);
  out += "|QES-SIGNED-TEST";
  return out;
}

}  // namespace relay
