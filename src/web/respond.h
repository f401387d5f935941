// Small helpers shared by the endpoints for writing answers.
#pragma once

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace web {

// Writes a JSON answer. Texts that are not valid UTF-8 (a token label, an
// error from a driver) are written with replacement characters rather than
// failing the answer.
void WriteJSON(httplib::Response& res, int status, const nlohmann::ordered_json& body);

inline nlohmann::ordered_json ErrorBody(const std::string& text) {
  nlohmann::ordered_json j;
  j["error"] = text;
  return j;
}

inline constexpr const char* kSessionNotActive =
    "Session is not active - it may have been superseded by another login. Please authenticate again.";

}  // namespace web
