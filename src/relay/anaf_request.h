// The payloads of ANAF requests through the tunnel, and the one lock that
// makes ANAF queries sequential for the whole program.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

// "anaf-request": "cmd" is "lista" or "descarca"; "zile" (left out when 0)
// the days for "lista", 0 or less meaning 60; "id" (left out when empty)
// the message for "descarca".
struct anafRequestPayload {
  std::string Cmd;  // "cmd"
  int64_t Zile = 0;  // "zile"
  std::string ID;   // "id"
};
// An object with "cmd" and "id" as text and "zile" a JSON integer that fits;
// null reads as an empty request.
[[nodiscard]] common::Result<anafRequestPayload> DecodeAnafRequestPayload(std::string_view json);
std::string EncodeAnafRequestPayload(const anafRequestPayload& p);

// A successful "anaf-result": the service's body in standard base64,
// unchanged, and its content type (left out when empty).
struct anafResultPayload {
  std::string BodyB64;      // "body_b64"
  std::string ContentType;  // "content_type"
};
std::string EncodeAnafResultPayload(const anafResultPayload& p);

// Serialises ANAF queries, whichever tunnel or thread asks: it keeps the
// client's cookie table to one thread and the token from being asked to
// sign two handshakes at once. Held until the answer has been sent. Timed,
// so that a stopped tunnel's handler stops waiting for it.
extern std::timed_mutex anafMu;

}  // namespace relay
