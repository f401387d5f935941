/*
 * Checks how pkcs11ErrorInfo finds a PKCS#11 return code and its hint in an error. A return-code
 * error anywhere in a chain built with common::W comes first, and codes attached by
 * pkcs11::QuotingCodes are the fallback. Codes are never read from message text, and a cause
 * formatted without common::W is not followed. A quoted code whose name has no map entry yields
 * neither code nor hint.
 */
#include <gtest/gtest.h>

#include "pkcs11/errors.h"
#include "web/errors.h"

namespace web {
namespace {

TEST(PKCS11ErrorInfo, CodeFromTheChainElseFromQuotedCodes) {
  struct Case {
    const char* name;
    common::Error err;
    // A nullopt means pkcs11ErrorInfo must leave that field empty; a chained code with no hint
    // still reports the driver's full text as its code.
    std::optional<std::string> code, hint;
  };
  // The device-error case takes its expected hint from the first entry of pkcs11ErrorMap. The
  // two-code case expects the code that comes earlier in that map, so both cases depend on the
  // map's order.
  const Case cases[] = {
      {"code wrapped deep", common::Errorf("a: {}", common::W(common::Errorf("b: {}", common::W(pkcs11::ReturnCodeError(CKR_PIN_LOCKED))))),
       "CKR_PIN_LOCKED",
       "The token PIN is locked after too many incorrect attempts. Unlock it using your CA's tools (PUK)."},
      {"code without a hint is the driver text", pkcs11::ReturnCodeError(CKR_KEY_HANDLE_INVALID),
       "pkcs11: 0x60: CKR_KEY_HANDLE_INVALID", std::nullopt},
      {"the code wins over a name in the outer text",
       common::Errorf("CKR_PIN_INCORRECT? {}", common::W(pkcs11::ReturnCodeError(CKR_DEVICE_ERROR))), "CKR_DEVICE_ERROR",
       std::string(pkcs11ErrorMap()[0].second)},
      {"a quoted code is kept for display",
       pkcs11::QuotingCodes(common::ErrorKind::Internal, "login: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT",
                            {pkcs11::ReturnCodeError(CKR_TOKEN_NOT_PRESENT)}),
       "CKR_TOKEN_NOT_PRESENT", "No smart card / token is connected to the selected slot."},
      {"quoted code with an unknown name",
       pkcs11::QuotingCodes(common::ErrorKind::Internal, "x", {pkcs11::ReturnCodeError(CKR_KEY_HANDLE_INVALID)}),
       std::nullopt, std::nullopt},
      {"of two quoted codes the earlier in the map",
       common::Errorf("sign: {}", common::W(pkcs11::QuotingCodes(
                                      common::ErrorKind::Internal, "x",
                                      {pkcs11::ReturnCodeError(CKR_SESSION_HANDLE_INVALID),
                                       pkcs11::ReturnCodeError(CKR_TOKEN_NOT_PRESENT)}))),
       "CKR_TOKEN_NOT_PRESENT", "No smart card / token is connected to the selected slot."},
      // No code is read out of a text.
      {"a name only in the text", common::Error::New("login: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"), std::nullopt,
       std::nullopt},
      {"a cause quoted by plain formatting", common::Errorf("login: {}", pkcs11::ReturnCodeError(CKR_TOKEN_NOT_PRESENT)),
       std::nullopt, std::nullopt},
      {"no code at all", common::Error::New("token blocat"), std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto info = pkcs11ErrorInfo(tc.err);
    EXPECT_EQ(info.code, tc.code) << tc.name;
    EXPECT_EQ(info.hint, tc.hint) << tc.name;
  }
}

}  // namespace
}  // namespace web
