// The parts of the PDF signing endpoint that depend on the request alone:
// where the signature goes and how the download is named.
#pragma once

#include <cstdint>
#include <string>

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

// The Content-Disposition value of the signed download of uploadedName.
std::string SignedDisposition(const std::string& uploadedName);

}  // namespace web
