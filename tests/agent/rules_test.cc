// The pure rules of opening a session: which slots are one token, in which
// order they are tried, what a login failure means, and the index settings.
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/dirs.h"
#include "agent/errors.h"
#include "agent/session.h"
#include "pkcs11/errors.h"
#include "pkcs11/types.h"
#include "testpki/testpki.h"

namespace agent {
namespace {

pkcs11::SlotInfo Slot(unsigned long id, std::string serial, std::string label = "Semnatura", std::string model = "") {
  pkcs11::SlotInfo s;
  s.SlotID = id;
  s.HasToken = true;
  s.TokenSerialNumber = std::move(serial);
  s.TokenLabel = std::move(label);
  s.TokenModel = std::move(model);
  return s;
}

// Serials are compared ignoring case and surrounding blanks. Only when both serials are missing
// are label and model used: labels match ignoring case, models must be equal unless one is empty,
// and two empty labels never match. Each case is checked in both orders.
TEST(SamePhysicalToken, SerialFirstThenLabelAndModel) {
  struct Case {
    const char* name;
    pkcs11::SlotInfo a, b;
    bool same;
  } cases[] = {
      {"equal serials", Slot(1, "1001"), Slot(2, "1001", "Alta"), true},
      {"serials differ in case and blanks", Slot(1, " abc1 "), Slot(2, "ABC1"), true},
      {"different serials, same label", Slot(1, "1001"), Slot(2, "2002"), false},
      {"one serial missing", Slot(1, "1001"), Slot(2, ""), false},
      {"no serials, same label, one model empty", Slot(1, "", "Card", "ePass"), Slot(2, "", "card", ""), true},
      {"no serials, same label, models differ", Slot(1, "", "Card", "ePass"), Slot(2, "", "Card", "IDPrime"), false},
      {"no serials, labels differ", Slot(1, "", "Card A"), Slot(2, "", "Card B"), false},
      {"no serials, labels empty", Slot(1, "", ""), Slot(2, "", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePhysicalToken(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(samePhysicalToken(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

// Reduces candidates to their slot IDs so the order can be compared as a list.
std::vector<unsigned long> IDs(const std::vector<pkcs11::SlotInfo>& slots) {
  std::vector<unsigned long> out;
  for (const auto& s : slots) out.push_back(s.SlotID);
  return out;
}

TEST(OrderTokenCandidates, PrimaryThenTheSameTokenOnly) {
  // Slots 1 and 3 are one token seen by two modules; slot 2 is another token.
  const std::vector<pkcs11::SlotInfo> slots = {Slot(1, "1001"), Slot(2, "2002"), Slot(3, "1001")};
  struct Case {
    const char* name;
    int index;
    std::string expected;
    std::vector<unsigned long> order;
  } cases[] = {
      {"automatic, nothing expected", -1, "", {1, 3}},
      {"automatic, expected serial of the second token", -1, "2002", {2}},
      {"automatic, expected serial trimmed and in other case", -1, " 1001 ", {1, 3}},
      {"automatic, expected serial not inserted", -1, "9999", {1, 3}},
      {"forced slot of the second module", 2, "2002", {3, 1}},
      {"forced slot wins over the expected serial", 1, "1001", {2}},
  };
  for (const auto& c : cases) {
    // With -1, the expected serial picks its token, and an unknown or empty serial falls back to
    // the first token. A forced index counts into the slot list: index 2 tries slot 3 first, then
    // slot 1, its twin. A forced index also overrides the expected serial.
    auto got = orderTokenCandidates(slots, c.index, c.expected);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(IDs(*got), c.order) << c.name;
  }
}

TEST(OrderTokenCandidates, Errors) {
  auto none = orderTokenCandidates({}, -1, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(common::Is(none.error(), ErrNoToken));
  EXPECT_EQ(none.error().text(), "niciun token detectat");

  const std::vector<pkcs11::SlotInfo> two = {Slot(1, "1001"), Slot(2, "2002")};
  // Index 2 is past the two slots and -2 is below automatic. All of them are refused, with the
  // index and the count in the text.
  for (int index : {2, 7, -2}) {
    auto bad = orderTokenCandidates(two, index, "");
    ASSERT_FALSE(bad) << index;
    EXPECT_EQ(bad.error().text(), "index slot invalid: " + std::to_string(index) + " din 2");
  }
}

TEST(ClassifyAuthenticationError, FirstMatchWins) {
  using common::Errorf;
  using common::W;
  // A session-open failure caused by CKR_SESSION_COUNT has to come out as busy rather than as a
  // generic session-open failure.
  const common::Error busy =
      pkcs11::MakeSessionOpenError("libvendor.so", "Semnatura", pkcs11::ReturnCodeError(CKR_SESSION_COUNT));
  const common::Error absent =
      pkcs11::MakeSessionOpenError("libvendor.so", "Semnatura", pkcs11::ReturnCodeError(CKR_TOKEN_NOT_PRESENT));
  struct Case {
    const char* name;
    common::Error in;
    const common::Error& sentinel;
    bool keepsCause;  // the token layer's error stays wrapped
  } cases[] = {
      {"locked", Errorf("{}: detaliu", W(pkcs11::ErrPINLocked)), ErrPINLocked, false},
      {"final try", Errorf("{}: detaliu", W(pkcs11::ErrPINFinalTry)), ErrPINFinalTry, false},
      {"busy (also a session-open failure)", busy, ErrTokenBusy, true},
      {"session open", absent, ErrSessionOpen, true},
      {"indeterminate", Errorf("{}: x", W(pkcs11::ErrLoginIndeterminate)), ErrAuthIndeterminate, false},
      {"incorrect PIN", Errorf("{}: {}", W(pkcs11::ErrPINIncorrect), W(pkcs11::ReturnCodeError(CKR_PIN_INCORRECT))),
       ErrBadPIN, false},
      {"locked and incorrect: locked wins", Errorf("{}: {}", W(pkcs11::ErrPINIncorrect), W(pkcs11::ErrPINLocked)),
       ErrPINLocked, false},
      {"anything else", common::Error::New("ceva neașteptat"), ErrAuthIndeterminate, false},
  };
  const common::Error* all[] = {&ErrNoToken, &ErrBadPIN, &ErrPINLocked, &ErrPINFinalTry,
                                &ErrTokenBusy, &ErrSessionOpen, &ErrAuthIndeterminate};
  for (const auto& c : cases) {
    common::Error out = classifyAuthenticationError(c.in);
    // The output text is the sentinel's text, ": ", and then the input text.
    EXPECT_EQ(out.text(), c.sentinel.text() + ": " + c.in.text()) << c.name;
    // Exactly one of the agent's sentinels matches each classified error.
    for (const common::Error* s : all) EXPECT_EQ(common::Is(out, *s), s == &c.sentinel) << c.name << " / " << s->text();
    // Only the session-open classifications keep the input error findable through common::Is.
    EXPECT_EQ(common::Is(out, c.in), c.keepsCause) << c.name;
  }
  // The module and token of a busy token are still there to be shown.
  EXPECT_EQ(pkcs11::SessionOpenToken(classifyAuthenticationError(busy)), "Semnatura");
  EXPECT_NE(pkcs11::SessionOpenDetail(classifyAuthenticationError(absent)), "");
}

TEST(EnvIndex, ValuesAndRefusals) {
  const char* kName = "CHIPKEY_RELAY_SLOT_INDEX";
  unsetenv(kName);
  // An unset variable means automatic, -1.
  auto unset = EnvIndex(kName);
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, -1);
  struct Case {
    const char* value;
    int want;  // -2: refused
  } cases[] = {
      {"", -1},          {"0", 0},           {"3", 3},          {"+2", 2},           {"007", 7},
      {"2147483647", 2147483647},            {"-1", -2},        {"-5", -2},          {"2147483648", -2},
      {"99999999999999999999999", -2},      {"abc", -2},       {"1.5", -2},         {" 1", -2},
      {"1 ", -2},        {"+", -2},          {"0x10", -2},
  };
  for (const auto& c : cases) {
    setenv(kName, c.value, 1);
    auto got = EnvIndex(kName);
    if (c.want == -2) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text(), std::string(kName) + " invalid: \"" + c.value + "\"");
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
  // Removed so that later tests see the variable unset.
  unsetenv(kName);
}

TEST(Dirs, UnderTheAgentDirectory) {
  testsupport::TempDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  // Both folders are expected under the agent's own folder inside XDG_CONFIG_HOME.
  const auto app = home.path() / "TindralZarozad";
  EXPECT_EQ(CacheDir().value(), app / "prepared");
  EXPECT_EQ(ContentDir().value(), app / "continut");
  // Creating the store makes its pdf and rez subfolders.
  auto store = NewContentStore();
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(app / "continut" / "pdf"));
  EXPECT_TRUE(std::filesystem::is_directory(app / "continut" / "rez"));
  auto hash = (*store)->PutPDF("%PDF-1.7");
  ASSERT_TRUE(hash);
  // The stored PDF's file name is the returned hash with ".pdf" added.
  EXPECT_TRUE(std::filesystem::exists(app / "continut" / "pdf" / (*hash + ".pdf")));
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace agent
