#include "relay/signer.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "relay/json_util.h"

namespace relay {
namespace {

using nlohmann::json;

common::Result<int64_t> IntegerMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return common::Fail(common::Errorf("member \"{}\" does not fit a 64-bit integer", key));
    }
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return common::Fail(common::Errorf("member \"{}\" is a {}, not an integer", key, it->type_name()));
}

common::Result<double> NumberMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return common::Fail(common::Errorf("member \"{}\" is a {}, not a number", key, it->type_name()));
  double v = it->get<double>();
  if (!std::isfinite(v)) return common::Fail(common::Errorf("member \"{}\" is not finite", key));
  return v;
}

}  // namespace

common::Result<SignPayload> DecodeSignPayload(std::string_view text) {
  auto obj = detail::ParseObject(text);
  if (!obj) return common::Fail(obj.error());
  SignPayload p;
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
  auto page = IntegerMember(*obj, "page");
  if (!page) return common::Fail(page.error());
  p.Page = *page;
  struct {
    const char* key;
    double SignPayload::*field;
  } numbers[] = {{"llx", &SignPayload::LLX}, {"lly", &SignPayload::LLY}, {"scale", &SignPayload::Scale}};
  for (const auto& m : numbers) {
    auto v = NumberMember(*obj, m.key);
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
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace relay
