/*
 * Checks the strings the dialogs show: shortened file names, the displayed request origin, the
 * bullet lines and wording of the signing and pairing confirmations, byte-limited trimming on
 * UTF-8 boundaries and the certificate expiry text. Hidden characters such as U+202E are spelled
 * out as <U+202E> in names, origins and the signer name. The last test calls the dialogs
 * themselves, which must answer no at once when no application object exists.
 */
#include "gui/text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gui/dialogs.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

// Builds n copies of s; n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names over 52 code points keep 25 at each end around an ellipsis, so 52 pass whole and 53 are
// cut. The count is in code points, so 60 two-byte letters are cut just as 60 ASCII ones would be.
TEST(ShortName, LongNamesKeepBothEnds) {
  const std::string a25 = Repeat("a", 25), b25 = Repeat("b", 25);
  struct Case {
    std::string in, want;
  } cases[] = {
      {Repeat("x", 52), Repeat("x", 52)},
      {a25 + "cc" + b25, a25 + "cc" + b25},
      {a25 + "0123456789" + b25, a25 + "…" + b25},
      {a25 + "ccc" + b25, a25 + "…" + b25},  // 53 code points
      // Counted in code points, not bytes: 60 two-byte letters.
      {Repeat("ș", 60), Repeat("ș", 25) + "…" + Repeat("ș", 25)},
      {Repeat("ș", 52), Repeat("ș", 52)},
      // The cut happens before hidden characters are spelled out.
      {a25 + "\u202E" + Repeat("z", 20) + "\u202E" + b25, a25 + "…" + b25},
      {"x\u202Ey.pdf", "x<U+202E>y.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortName(c.in), c.want) << c.in;
}

// A parsed origin is reduced to lowercase scheme and host plus any port, dropping path, query,
// fragment and whatever stands before "@". Blank or whitespace-only input gives a fixed phrase
// saying the request comes from a program on this computer.
TEST(DisplayOrigin, ShowsParsedSchemeHostAndPort) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://app.tindral.ro", "https://app.tindral.ro"},
      {"  https://app.tindral.ro  ", "https://app.tindral.ro"},
      {"https://app.tindral.ro/dashboard/x?y#z", "https://app.tindral.ro"},
      {"HTTPS://App.Tindral.RO:8443", "https://app.tindral.ro:8443"},
      {"http://127.0.0.1:5184", "http://127.0.0.1:5184"},
      {"http://[::1]:8080/p", "http://[::1]:8080"},
      // What stands before "@" is not the host the request comes from.
      {"https://app.tindral.ro@evil.example", "https://evil.example"},
      {"https://app.tindral.ro.evil.example", "https://app.tindral.ro.evil.example"},
      {"", "un program de pe acest calculator"},
      {" \t ", "un program de pe acest calculator"},
      // Unparsed origins are shown as sent, made visible.
      {"null", "null"},
      {"https://exa mple.ro", "https://exa mple.ro"},
      {"https://host:99999", "https://host:99999"},
      {"ftp//x\u202Eyz", "ftp//x<U+202E>yz"},
      {"https://xn--tindral-9za.ro", "https://xn--tindral-9za.ro"},
      {"https://țară\u202E.ro", "https://țară<U+202E>.ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayOrigin(c.in), c.want) << c.in;
}

// An empty list gives a single placeholder line. More than four documents show four names and then
// one line counting the rest, so seven give a count of three.
TEST(ConfirmLines, FourNamesThenACount) {
  struct Case {
    std::vector<std::string> docs;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"(niciun document)"}},
      {{"a.pdf"}, {"• a.pdf"}},
      {{"1", "2", "3", "4"}, {"• 1", "• 2", "• 3", "• 4"}},
      {{"1", "2", "3", "4", "5"}, {"• 1", "• 2", "• 3", "• 4", "• și încă 1 documente"}},
      {{"1", "2", "3", "4", "5", "6", "7"}, {"• 1", "• 2", "• 3", "• 4", "• și încă 3 documente"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfirmLines(c.docs), c.want);
}

// The intro names the count only when there are several documents; a single document or none
// leaves it out. A non-empty signer name replaces the generic note, and it is spelled out like any
// other shown text.
TEST(ConfirmTexts, SigningAndPairing) {
  const ConfirmTexts one = SigningTexts({"a.pdf"}, "https://app.tindral.ro", "");
  EXPECT_EQ(one.Subtitle, "Confirmi semnarea?");
  EXPECT_EQ(one.Intro, "Se cere semnătura ta calificată pentru:");
  EXPECT_EQ(one.Origin, "Cerere de la: https://app.tindral.ro");
  EXPECT_EQ(one.Note, "Semnătura se aplică pe tokenul din acest calculator. Dacă nu tu ai cerut-o, refuză.");
  EXPECT_EQ(one.OK, "Semnează");
  EXPECT_EQ(one.Cancel, "Refuză");

  const ConfirmTexts seven = SigningTexts({"1", "2", "3", "4", "5", "6", "7"}, "", "Ion Popescu\u202E");
  EXPECT_EQ(seven.Intro, "Se cere semnătura ta calificată pentru 7 documente:");
  EXPECT_EQ(seven.Lines.size(), 5u);
  EXPECT_EQ(seven.Origin, "Cerere de la: un program de pe acest calculator");
  EXPECT_EQ(seven.Note, "Se semnează ca Ion Popescu<U+202E>. Dacă nu tu ai cerut-o, refuză.");

  EXPECT_EQ(SigningTexts({}, "", "").Intro, "Se cere semnătura ta calificată pentru:");

  // Pairing shows the origin without its trailing slash. The bool switches the note to a warning
  // that the profile is already linked elsewhere and that continuing unlinks it.
  const ConfirmTexts pair = PairingTexts("https://app.tindral.ro/", false);
  EXPECT_EQ(pair.Subtitle, "Conectare sigură la firmă");
  EXPECT_EQ(pair.Intro, "Conectezi acest profil Windows la:");
  EXPECT_EQ(pair.Lines, std::vector<std::string>{"https://app.tindral.ro"});
  EXPECT_EQ(pair.Origin, "Certificatul rămâne pe acest calculator.");
  EXPECT_EQ(pair.Note,
            "Tindral va putea verifica SPV și semna numai după aprobarea ta. Dacă nu tu ai pornit conectarea, "
            "renunță.");
  EXPECT_EQ(pair.OK, "Conectează");
  EXPECT_EQ(pair.Cancel, "Renunță");
  EXPECT_EQ(PairingTexts("https://alta.ro", true).Note,
            "Acest profil este legat de altă firmă. Continuarea o deconectează; pentru două firme folosește alt "
            "profil Windows.");
}

// When the input exceeds max bytes, the result keeps the longest whole-character prefix of at most
// max-1 bytes and adds an ellipsis. For example, 57 ASCII bytes plus a four-byte emoji need 61
// bytes, so the emoji goes, while 55 plus four fit in 59 and stay.
TEST(TrimBytes, CutsOnWholeCharacters) {
  const std::string ascii100 = Repeat("d", 100);
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {ascii100, 60, Repeat("d", 59) + "…"},
      {Repeat("d", 60), 60, Repeat("d", 60)},
      {"", 60, ""},
      // "ș" is two bytes: 58 ASCII bytes and "ș" end at byte 60, so cutting
      // to 59 would split it.
      {Repeat("d", 58) + "șxyz", 60, Repeat("d", 58) + "…"},
      {Repeat("d", 57) + "șxyz", 60, Repeat("d", 57) + "ș…"},
      // A four-byte character straddling the cut goes whole.
      {Repeat("d", 57) + "😀xyz", 60, Repeat("d", 57) + "…"},
      {Repeat("d", 55) + "😀xyz", 60, Repeat("d", 55) + "😀…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBytes(c.in, c.max), c.want) << c.in;

  // CutUTF8 only shortens to whole characters within the byte count and adds no ellipsis.
  // "AgentID-" is 8 bytes and "ă" two more, so a limit of 9 keeps 8 bytes and a limit of 10 keeps
  // the letter.
  EXPECT_EQ(CutUTF8("abcdef", 12), "abcdef");
  EXPECT_EQ(CutUTF8("AgentID-ăbc", 9), "AgentID-");
  EXPECT_EQ(CutUTF8("AgentID-ăbc", 10), "AgentID-ă");
}

// The remaining-day suffix appears only when fewer than 31 days are left, and partial days are
// truncated, so 30 days and 23 hours read as 30. From the expiry instant on, the text says expired
// instead of a count.
TEST(ExpiryText, DateAndRemainingDays) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto until = sys_days{2027y / March / 5} + 12h;
  struct Case {
    system_clock::duration before;  // now = until - before
    std::string want;
  } cases[] = {
      {days(45), "05.03.2027"},
      {days(31), "05.03.2027"},
      {days(30) + 23h, "05.03.2027 (mai sunt 30 zile)"},
      {days(10) + 5h, "05.03.2027 (mai sunt 10 zile)"},
      {5h, "05.03.2027 (mai sunt 0 zile)"},
      {1s, "05.03.2027 (mai sunt 0 zile)"},
      {0s, "05.03.2027 (EXPIRAT)"},
      // Within the first day after expiry the truncated day count is still
      // 0; the certificate has expired all the same.
      {-5h, "05.03.2027 (EXPIRAT)"},
      {-days(2), "05.03.2027 (EXPIRAT)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpiryText(until, until - c.before), c.want) << duration_cast<hours>(c.before).count() << "h";
  }
  // The date is the UTC date.
  EXPECT_EQ(ExpiryText(sys_days{2026y / December / 31} + 23h + 30min, sys_days{2020y / January / 1}), "31.12.2026");
}

// Without a QApplication no window can be made: every dialog answers no at
// once instead of blocking.
TEST(DialogsWithoutApplication, AnswerNoAtOnce) {
  // Without an application, PromptPIN returns OK false with an empty PIN.
  const PINAnswer pin = PromptPIN("hint", false);
  EXPECT_FALSE(pin.OK);
  EXPECT_TRUE(pin.PIN.empty());
  EXPECT_FALSE(ConfirmSign(ConfirmRequest{.Documents = {"a.pdf"}}));
  EXPECT_FALSE(ConfirmPairing("https://app.tindral.ro", false));
  bool opened = false;
  // The callback given to ShowAbout must not run when no window can open.
  ShowAbout([&] { opened = true; }, AboutInfo{});
  EXPECT_FALSE(opened);
  // ErrorBox and InfoBox must return here without blocking.
  ErrorBox("x");
  InfoBox("y");
}

}  // namespace
}  // namespace gui
