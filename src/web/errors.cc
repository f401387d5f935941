/*
 * Maps token errors to a standard CKR name and an English hint. pkcs11ErrorInfo first uses the
 * return code pkcs11::ReturnCodeOf finds in the error. Failing that, it uses the codes the error
 * only quotes, matching their names against the ordered table from pkcs11ErrorMap.
 * pkcs11ErrorResponse puts the result beside the caller's message in JSON.
 */
#include "web/errors.h"

#include <fmt/format.h>

#include "pkcs11/errors.h"

namespace web {

// Built once, on first use. Its order decides which name wins when an error quotes several codes.
const std::vector<std::pair<std::string_view, std::string_view>>& pkcs11ErrorMap() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kMap = {
      {"CKR_DEVICE_ERROR",
       "The token returned a generic device error. Common cause: the token's firmware refused the requested "
       "signing mechanism (some eIDAS-qualified tokens, e.g. EnterSafe ePass2003, only support CKM_<HASH>_RSA_PKCS "
       "\u2014 see docs/PDF-SIGNING.md)."},
      {"CKR_DEVICE_REMOVED",
       "The smart card was disconnected during the operation. Reconnect the token and re-authenticate."},
      {"CKR_TOKEN_NOT_PRESENT", "No smart card / token is connected to the selected slot."},
      {"CKR_PIN_INCORRECT", "The PIN you entered is incorrect."},
      {"CKR_PIN_LOCKED",
       "The token PIN is locked after too many incorrect attempts. Unlock it using your CA's tools (PUK)."},
      {"CKR_USER_NOT_LOGGED_IN", "The token session is not authenticated. Please authenticate again."},
      {"CKR_SESSION_HANDLE_INVALID",
       "The signing session has expired or was invalidated. Please authenticate again."},
      {"CKR_FUNCTION_FAILED",
       "The PKCS#11 module returned a generic failure. Try reconnecting the token and re-authenticating."},
      {"CKR_SLOT_ID_INVALID",
       "The selected smart card slot is no longer valid. Reconnect the token and try again."},
  };
  return kMap;
}

namespace {

std::optional<std::pair<std::string_view, std::string_view>> Known(const std::string& name) {
  for (const auto& kv : pkcs11ErrorMap()) {
    if (kv.first == name) return kv;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pkcs11DriverText(const common::Error& err) {
  auto rv = pkcs11::ReturnCodeOf(err);
  if (!rv) return std::nullopt;
  // The code is printed in upper-case hexadecimal without padding, followed by its standard name.
  return fmt::format("pkcs11: 0x{:X}: {}", *rv, pkcs11::ReturnCodeName(*rv));
}

PKCS11ErrorInfo pkcs11ErrorInfo(const common::Error& err) {
  PKCS11ErrorInfo info;
  if (auto rv = pkcs11::ReturnCodeOf(err)) {
    if (auto kv = Known(pkcs11::ReturnCodeName(*rv))) {
      info.code = std::string(kv->first);
      info.hint = std::string(kv->second);
    } else {
      // An unlisted code gets the driver text as its code and no hint. pkcs11DriverText has a
      // value here because it tests the same ReturnCodeOf that just succeeded.
      info.code = *pkcs11DriverText(err);
    }
    return info;
  }
  // Codes an error only quotes are named when the map knows them, the
  // earliest in the map first.
  if (const auto* quoted = common::As<pkcs11::QuotedCodesDetail>(err)) {
    // The table is the outer loop. So if an error quotes CKR_PIN_INCORRECT and then
    // CKR_DEVICE_ERROR, CKR_DEVICE_ERROR is reported, with its hint.
    for (const auto& kv : pkcs11ErrorMap()) {
      for (CK_RV rv : quoted->codes) {
        if (pkcs11::ReturnCodeName(rv) != kv.first) continue;
        info.code = std::string(kv.first);
        info.hint = std::string(kv.second);
        return info;
      }
    }
  }
  // When there is no carried code and no quoted code the table knows, both members stay empty.
  return info;
}

// The error field is the caller's message, not the error's text; code and hint follow it only when
// found.
nlohmann::ordered_json pkcs11ErrorResponse(const common::Error& err, const std::string& message) {
  nlohmann::ordered_json j;
  j["error"] = message;
  auto info = pkcs11ErrorInfo(err);
  if (info.code) j["code"] = *info.code;
  if (info.hint) j["hint"] = *info.hint;
  return j;
}

}  // namespace web
