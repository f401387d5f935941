// The PIN, token-serial and portal-origin stores.
#include "relay/stores.h"

#include "common/text.h"
#include "platform/platform.h"
#include "relay/identity.h"
#include "relay_fixture.h"
#include "residue/residue.h"

namespace relay::testing {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// StoresTest adds nothing; each test gets its own empty temporary home from HomeTest.
class StoresTest : public HomeTest {};

TEST_F(StoresTest, PINRoundTripForgetAndModes) {
  // With no file present, loading succeeds with an empty optional: a missing PIN is not an error.
  EXPECT_FALSE(HasStoredPIN());
  auto none = LoadPIN();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(SavePIN("123456"));
  EXPECT_TRUE(HasStoredPIN());
  auto pin = LoadPIN();
  ASSERT_TRUE(pin) << pin.error().text();
  ASSERT_TRUE(pin->has_value());
  EXPECT_EQ((*pin)->view(), "123456");
  // The PIN file is owner read/write only, and its directory owner only.
  EXPECT_EQ(Mode(AppDir() / "pin.dpapi"), 0600u);
  EXPECT_EQ(Mode(AppDir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(AppDir() / "pin.dpapi.tmp"));
  std::string file = ReadFile(AppDir() / "pin.dpapi");
  // rfind(prefix, 0) == 0 is a starts-with check; the digits must not appear in the file, since it
  // holds a protected PIN.
  EXPECT_EQ(file.rfind(R"({"version":1,"protected":true,"pin_b64":")", 0), 0u) << file;
  EXPECT_EQ(file.find("123456"), std::string::npos);

  ASSERT_TRUE(ForgetPIN());
  EXPECT_FALSE(HasStoredPIN());
  ASSERT_TRUE(LoadPIN());
  EXPECT_FALSE(LoadPIN()->has_value());
  // Forgetting is idempotent.
  EXPECT_TRUE(ForgetPIN()) << "forgetting twice is no error";
}

TEST_F(StoresTest, ALoadedPINLeavesNoCopyInWhatItIsMovedOutOf) {
  constexpr std::string_view kPIN = "735914";
  ASSERT_TRUE(SavePIN(kPIN));
  using Loaded = common::Result<std::optional<common::SecretString>>;
  // kept starts as a successful result holding no PIN, so the assertion below passes only after
  // the move.
  Loaded kept = std::nullopt;
  // As the tray's loop takes the result over.
  const std::string left =
      residue::MovedFromBytes<Loaded>([] { return LoadPIN(); }, [&](Loaded&& loaded) { kept = std::move(loaded); });
  EXPECT_FALSE(residue::HasPieceOf(left, kPIN));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->view(), kPIN);
}

TEST_F(StoresTest, AnEmptyPINIsNoPIN) {
  // An empty PIN is refused and leaves no file.
  EXPECT_FALSE(SavePIN(""));
  EXPECT_FALSE(HasStoredPIN());
  // A legacy file holding an empty PIN reads as no PIN at all.
  std::filesystem::create_directories(AppDir());
  // An unprotected file whose pin_b64 is empty.
  WriteFile(AppDir() / "pin.dpapi", R"({"version":1,"protected":false,"pin_b64":""})");
  auto pin = LoadPIN();
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->has_value());
}

TEST_F(StoresTest, PINFileForms) {
  std::filesystem::create_directories(AppDir());
  // The version 7 case is accepted, so loading does not reject an unknown version.
  auto sealed = protect("9999");
  ASSERT_TRUE(sealed);
  // Sealed under a different description, so loading must fail to unprotect it.
  std::string otherDescription = common::Base64Encode(*platform::Protect("9999", "another purpose"));
  struct Case {
    std::string name, content, pin, errorPrefix;
  } cases[] = {
      {"legacy unprotected", R"({"version":1,"protected":false,"pin_b64":"MTIzNA=="})", "1234", ""},
      {"other version", R"({"version":7,"protected":true,"pin_b64":")" + common::Base64Encode(*sealed) + "\"}", "9999", ""},
      {"empty object", "{}", "", "PIN stocat corupt: "},
      {"not JSON", "pin=1234", "", "PIN stocat corupt: "},
      {"bad base64", R"({"protected":false,"pin_b64":"MTI*NA=="})", "", "PIN stocat corupt: illegal base64 data at input byte 3"},
      {"wrong type", R"({"protected":"yes","pin_b64":"MTIzNA=="})", "", "PIN stocat corupt: "},
      {"sealed for something else", R"({"protected":true,"pin_b64":")" + otherDescription + "\"}", "", "nu s-a putut decripta PIN-ul: unprotect: "},
      {"protected but plain", R"({"protected":true,"pin_b64":"MTIzNA=="})", "", "nu s-a putut decripta PIN-ul: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(AppDir() / "pin.dpapi", c.content);
    auto pin = LoadPIN();
    if (c.errorPrefix.empty()) {
      ASSERT_TRUE(pin) << pin.error().text();
      EXPECT_EQ(pin->has_value() ? (*pin)->view() : "<none>", c.pin);
    } else {
      ASSERT_FALSE(pin);
      // Most cases check only a prefix; the bad base64 case fixes the decoder's whole message,
      // naming byte 3.
      EXPECT_EQ(pin.error().text().rfind(c.errorPrefix, 0), 0u) << pin.error().text();
    }
    // HasStoredPIN reports that the file exists, not that it is valid.
    EXPECT_TRUE(HasStoredPIN()) << "the file is there, whatever it holds";
  }
}

