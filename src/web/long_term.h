// The baseline level of a PDF answer: the form fields that ask for one,
// the long-term updates, the level measured on the written file and the
// headers that report it. Shared by /api/sign-pdf and /api/extend-pdf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "common/error.h"
#include "pdfsign/sign/sign.h"
#include "web/form.h"

namespace web {

// "level" (absent: the legacy signature) and "allow_lower" ("true").
struct LevelRequest {
  std::optional<pdfsign::sign::Level> Level;
  bool AllowLower = false;
};
// An unknown level, or a timestamped level without an authority, is an
// InvalidArgument error with the text the page gets.
common::Result<LevelRequest> ReadLevelFields(const Form& form, const std::string& tsaURL);

// The timestamp authority of a request: "tsa_url", or CHIPKEY_TSA_URL when
// the field is absent.
std::string TSAURLField(const Form& form);

// What a level request ended with.
struct LevelOutcome {
  std::string Appended;  // the long-term updates to send after the document
  pdfsign::sign::Level Reached = pdfsign::sign::Level::Legacy;
  std::vector<std::string> Missing;
};

// Adds the long-term updates the level asks for to the document input
// followed by update (empty when there is none) and measures the result:
// the newest signature when newestOnly, else the lowest of all. The error
// is a failure to build the updates.
common::Result<LevelOutcome> ReachLevel(std::string_view input, std::string_view update, pdfsign::sign::Level level,
                                        const pdfsign::sign::TSA& tsa, bool newestOnly);

// When the level was reached, or a lower one is allowed, sets the level
// headers (X-Signature-Level, X-Signature-Warning naming what is missing)
// and returns true; otherwise answers 500 with {"error", "level",
// "missing"} and returns false: a lower level is never sent silently.
bool AnswerLevel(httplib::Response& res, const LevelRequest& request, const LevelOutcome& outcome);

// A header-safe form of text: control characters and bytes outside ASCII
// are percent-encoded.
std::string HeaderSafe(std::string_view text);

}  // namespace web
