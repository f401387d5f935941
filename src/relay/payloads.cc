/*
 * Encodes and decodes the JSON payloads of remote signing. The encoders use ordered_json, so
 * members appear in the order they are set, and they dump with invalid UTF-8 replaced. The decoder
 * reuses the strict member readers, so a missing member reads as "" or 0.
 */
#include "relay/payloads.h"

#include <nlohmann/json.hpp>

#include "relay/json_util.h"

namespace relay {
namespace {

using ordered = nlohmann::ordered_json;

std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, ordered::error_handler_t::replace); }

}  // namespace

std::string EncodePreparePayload(const preparePayload& p) {
  ordered j;
  j["hash_b64"] = p.HashB64;
  // Left out when empty, so the portal sees no content_sha256 when the document was not stored.
  if (!p.ContentSHA256.empty()) j["content_sha256"] = p.ContentSHA256;
  return Dump(j);
}

std::string EncodeSignResultPayload(const SignResultPayload& p) {
  ordered j;
  j["signed_pdf_b64"] = p.SignedPDFB64;
  return Dump(j);
}

std::string EncodeApprovalRequest(const ApprovalRequest& r) {
  ordered j;
  j["req_id"] = r.ReqID;
  j["doc_name"] = r.DocName;
  j["hash_b64"] = r.HashB64;
  j["ts"] = r.Ts;
  return Dump(j);
}

common::Result<ApprovalResponse> DecodeApprovalResponse(std::string_view text) {
  auto obj = detail::ParseObject(text);
  if (!obj) return common::Fail(obj.error());
  ApprovalResponse r;
  auto id = detail::StringMember(*obj, "req_id");
  if (!id) return common::Fail(id.error());
  // ts_approv must be a JSON integer; a float such as 1.5 fails the whole decode.
  auto ts = detail::IntegerMember(*obj, "ts_approv");
  if (!ts) return common::Fail(ts.error());
  auto sig = detail::StringMember(*obj, "sig");
  if (!sig) return common::Fail(sig.error());
  r.ReqID = std::move(*id);
  r.TsApprov = *ts;
  r.Sig = std::move(*sig);
  return r;
}

std::string EncodeApprovalResponse(const ApprovalResponse& r) {
  ordered j;
  j["req_id"] = r.ReqID;
  j["ts_approv"] = r.TsApprov;
  j["sig"] = r.Sig;
  return Dump(j);
}

}  // namespace relay