TEST_F(StoresTest, PINStateIsKeptBesideThePINAndWrittenWhole) {
  auto none = LoadPINState();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, PINState{});

  // UpdatePINState applies a mutator to the stored state; the two updates add 2 and then 1, giving
  // 3.
  ASSERT_TRUE(UpdatePINState([](PINState& st) { st.WebMismatches += 2; }));
  ASSERT_TRUE(UpdatePINState([](PINState& st) {
    st.WebMismatches += 1;
    st.LoginUnclear = true;
  }));
  auto kept = LoadPINState();
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, (PINState{3, true}));
  // The exact bytes written are fixed, version field included.
  EXPECT_EQ(ReadFile(AppDir() / "pin.state"), R"({"version":1,"web_mismatches":3,"login_unclear":true})");
  EXPECT_EQ(Mode(AppDir() / "pin.state"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(AppDir() / "pin.state.tmp"));

  // Forgetting the PIN is the caller's business: the state stays.
  ASSERT_TRUE(SavePIN("1234"));
  ASSERT_TRUE(ForgetPIN());
  // If loading failed, value_or would give the default state and the comparison would fail.
  EXPECT_EQ(LoadPINState().value_or(PINState{}), (PINState{3, true}));

  // A state that cannot be decoded is an error to the reader (which then
  // assumes the worst), and is replaced whole by the next update.
  for (const char* bad : {"{", R"({"web_mismatches":"3"})", R"({"web_mismatches":-1})", R"({"login_unclear":1})"}) {
    WriteFile(AppDir() / "pin.state", bad);
    auto read = LoadPINState();
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().text().rfind("starea PIN-ului este coruptă: ", 0), 0u) << read.error().text();
  }
  ASSERT_TRUE(UpdatePINState([](PINState& st) { st.LoginUnclear = true; }));
  // The corrupt state was discarded: the mismatch count restarts at 0 rather than 3.
  EXPECT_EQ(LoadPINState().value_or(PINState{}), (PINState{0, true}));
}

TEST_F(StoresTest, TokenSerial) {
  EXPECT_EQ(LoadExpectedTokenSerial(), "");
  // Surrounding whitespace is trimmed before the serial is saved.
  ASSERT_TRUE(SaveExpectedTokenSerial("  0A1B2C3D \n"));
  EXPECT_EQ(ReadFile(AppDir() / "token.serial"), "0A1B2C3D");
  EXPECT_EQ(Mode(AppDir() / "token.serial"), 0600u);
  // Blank input still succeeds but changes nothing.
  ASSERT_TRUE(SaveExpectedTokenSerial("   \t"));
  EXPECT_EQ(LoadExpectedTokenSerial(), "0A1B2C3D") << "blank input leaves the stored serial";
  // Loading trims as well, carriage returns included.
  WriteFile(AppDir() / "token.serial", "\n XYZ \r\n");
  EXPECT_EQ(LoadExpectedTokenSerial(), "XYZ");
  ASSERT_TRUE(ForgetExpectedTokenSerial());
  EXPECT_EQ(LoadExpectedTokenSerial(), "");
  EXPECT_TRUE(ForgetExpectedTokenSerial());
}

