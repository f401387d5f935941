// The payloads of remote signing besides the request itself: the answers
// to prepare and sign requests, and the two sides of a phone approval.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

// A successful "prepare-result": the digest the phone must approve, and the
// stored document's hash ("" when it was not stored; then left out).
struct preparePayload {
  std::string HashB64;        // "hash_b64"
  std::string ContentSHA256;  // "content_sha256"
};
std::string EncodePreparePayload(const preparePayload& p);

// A successful "sign-result".
struct SignResultPayload {
  std::string SignedPDFB64;  // "signed_pdf_b64"
};
std::string EncodeSignResultPayload(const SignResultPayload& p);

// What the agent asks the phone to approve ("approval-request").
struct ApprovalRequest {
  std::string ReqID;    // "req_id"
  std::string DocName;  // "doc_name"
  std::string HashB64;  // "hash_b64"
  int64_t Ts = 0;       // "ts": Unix seconds when sent
};
std::string EncodeApprovalRequest(const ApprovalRequest& r);

// The phone's approval: embedded in a two-phase "sign-request", or the
// payload of an "approval-response".
struct ApprovalResponse {
  std::string ReqID;    // "req_id"
  int64_t TsApprov = 0; // "ts_approv": Unix seconds of the approval
  std::string Sig;      // "sig": standard base64 of r then s, 32 bytes each
};
// Strict like the request payload: an object, texts as text, "ts_approv" a
// JSON integer that fits.
[[nodiscard]] common::Result<ApprovalResponse> DecodeApprovalResponse(std::string_view json);
std::string EncodeApprovalResponse(const ApprovalResponse& r);

}  // namespace relay
