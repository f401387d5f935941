// The parts of the PDF signing endpoint that depend on the request alone:
// where the signature goes and how the download is named.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/crypto.h"
#include "pkcs11/client.h"
#include "web/form.h"

namespace web {

// The visible signature's page and rectangle read from the form. A field
// that is absent takes its default (page 1, rectangle 350, 50, 560, 120); a
// field that is present but not a number counts as 0. A "scale" above 0
// sizes the rectangle from its lower-left corner to 210 × 70 times the scale.
struct PlacementFields {
  uint32_t Page = 1;
  double LowerLeftX = 350, LowerLeftY = 50, UpperRightX = 560, UpperRightY = 120;
};
PlacementFields ReadPlacement(const Form& form);

// The token signer of one PDF request: it holds deviceMu (the handler's
// device lock) only while the token signs, and refuses to sign once cert is
// no longer the certificate selected on client (a logout or another choice
// in between). Keeps inner's combined mechanism, if any.
std::shared_ptr<common::Signer> DeviceLocked(std::shared_ptr<common::Signer> inner, common::Certificate cert,
                                             std::mutex& deviceMu, pkcs11::ChipkeyClientInterface& client);

// The Content-Disposition value of the signed download of uploadedName.
std::string SignedDisposition(const std::string& uploadedName);

}  // namespace web
