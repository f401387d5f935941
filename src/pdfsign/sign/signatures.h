// Internal to the engine: the signatures of a document as the long-term
// update needs them (what to gather validation data for, and the /Contents
// each VRI entry is keyed by).
#pragma once

#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "pdfsign/sign/pdf_reader.h"

namespace pdfsign::sign {

struct SignatureParts {
  std::string Contents;  // the /Contents string, padding included
  bool DocumentTimestamp = false;
  common::Certificate Signer;  // the signer, or the authority of a document timestamp
  std::vector<common::Certificate> Certs;
  // The signature timestamp's authority and certificates (empty when none).
  common::Certificate StampSigner;
  std::vector<common::Certificate> StampCerts;
};

// Every signature and document timestamp reachable from the form, in the
// order they were made. Signatures whose CMS does not parse are left out.
common::Result<std::vector<SignatureParts>> ReadSignatureParts(PdfReader& reader);

}  // namespace pdfsign::sign
