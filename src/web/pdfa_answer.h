// Whether a signed answer kept the PDF/A its input declares: measured on
// the written file, reported in X-PDFA-Kept, and a file that broke a rule
// refused unless the page allowed it. Shared by /api/sign-pdf and
// /api/extend-pdf.
#pragma once

#include <string_view>

#include <httplib.h>

#include "pdfsign/sign/pdfa.h"

namespace web {

// Checks the updates (update, written after input) against claim. When
// every rule holds, or allowLower is set, sets X-PDFA-Kept ("true" or
// "false") and returns true; otherwise answers with {"error", "pdfa",
// "broken"}, drops the level headers already set and returns false.
bool AnswerPDFA(httplib::Response& res, const pdfsign::sign::PDFAClaim& claim, std::string_view input,
                std::string_view update, bool allowLower);

}  // namespace web