TEST(PortalOriginTest, ValidPortalOrigin) {
  // The portal domain is tindral.ro and the application host app.tindral.ro
  // (the build's defaults).
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://app.tindral.ro", "https://app.tindral.ro"},
      {"https://tindral.ro", "https://tindral.ro"},
      {"  https://semnare.tindral.ro/  ", "https://semnare.tindral.ro"},
      {"https://a.b.tindral.ro//", "https://a.b.tindral.ro"},
      {"HTTPS://App.Tindral.RO:8443", "https://App.Tindral.RO:8443"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://localhost", "http://localhost"},
      {"https://semnare.tindral.ro/dashboard", std::nullopt},
      {"https://semnare.tindral.ro?x=1", std::nullopt},
      {"https://semnare.tindral.ro/?x=1", std::nullopt},
      {"https://semnare.tindral.ro#top", std::nullopt},
      {"https://user@semnare.tindral.ro", std::nullopt},
      {"https://user:pw@semnare.tindral.ro", std::nullopt},
      {"https://evil.com@app.tindral.ro", std::nullopt},
      {"https://app.tindral.ro\\@evil.com", std::nullopt},
      {"https://app.tindral.ro\\", std::nullopt},
      {"https://app%2etindral.ro", std::nullopt},
      {"https://%61pp.tindral.ro", std::nullopt},
      {"https://app.tindral.ro:", std::nullopt},
      {"https://app.tindral.ro:0", std::nullopt},
      {"https://app.tindral.ro:65536", std::nullopt},
      {"https://app.tindral.ro:12a", std::nullopt},
      {"https://app.tindral.ro:443:443", std::nullopt},
      {"https://app.tindral.ro:-1", std::nullopt},
      {"http://app.tindral.ro", std::nullopt},
      {"https://localhost", std::nullopt},
      {"https://127.0.0.1", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"http://[::1]:3000", std::nullopt},
      {"https://eviltindral.ro", std::nullopt},
      {"https://tindral.ro.evil.com", std::nullopt},
      {"https://.tindral.ro", std::nullopt},
      {"https://a..tindral.ro", std::nullopt},
      {"https://-a.tindral.ro", std::nullopt},
      {"ftp://app.tindral.ro", std::nullopt},
      {"app.tindral.ro", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"https://app.tindral.ro /x", std::nullopt},
  };
  for (const auto& c : cases) {
    // Quote makes leading or trailing whitespace visible in the failure output.
    EXPECT_EQ(validPortalOrigin(c.in), c.out) << common::Quote(c.in);
  }
}

TEST_F(StoresTest, PortalOriginStore) {
  // With no stored file, the default origin and signing page are used.
  EXPECT_EQ(PortalOrigin(), "https://app.tindral.ro");
  EXPECT_EQ(PortalSigningURL(), "https://app.tindral.ro/dashboard/zarozad-documente");

  auto bad = StorePortalOrigin("https://evil.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "origine Tindral invalidă");
  // A refused origin writes nothing.
  EXPECT_FALSE(std::filesystem::exists(AppDir() / "portal.json"));

  ASSERT_TRUE(StorePortalOrigin(" https://Semnare.tindral.ro/ "));
  // The origin is saved trimmed and without its slash, with the host's case kept.
  EXPECT_EQ(ReadFile(AppDir() / "portal.json"), R"({"version":1,"origin":"https://Semnare.tindral.ro"})");
  EXPECT_EQ(Mode(AppDir() / "portal.json"), 0600u);
  EXPECT_EQ(PortalOrigin(), "https://Semnare.tindral.ro");
  EXPECT_EQ(PortalSigningURL(), "https://Semnare.tindral.ro/dashboard/zarozad-documente");

  // Edited or damaged files fall back to the default origin.
  for (std::string content : {R"({"version":1,"origin":"https://evil.example"})", R"({"origin":5})", "{", "",
                              R"({"version":2,"origin":"http://localhost:8080/"})"}) {
    WriteFile(AppDir() / "portal.json", content);
    // Only the last content is accepted, despite its version 2, and its trailing slash is dropped
    // on reading; the others fall back to the default.
    std::string expected = content.find("localhost") != std::string::npos ? "http://localhost:8080" : "https://app.tindral.ro";
    EXPECT_EQ(PortalOrigin(), expected) << content;
  }
}

}  // namespace
}  // namespace relay::testing
