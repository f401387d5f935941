/*
 * Turns the JSON text of a prepare or sign request into a SignPayload and back. Decoding stops at
 * the first member whose type is wrong and returns that error, then refuses a signature box whose
 * far corner is not finite. Encoding writes the members in a fixed order.
 */
#include "relay/signer.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "relay/json_util.h"

namespace relay {

common::Result<SignPayload> DecodeSignPayload(std::string_view text) {
  auto obj = detail::ParseObject(text);
  if (!obj) return common::Fail(obj.error());
  SignPayload p;
  // Member pointers let one loop fill all five text members from their JSON keys.
  struct {
    const char* key;
    std::string SignPayload::*field;
  } texts[] = {{"pdf_b64", &SignPayload::PDFB64},   {"content_sha256", &SignPayload::ContentSHA256},
               {"doc_name", &SignPayload::DocName}, {"reason", &SignPayload::Reason},
               {"expected_cert_sha256", &SignPayload::ExpectedCertSHA256}};
  for (const auto& m : texts) {
    auto v = detail::StringMember(*obj, m.key);
    if (!v) return common::Fail(v.error());
    p.*m.field = std::move(*v);
  }
  auto page = detail::IntegerMember(*obj, "page");
  if (!page) return common::Fail(page.error());
  p.Page = *page;
  struct {
    const char* key;
    double SignPayload::*field;
  } numbers[] = {{"llx", &SignPayload::LLX}, {"lly", &SignPayload::LLY}, {"scale", &SignPayload::Scale}};
  for (const auto& m : numbers) {
    auto v = detail::NumberMember(*obj, m.key);
    if (!v) return common::Fail(v.error());
    p.*m.field = *v;
  }
  // Finite members can still give an infinite box (a scale of 1e308); no
  // page could hold it, and the engine must never see it.
  double scale = p.Scale > 0 ? p.Scale : 1;
  if (!std::isfinite(p.LLX + 210 * scale) || !std::isfinite(p.LLY + 70 * scale)) {
    return common::Fail("the signature box is not finite");
  }
  return p;
}

std::string EncodeSignPayload(const SignPayload& p) {
  nlohmann::ordered_json j;
  j["pdf_b64"] = p.PDFB64;
  if (!p.ContentSHA256.empty()) j["content_sha256"] = p.ContentSHA256;
  j["doc_name"] = p.DocName;
  j["page"] = p.Page;
  j["llx"] = p.LLX;
  j["lly"] = p.LLY;
  j["scale"] = p.Scale;
  j["reason"] = p.Reason;
  if (!p.ExpectedCertSHA256.empty()) j["expected_cert_sha256"] = p.ExpectedCertSHA256;
  // With the replace handler, invalid UTF-8 in a text member becomes a replacement character
  // instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace relay
