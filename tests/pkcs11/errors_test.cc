// Return codes as errors and the classifications callers act on.
#include <gtest/gtest.h>

#include "pkcs11/errors.h"
#include "pkcs11/types.h"

namespace pkcs11 {
namespace {

using common::Errorf;
using common::W;

TEST(ReturnCodeError, TextCarriesUpperHexAndStandardName) {
  struct Case {
    CK_RV rv;
    const char* text;
  } cases[] = {
      {0xA0, "pkcs11: 0xA0: CKR_PIN_INCORRECT"},
      {0xB1, "pkcs11: 0xB1: CKR_SESSION_COUNT"},
      {0x101, "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"},
      {0x6, "pkcs11: 0x6: CKR_FUNCTION_FAILED"},
      {0x191, "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x80000123, "pkcs11: 0x80000123: CKR_VENDOR_DEFINED"},
  };
  for (const auto& c : cases) {
    // The text is "pkcs11: 0x", then the code in upper-case hex without leading zeros, then the
    // standard name; codes from 0x80000000 up share the name CKR_VENDOR_DEFINED.
    common::Error e = ReturnCodeError(c.rv);
    EXPECT_EQ(e.text(), c.text);
    // The code survives wrapping, and is lost when only quoted.
    common::Error wrapped = Errorf("failed to sign: {}", W(e));
    ASSERT_TRUE(ReturnCodeOf(wrapped).has_value());
    EXPECT_EQ(*ReturnCodeOf(wrapped), c.rv);
    EXPECT_FALSE(ReturnCodeOf(Errorf("quoted: {}", e)).has_value());
  }
}

TEST(ClassifyLoginError, MapsCodesToOutcomes) {
  struct Case {
    std::optional<common::Error> err;
    LoginResult want;
  } cases[] = {
      {std::nullopt, LoginResult::Succeeded},
      {ReturnCodeError(0x100), LoginResult::AlreadyAuthenticated},
      {ReturnCodeError(0xA0), LoginResult::PINRejected},
      {ReturnCodeError(0xA1), LoginResult::PINRejected},
      {ReturnCodeError(0xA2), LoginResult::PINRejected},
      {ReturnCodeError(0xA3), LoginResult::Indeterminate},
      {ReturnCodeError(0xA4), LoginResult::PINLocked},
      {ReturnCodeError(0x30), LoginResult::Indeterminate},
      {common::Error::New("no code at all"), LoginResult::Indeterminate},
  };
  // No error means success; 0x100 counts as already authenticated, 0xA0 to 0xA2 as a rejected PIN
  // and 0xA4 as locked; everything else falls to indeterminate, including 0xA3, device error 0x30
  // and errors without a code.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyLoginError(c.err), c.want) << (c.err ? c.err->text() : "none");
  }
}

TEST(ErrorKinds, StaleAndUnsupportedCodes) {
  // 0x32 device removed, 0x82 object handle invalid, 0xB0 session closed, 0xB3 session handle
  // invalid and 0x101 user not logged in all call for a reopened session; they are checked while
  // wrapped, so the kind must be found through wrapping.
  for (CK_RV rv : {0x32UL, 0x82UL, 0xB0UL, 0xB3UL, 0x101UL}) {
    EXPECT_TRUE(IsStaleSessionErr(Errorf("x: {}", W(ReturnCodeError(rv))))) << rv;
    EXPECT_FALSE(IsMechanismUnsupportedErr(ReturnCodeError(rv))) << rv;
  }
  // 0x54 function not supported and 0x70 mechanism invalid call for another mechanism, not a new
  // session; the two sets do not overlap.
  for (CK_RV rv : {0x54UL, 0x70UL}) {
    EXPECT_TRUE(IsMechanismUnsupportedErr(Errorf("x: {}", W(ReturnCodeError(rv))))) << rv;
    EXPECT_FALSE(IsStaleSessionErr(ReturnCodeError(rv))) << rv;
  }
  // A plain failure, a wrong PIN and a session shortage belong to neither kind.
  for (CK_RV rv : {0x6UL, 0xA0UL, 0xB1UL}) {
    EXPECT_FALSE(IsStaleSessionErr(ReturnCodeError(rv))) << rv;
    EXPECT_FALSE(IsMechanismUnsupportedErr(ReturnCodeError(rv))) << rv;
  }
}

// Only 0xB1 session count and 0xB6 session exists mark the token busy; the detail is the module, "
// / ", then the cause's text when it carries a code, or a fixed phrase when it does not.
TEST(SessionOpenError, CountsAsSessionOpenAndBusyOnlyForSessionShortage) {
  struct Case {
    common::Error cause;
    bool busy;
    std::string detail;
  } cases[] = {
      {ReturnCodeError(0xB1), true, "eToken.so / pkcs11: 0xB1: CKR_SESSION_COUNT"},
      {ReturnCodeError(0xB6), true, "eToken.so / pkcs11: 0xB6: CKR_SESSION_EXISTS"},
      {ReturnCodeError(0xE0), false, "eToken.so / pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"},
      {common::Error::New("driver gone"), false, "eToken.so / eroare driver"},
  };
  for (const auto& c : cases) {
    // The session-open error is wrapped once more, and its kind, busy flag, cause, detail and
    // token label must all still be found through that outer layer.
    common::Error err = Errorf("deschidere: {}", W(MakeSessionOpenError("eToken.so", "Semnatura", c.cause)));
    EXPECT_TRUE(common::Is(err, ErrSessionOpen)) << c.cause.text();
    EXPECT_EQ(common::Is(err, ErrTokenBusy), c.busy) << c.cause.text();
    EXPECT_TRUE(common::Is(err, c.cause)) << "the cause stays wrapped";
    EXPECT_EQ(SessionOpenDetail(err), c.detail);
    EXPECT_EQ(SessionOpenToken(err), "Semnatura");
  }
  // With an empty token label, the text names only the module and the cause.
  common::Error plain = MakeSessionOpenError("m.so", "", ReturnCodeError(0xB1));
  EXPECT_EQ(plain.text(), "sesiunea tokenului nu s-a putut deschide prin m.so: pkcs11: 0xB1: CKR_SESSION_COUNT");
  // Errors that are not session-open errors give an empty detail and an empty label rather than
  // failing.
  EXPECT_EQ(SessionOpenDetail(common::Error::New("other")), "");
  EXPECT_EQ(SessionOpenToken(common::Error::New("other")), "");
}

// The kind follows the return code when there is one: a session-open wrapper is Unavailable by
// itself, but a device error inside it makes the whole error Internal; the PIN sentinels carry
// their kind even without a code.
TEST(ErrorKinds, CodesAndSentinelsCarryTheirKind) {
  using common::ErrorKind;
  struct Case {
    const char* what;
    common::Error err;
    ErrorKind kind;
  } cases[] = {
      {"wrong PIN", ReturnCodeError(CKR_PIN_INCORRECT), ErrorKind::Unauthenticated},
      {"PIN too short", ReturnCodeError(CKR_PIN_LEN_RANGE), ErrorKind::Unauthenticated},
      {"session not logged in", ReturnCodeError(CKR_USER_NOT_LOGGED_IN), ErrorKind::Unauthenticated},
      {"locked PIN", ReturnCodeError(CKR_PIN_LOCKED), ErrorKind::FailedPrecondition},
      {"expired PIN", ReturnCodeError(CKR_PIN_EXPIRED), ErrorKind::FailedPrecondition},
      {"token pulled out", ReturnCodeError(CKR_DEVICE_REMOVED), ErrorKind::Unavailable},
      {"no token", ReturnCodeError(CKR_TOKEN_NOT_PRESENT), ErrorKind::Unavailable},
      {"stale session", ReturnCodeError(CKR_SESSION_HANDLE_INVALID), ErrorKind::Unavailable},
      {"no free session", ReturnCodeError(CKR_SESSION_COUNT), ErrorKind::Unavailable},
      {"device error", ReturnCodeError(CKR_DEVICE_ERROR), ErrorKind::Internal},
      {"bad mechanism", ReturnCodeError(CKR_MECHANISM_INVALID), ErrorKind::Internal},
      {"vendor code", ReturnCodeError(0x80000123), ErrorKind::Internal},
      {"code wrapped", Errorf("failed to sign: {}", W(ReturnCodeError(CKR_DEVICE_REMOVED))), ErrorKind::Unavailable},
      {"wrong PIN sentinel", Errorf("{}: {}", W(ErrPINIncorrect), W(ReturnCodeError(CKR_PIN_INCORRECT))),
       ErrorKind::Unauthenticated},
      {"locked flag", Errorf("{}: tokenul este blocat", W(ErrPINLocked)), ErrorKind::FailedPrecondition},
      {"final try", Errorf("{}: o singură încercare", W(ErrPINFinalTry)), ErrorKind::FailedPrecondition},
      {"busy token", MakeSessionOpenError("m.so", "", ReturnCodeError(CKR_SESSION_COUNT)), ErrorKind::Unavailable},
      {"open failed without a code", MakeSessionOpenError("m.so", "", common::Error::New("no module")),
       ErrorKind::Unavailable},
      {"open failed on a device error", MakeSessionOpenError("m.so", "", ReturnCodeError(CKR_DEVICE_ERROR)),
       ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    // Comparing KindName strings makes a failure print readable kind names instead of enum values.
    EXPECT_EQ(common::KindName(common::KindOf(c.err)), common::KindName(c.kind)) << c.what;
  }
}

TEST(QuotingCodes, KeepsCodesForDisplayOnly) {
  common::Error stale = Errorf("failed to sign: {}", W(ReturnCodeError(CKR_DEVICE_REMOVED)));
  common::Error reopen = Errorf("redeschiderea sesiunii a eșuat (token absent?): {}",
                                W(ReturnCodeError(CKR_TOKEN_NOT_PRESENT)));
  // The caller supplies the kind; the text is replaced by the message, and the codes of the given
  // errors are recorded in a detail without acting as return codes.
  common::Error err = QuotingCodes(common::KindOf(reopen), "x", {stale, reopen});
  EXPECT_EQ(err.text(), "x");
  EXPECT_FALSE(ReturnCodeOf(err).has_value()) << "a quoted code is not acted on";
  EXPECT_FALSE(IsStaleSessionErr(err));
  // The kind passed in, Unavailable from the reopen error, is kept.
  EXPECT_TRUE(common::IsKind(err, common::ErrorKind::Unavailable));
  common::Error outer = Errorf("outer: {}", W(err));
  // As finds the detail through further wrapping; its codes keep the order in which the errors
  // were given.
  const auto* quoted = common::As<QuotedCodesDetail>(outer);
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->codes, (std::vector<CK_RV>{CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT}));
  // Quoting an error that itself quotes keeps the inner codes.
  common::Error requoted = QuotingCodes(common::ErrorKind::Internal, "y", {err});
  // ReturnCodeOf finds nothing in err, yet requoting still collects the codes from its detail.
  const auto* again = common::As<QuotedCodesDetail>(requoted);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->codes, quoted->codes);
}

TEST(SlotInfo, JSONKeepsKeyOrderAndOmitsEmptyOptionalFields) {
  SlotInfo healthy{.SlotID = 3, .ModuleIndex = 1, .Description = "Reader", .Manufacturer = "ACS",
                   .HasToken = true, .TokenLabel = "Semnatura", .TokenSerialNumber = "0042", .MinPinLen = 4,
                   .MaxPinLen = 16};
  // Keys come in a fixed order; slot_id, module_index, description, manufacturer and has_token
  // appear in all three cases, while the other fields are left out when empty, false or zero.
  EXPECT_EQ(ToJSON(healthy).dump(),
            R"({"slot_id":3,"module_index":1,"description":"Reader","manufacturer":"ACS","has_token":true,)"
            R"("token_label":"Semnatura","token_serial_number":"0042","min_pin_len":4,"max_pin_len":16})");
  // Designated initialisers leave the other fields at their defaults, and the always-present keys
  // are still written with zero and empty values.
  SlotInfo locked{.HasToken = true, .TokenModel = "eToken", .TokenManufacturer = "SafeNet", .PINLocked = true,
                  .PINFinalTry = true, .PINCountLow = true};
  EXPECT_EQ(ToJSON(locked).dump(),
            R"({"slot_id":0,"module_index":0,"description":"","manufacturer":"","has_token":true,)"
            R"("token_model":"eToken","token_manufacturer":"SafeNet","pin_locked":true,"pin_final_try":true,)"
            R"("pin_count_low":true})");
  // A default SlotInfo reduces to the five always-present keys.
  EXPECT_EQ(ToJSON(SlotInfo{}).dump(),
            R"({"slot_id":0,"module_index":0,"description":"","manufacturer":"","has_token":false})");
}

}  // namespace
}  // namespace pkcs11
