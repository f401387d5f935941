// The RFC 3161 timestamp client: asks a timestamp authority for a token over
// some bytes (the document for a document timestamp, the signature value for
// a signature timestamp) and checks the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/error.h"

namespace pdfsign::sign {

// The timestamp authority; an empty URL means no timestamp.
struct TSA {
  std::string URL;
  std::string Username;
  std::string Password;
};

// The whole exchange with the authority is bounded: a silent authority would
// otherwise hold the token (and every other local request) indefinitely.
inline constexpr std::chrono::seconds kTSATimeLimit{60};

// The largest timestamp response read; a larger one is refused. A response
// is a few KiB (the token and the authority's certificates); the cap only
// keeps an authority from making the agent hold an unbounded answer.
inline constexpr std::size_t kTSAMaxResponseBytes = 1 << 20;

// Posts a TimeStampReq for hash(data) (certReq true, no nonce, no policy) and
// returns the raw response body.
common::Result<std::string> GetTSA(const TSA& tsa, common::Hash hash, std::string_view data,
                                   std::chrono::milliseconds timeLimit = kTSATimeLimit);

// The same for bytes the caller has already hashed with hash: a document
// timestamp over a large document hashes its byte ranges in place.
common::Result<std::string> GetTSAForDigest(const TSA& tsa, common::Hash hash, std::string_view digest,
                                            std::chrono::milliseconds timeLimit = kTSATimeLimit);

// A parsed, granted timestamp response.
struct TimestampResponse {
  std::string RawToken;  // the TimeStampToken (a ContentInfo), DER
  std::chrono::system_clock::time_point Time;
  std::string HashedMessage;  // the digest the authority stamped
};

// Parses a TimeStampResp: a status other than granted is an error; the
// token's CMS signature is verified when it carries certificates.
common::Result<TimestampResponse> ParseTimestampResponse(std::string_view response);

// ParseTimestampResponse, then refuses a token that stamps anything other
// than digest: an authority that answers for other data would otherwise
// leave a timestamp in the signature that no verifier accepts.
common::Result<TimestampResponse> ParseTimestampResponseFor(std::string_view response, std::string_view digest);

}  // namespace pdfsign::sign
