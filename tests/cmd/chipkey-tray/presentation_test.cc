/*
 * Tests the presentation functions that turn the agent's state and token or certificate facts into
 * tray tooltips, status lines, icons, menu titles, unlock hints and about-window rows. Each is
 * checked with case tables, including states outside the enum, labels padded with zero bytes or
 * blanks, and characters that would show as blank or reversed. BuildAboutInfo is checked for row
 * order, rows left out when a fact is unknown, expiry wording and the standalone variant.
 */
#include "cmd/chipkey-tray/presentation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tray {
namespace {

using namespace std::chrono_literals;

// State 13 is outside the enum and falls back to the error look with unlock enabled. Only busy and
// unclear-login states change the restart title.
TEST(Presentation, EachStateHasItsTooltipStatusAndIcon) {
  struct Case {
    state s;
    std::string tooltip, status;
    Icon icon;
    bool unlock;
    std::string restart;
  } cases[] = {
      {stStarting, "Tindral Zirivov: se conectează", "Se conectează...", Icon::Warn, true, "Repornește agentul"},
      {stNotEnrolled, "Tindral Zirivov: neîmperecheat", "Neîmperecheat - vezi Tindral", Icon::Base, true,
       "Repornește agentul"},
      {stLocked, "Tindral Zirivov: blocat", "Blocat - apasă Deblochează", Icon::Warn, true, "Repornește agentul"},
      {stConnecting, "Tindral Zirivov: se conectează", "Se conectează...", Icon::Warn, false, "Repornește agentul"},
      {stOnline, "Tindral Zirivov: activ", "Activ - semnare disponibilă", Icon::OK, false, "Repornește agentul"},
      {stLocalOnly, "Tindral Zirivov: activ local", "Activ - semnare locală (telefonul cere împerechere)", Icon::OK,
       false, "Repornește agentul"},
      {stNoToken, "Tindral Zirivov: niciun token", "Introdu tokenul de semnare", Icon::Warn, false,
       "Repornește agentul"},
      {stBadPIN, "Tindral Zirivov: PIN greșit", "PIN greșit - deblochează din nou", Icon::Err, true,
       "Repornește agentul"},
      {stPINLocked, "Tindral Zirivov: token blocat (PUK)", "Token BLOCAT - cere codul PUK furnizorului", Icon::Err,
       false, "Repornește agentul"},
      {stTokenBusy, "Tindral Zirivov: token ocupat", "Token ocupat de alt program", Icon::Warn, false,
       "Am închis aplicațiile, reîncearcă"},
      {stSessionOpenError, "Tindral Zirivov: verifică driverul tokenului",
       "Token detectat - driverul nu deschide sesiunea", Icon::Warn, false, "Repornește agentul"},
      {stAuthUnknown, "Tindral Zirivov: verifică tokenul", "Tokenul cere atenție - nu reîncerc automat", Icon::Warn,
       true, "Reîncearcă o singură dată"},
      {stError, "Tindral Zirivov: eroare", "Eroare - reîncercare", Icon::Err, true, "Repornește agentul"},
      {static_cast<state>(13), "Tindral Zirivov: eroare", "Eroare - reîncercare", Icon::Err, true,
       "Repornește agentul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StateName(c.s));
    const StateLook look = LookOf(c.s);
    EXPECT_EQ(look.Tooltip, c.tooltip);
    EXPECT_EQ(look.Status, c.status);
    EXPECT_EQ(look.TrayIcon, c.icon);
    EXPECT_EQ(UnlockEnabled(c.s), c.unlock);
    EXPECT_EQ(RestartTitle(c.s), c.restart);
  }
}

TEST(Presentation, StatusLineCutsTheDetailOnAWholeCharacter) {
  const std::string ascii100(100, 'x');
  // "ș" is two bytes; at byte 58 the 59-byte cut would split the ninth one.
  const std::string wide = std::string(50, 'a') + "șșșșșșșșș";  // 68 bytes
  // Details up to 60 bytes are shown whole; longer ones keep 59 bytes plus an ellipsis. The
  // 68-byte wide case keeps 50 bytes of 'a' plus four two-byte characters, 58 bytes, because the
  // next character would cross the 59-byte cut.
  struct Case {
    std::string detail, want;
  } cases[] = {
      {"", "Eroare - reîncercare"},
      {"modul.so / pkcs11: 0x30: CKR_DEVICE_ERROR",
       "Eroare - reîncercare (modul.so / pkcs11: 0x30: CKR_DEVICE_ERROR)"},
      {std::string(60, 'y'), "Eroare - reîncercare (" + std::string(60, 'y') + ")"},
      {ascii100, "Eroare - reîncercare (" + std::string(59, 'x') + "…)"},
      {wide, "Eroare - reîncercare (" + std::string(50, 'a') + "șșșș…)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(stError, c.detail), c.want) << c.detail;
}

// Label and model are joined as "label (model)" unless they match ignoring case. Each field is cut
// at its first zero byte and trimmed of blanks. With both empty, the line depends on whether a
// session is open and a certificate name is known. Characters that look blank or reverse text are
// shown as <U+XXXX>.
TEST(Presentation, TokenLine) {
  struct Case {
    std::string token, model, cn;
    bool session;
    std::string want;
  } cases[] = {
      {"Ion Popescu", "ePass2003", "Ion Popescu", true, "Ion Popescu (ePass2003)"},
      {"SafeNet", "safenet", "", false, "SafeNet"},  // label and model differ only in case
      {"", "IDPrime 940", "", false, "IDPrime 940"},
      {"", "", "Ion Popescu", true, "conectat (identificator indisponibil)"},
      {"", "", "", true, "conectat (sesiune activă)"},
      {"", "", "", false, "neconectat"},
      {std::string("Token A\0garbage  ", 17) + "", "", "", false, "Token A"},  // zero byte, then trailing blanks
      {"  Token B   ", std::string("\0", 1), "", false, "Token B"},
      {std::string("\0rest", 5), "  ", "", false, "neconectat"},
      // A label that would look blank, or like another, shows what it holds.
      {"\u3164\u3164", "ePass2003", "", true, "<U+3164><U+3164> (ePass2003)"},
      {"Ion\u202EuscepoP", "", "", true, "Ion<U+202E>uscepoP"},
      {"", "IDPrime\u200B940", "", false, "IDPrime<U+200B>940"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenDisplayName(c.token, c.model, c.cn, c.session), c.want) << c.want;
  // Cut at the first zero byte, then trimmed, tabs included.
  EXPECT_EQ(cleanTokenDisplayField(std::string("My Token\0\0\0   ", 14)), "My Token");
  EXPECT_EQ(cleanTokenDisplayField(" \tpadded label                  "), "padded label");
}

// The ws and wss schemes are stripped and the rest is cut at its first '/' after position 0. The
// https URL keeps its scheme, so it is cut at its first slash, giving "https:".
TEST(Presentation, BrokerHost) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"wss://relay.tindral.ro/v1/agent/ws", "relay.tindral.ro"},
      {"wss://relay.example.ro:8443/v1/agent/ws", "relay.example.ro:8443"},
      {"ws://127.0.0.1:9000/v1/agent/ws?x=1", "127.0.0.1:9000"},
      {"relay.example.ro", "relay.example.ro"},
      {"wss:///path", "/path"},  // a '/' in first place is not a cut
      {"https://relay.example.ro/x", "https:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(brokerHost(c.url), c.want) << c.url;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Facts of a healthy local-only agent: open session, stored PIN, certificate valid 400 days from
// now.
AboutFacts OpenSessionFacts(std::chrono::system_clock::time_point now) {
  AboutFacts f;
  f.St = stLocalOnly;
  f.Token = "Ion Popescu";
  f.TokenModel = "ePass2003";
  f.CertCN = "Ion Popescu";
  f.CertIssuer = "Chipkey Test Issuing CA";
  f.CertUntil = now + 400 * 24h;
  f.SessionOpen = true;
  f.HasStoredPIN = true;
  f.BrokerURL = "wss://relay.tindral.ro:8443/v1/agent/ws";
  f.Now = now;
  return f;
}

// Rows appear in a fixed order and only for facts that are set. The detail is not shortened here,
// the agent ID shows its first 12 characters, and the expiry date is day.month.year. Facts left at
// their defaults keep only version, token, unlock mode and broker.
TEST(Presentation, AboutRowsInOrderAndOnlyWhenKnown) {
  // 2027-03-05 12:00:00 UTC.
  const auto until = std::chrono::sys_days{std::chrono::year{2027} / 3 / 5} + 12h;
  const auto now = until - 400 * 24h;
  AboutFacts full = OpenSessionFacts(now);
  full.CertUntil = until;
  full.Detail = "o descriere lungă a stării care nu se scurtează în fereastra despre, oricât de lungă ar fi";
  full.AgentID = "0123456789abcdef";
  const gui::AboutInfo info = BuildAboutInfo(full);
  EXPECT_EQ(info.Version, "1.9.0");
  EXPECT_EQ(info.Status, "Activ, semnarea locală merge (telefonul cere împerechere)");
  EXPECT_EQ(info.Tone, gui::Tone::OK);
  EXPECT_EQ(info.Rows, (Rows{
                           {"Versiune", "1.9.0"},
                           {"Token", "Ion Popescu (ePass2003)"},
                           {"Diagnostic", full.Detail},
                           {"Certificat", "Ion Popescu"},
                           {"Emis de", "Chipkey Test Issuing CA"},
                           {"Valabil până la", "05.03.2027"},
                           {"Deblocare", "automată, PIN criptat pe acest calculator"},
                           {"Împerecheat ca", "0123456789ab"},
                           {"Conectat la", "relay.tindral.ro:8443"},
                       }));
  EXPECT_EQ(info.Note,
            "Cheia privată nu părăsește tokenul. Fiecare semnătură de la distanță cere aprobarea ta cu Face ID pe "
            "telefon, legată de documentul exact.");

  AboutFacts bare;
  bare.BrokerURL = "wss://relay.tindral.ro/v1/agent/ws";
  const gui::AboutInfo fresh = BuildAboutInfo(bare);
  EXPECT_EQ(fresh.Status, "Se conectează...");
  EXPECT_EQ(fresh.Tone, gui::Tone::Warn);
  EXPECT_EQ(fresh.Rows, (Rows{
                            {"Versiune", "1.9.0"},
                            {"Token", "neconectat"},
                            {"Deblocare", "manuală, la fiecare pornire"},
                            {"Conectat la", "relay.tindral.ro"},
                        }));

  // The standalone variant replaces the status and the token row but keeps every other row, so the
  // count is unchanged.
  const gui::AboutInfo standalone = StandaloneAboutInfo(fresh);
  EXPECT_EQ(standalone.Status, "Deschisă separat: starea o vede agentul din bară");
  EXPECT_EQ(standalone.Tone, gui::Tone::Warn);
  EXPECT_EQ(standalone.Rows[1], (std::pair<std::string, std::string>{"Token", "vezi în agentul din bară"}));
  EXPECT_EQ(standalone.Rows.size(), fresh.Rows.size());
}

// Remaining days are counted whole, rounding down: 10 days 5 hours shows 10, and 5 hours shows 0.
// 45 days shows no count, while 30 days 23 hours still does. Any past instant is EXPIRED, even one
// hour earlier on the same day. Row 4 is the validity row in these facts.
TEST(Presentation, AboutExpiryDaysLeft) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 3h;
  struct Case {
    std::chrono::system_clock::duration left;
    std::string want;
  } cases[] = {
      {10 * 24h + 5h, "26.12.2026 (mai sunt 10 zile)"},
      {45 * 24h, "30.01.2027"},
      {30 * 24h + 23h, "16.01.2027 (mai sunt 30 zile)"},
      {5h, "16.12.2026 (mai sunt 0 zile)"},
      {-2 * 24h, "14.12.2026 (EXPIRAT)"},
      {-1h, "16.12.2026 (EXPIRAT)"},  // expired earlier on its last day
  };
  for (const auto& c : cases) {
    AboutFacts f = OpenSessionFacts(now);
    f.CertUntil = now + c.left;
    const gui::AboutInfo info = BuildAboutInfo(f);
    EXPECT_EQ(info.Rows[4], (std::pair<std::string, std::string>{"Valabil până la", c.want})) << c.want;
  }
}

// Unknown state 42 falls back to the connecting status, while LookOf sends an unknown state to the
// error look.
TEST(Presentation, AboutStatusAndToneByState) {
  struct Case {
    state s;
    std::string status;
    gui::Tone tone;
  } cases[] = {
      {stNotEnrolled, "Neîmperecheat cu Tindral (Setări > Zirivov la distanță)", gui::Tone::Warn},
      {stLocked, "Blocat, deblochează tokenul din meniu", gui::Tone::Warn},
      {stOnline, "Activ, semnarea merge", gui::Tone::OK},
      {stLocalOnly, "Activ, semnarea locală merge (telefonul cere împerechere)", gui::Tone::OK},
      {stNoToken, "Niciun token conectat", gui::Tone::Warn},
      {stBadPIN, "PIN greșit, deblochează din nou", gui::Tone::Err},
      {stPINLocked, "Token blocat, deblocarea se face cu PUK-ul furnizorului", gui::Tone::Err},
      {stTokenBusy, "Token ocupat de alt program; închide aplicația care folosește certificatul", gui::Tone::Warn},
      {stSessionOpenError, "Token detectat, dar driverul nu a deschis sesiunea", gui::Tone::Warn},
      {stAuthUnknown, "Tokenul cere atenție; agentul a oprit reîncercările automate", gui::Tone::Warn},
      {stError, "Eroare, reîncearcă singur", gui::Tone::Err},
      {stStarting, "Se conectează...", gui::Tone::Warn},
      {stConnecting, "Se conectează...", gui::Tone::Warn},
      {static_cast<state>(42), "Se conectează...", gui::Tone::Warn},
  };
  for (const auto& c : cases) {
    AboutFacts f;
    f.St = c.s;
    const gui::AboutInfo info = BuildAboutInfo(f);
    EXPECT_EQ(info.Status, c.status) << StateName(c.s);
    EXPECT_EQ(info.Tone, c.tone) << StateName(c.s);
  }
}

// A PIN-locked token overrides everything else. A rejected PIN warns and names the token when a
// label is known. Otherwise a known label is shown as detected, without a warning. Labels are
// trimmed and invisible or reversing characters are escaped.
TEST(Presentation, UnlockHint) {
  struct Case {
    state s;
    bool rejected;
    std::string token, hint;
    bool warn;
  } cases[] = {
      {stPINLocked, true, "Ion",
       "Tokenul este BLOCAT. Nu mai încerca PIN-uri: se deblochează doar cu codul PUK de la furnizorul "
       "certificatului.",
       true},
      {stLocked, true, "Ion Popescu",
       "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul. Se încearcă pe tokenul: Ion Popescu",
       true},
      {stLocked, true, "", "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul.", true},
      {stNotEnrolled, false, "Ion Popescu", "Token detectat: Ion Popescu", false},
      {stLocked, false, "", "", false},
      {stNotEnrolled, false, "Ion\u202Eucsepop  ", "Token detectat: Ion<U+202E>ucsepop", false},
      {stNotEnrolled, false, "\uFFA0", "Token detectat: <U+FFA0>", false},
      {stLocked, true, "\u115F\u1160",
       "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul. Se încearcă pe tokenul: "
       "<U+115F><U+1160>",
       true},
  };
  for (const auto& c : cases) {
    const UnlockHint h = UnlockHintFor(c.s, c.rejected, c.token);
    EXPECT_EQ(h.Hint, c.hint);
    EXPECT_EQ(h.Warn, c.warn) << c.hint;
  }
}

}  // namespace
}  // namespace tray
