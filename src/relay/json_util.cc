/*
 * Strict readers over nlohmann::json for the relay's small objects. Each member helper treats an
 * absent or null member as its type's zero value, and any other wrong type as an error that names
 * the key and the type it found. ParseObject and DecodeBase64 turn parser and decoder failures
 * into error results instead of exceptions or a bare false.
 */
#include "relay/json_util.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace relay::detail {

common::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  if (common::Base64Decode(text, out)) return out;
  // Find the first byte that spoils it, as far as a simple scan can tell.
  auto ok = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
  size_t i = 0;
  while (i < text.size() && ok(text[i])) ++i;
  // If the characters are valid up to the end or up to padding, the fault is placed at the last
  // full group of four. For example, a 10-character input with no bad byte gives index 10 - 10 % 4
  // = 8.
  if (i == text.size() || text[i] == '=') i = text.size() - text.size() % 4;
  return common::Fail(common::Errorf("illegal base64 data at input byte {}", i));
}

common::Result<nlohmann::json> ParseObject(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return common::Fail(common::Errorf("expected a JSON object, got {}", j.type_name()));
    return j;
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string(e.what()));
  }
}

common::Result<std::string> StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return common::Fail(common::Errorf("member \"{}\" is a {}, not a string", key, it->type_name()));
  return it->get<std::string>();
}

common::Result<int64_t> IntegerMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // An unsigned value above INT64_MAX, such as 2^63, is refused instead of wrapping to a negative
  // number.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return common::Fail(common::Errorf("member \"{}\" does not fit a 64-bit integer", key));
    }
    return static_cast<int64_t>(v);
  }
  // The parser turns an integer too big for 64 bits into a float.
  if (it->is_number_integer()) return it->get<int64_t>();
  return common::Fail(common::Errorf("member \"{}\" is a {}, not an integer", key, it->type_name()));
}

common::Result<double> NumberMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return common::Fail(common::Errorf("member \"{}\" is a {}, not a number", key, it->type_name()));
  double v = it->get<double>();
  // Non-finite values are refused, so callers only ever receive finite doubles.
  if (!std::isfinite(v)) return common::Fail(common::Errorf("member \"{}\" is not finite", key));
  return v;
}

common::Result<bool> BoolMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return common::Fail(common::Errorf("member \"{}\" is a {}, not a boolean", key, it->type_name()));
  return it->get<bool>();
}

}  // namespace relay::detail
