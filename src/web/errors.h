// How token errors reach a page: the error text, and when recognised the
// standard CKR name and an English hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace web {

// Standard PKCS#11 error names and their hints, in matching order.
const std::vector<std::pair<std::string_view, std::string_view>>& pkcs11ErrorMap();

struct PKCS11ErrorInfo {
  std::optional<std::string> code;
  std::optional<std::string> hint;
};

PKCS11ErrorInfo pkcs11ErrorInfo(const common::Error& err);

// {"error": message} plus "code" and "hint" when found.
nlohmann::ordered_json pkcs11ErrorResponse(const common::Error& err, const std::string& message);

// The "pkcs11: 0x%X: %s" text of the PKCS#11 code carried in err's chain,
// if any.
std::optional<std::string> pkcs11DriverText(const common::Error& err);

}  // namespace web
