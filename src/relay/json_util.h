// Internal to the relay package: strict reading of the small JSON files and
// frames, and base64 with a decoding error worth showing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace relay::detail {

// Standard base64 with padding; the error names the first bad input byte.
[[nodiscard]] common::Result<std::string> DecodeBase64(std::string_view text);

// A JSON object from text; anything else is an error with the parser's text.
[[nodiscard]] common::Result<nlohmann::json> ParseObject(std::string_view text);

// The member as text: absent or null gives "", another type is an error.
[[nodiscard]] common::Result<std::string> StringMember(const nlohmann::json& obj, const char* key);
// The member as a JSON integer that fits 64 bits: absent or null gives 0; a
// number written with a fraction or exponent, or out of range, is an error.
[[nodiscard]] common::Result<int64_t> IntegerMember(const nlohmann::json& obj, const char* key);
// The member as a finite number: absent or null gives 0.
[[nodiscard]] common::Result<double> NumberMember(const nlohmann::json& obj, const char* key);
// The member as a boolean: absent or null gives false, another type is an error.
[[nodiscard]] common::Result<bool> BoolMember(const nlohmann::json& obj, const char* key);

}  // namespace relay::detail
