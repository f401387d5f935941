/*
 * Joins the input and its update into one buffer and checks the update against the declared PDF/A
 * claim. When a rule broke and lower is not allowed, it logs, drops the level headers and answers
 * FailedPrecondition; otherwise it sets X-PDFA-Kept.
 */
#include "web/pdfa_answer.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "web/respond.h"
#include "web/status_map.h"

namespace web {

bool AnswerPDFA(httplib::Response& res, const pdfsign::sign::PDFAClaim& claim, std::string_view input,
                std::string_view update, bool allowLower) {
  std::string whole;
  whole.reserve(input.size() + update.size());
  whole.append(input);
  whole.append(update);
  std::vector<std::string> broken;
  // input.size() marks where the update begins inside whole.
  auto checked = pdfsign::sign::CheckPDFAUpdate(whole, input.size(), claim);
  if (checked) {
    broken = std::move(*checked);
  } else {
    // A check that cannot run counts as one broken rule, so it is refused too unless allowLower is
    // set.
    broken.push_back(fmt::format("the signed document could not be checked: {}", checked.error()));
  }
  if (!broken.empty() && !allowLower) {
    common::log::Printf("[PDF/A] {} not kept: {}", claim.Name(), fmt::join(broken, "; "));
    res.headers.erase("X-Signature-Level");
    res.headers.erase("X-Signature-Warning");
    nlohmann::ordered_json body;
    body["error"] = fmt::format("The document declares {}, which the signature could not keep: {}", claim.Name(),
                                fmt::join(broken, "; "));
    body["pdfa"] = claim.Name();
    body["broken"] = broken;
    WriteJSON(res, HttpStatus(common::ErrorKind::FailedPrecondition), body);
    return false;
  }
  res.set_header("X-PDFA-Kept", broken.empty() ? "true" : "false");
  return true;
}

}  // namespace web
