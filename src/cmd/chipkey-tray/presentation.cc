/*
 * Turns a supervisor state and the facts copied with it into what the user sees: tray icon,
 * tooltip, status line, which menu items work, the restart title, the about window and the PIN
 * hint. Each state is mapped through switch tables; token fields are cut at a zero byte, trimmed
 * and made visible before display, and broker URLs are reduced to host and port. BuildAboutInfo
 * lays the about rows out in a fixed order, and StandaloneAboutInfo rewrites them for a process
 * that is not the agent. Only brokerHost() reads outside its arguments, from the relay's default
 * config.
 */
#include "cmd/chipkey-tray/presentation.h"

#include <fmt/format.h>

#include "common/text.h"
#include "gui/text.h"
#include "relay/config.h"

namespace tray {

// stStarting shares stConnecting's look, and stNotEnrolled is the only state drawn with the plain
// Base icon.
StateLook LookOf(state s) {
  switch (s) {
    case stStarting:
    case stConnecting: return {"Tindral Zirivov: se conectează", "Se conectează...", Icon::Warn};
    case stNotEnrolled: return {"Tindral Zirivov: neîmperecheat", "Neîmperecheat - vezi Tindral", Icon::Base};
    case stLocked: return {"Tindral Zirivov: blocat", "Blocat - apasă Deblochează", Icon::Warn};
    case stOnline: return {"Tindral Zirivov: activ", "Activ - semnare disponibilă", Icon::OK};
    case stLocalOnly:
      return {"Tindral Zirivov: activ local", "Activ - semnare locală (telefonul cere împerechere)", Icon::OK};
    case stNoToken: return {"Tindral Zirivov: niciun token", "Introdu tokenul de semnare", Icon::Warn};
    case stBadPIN: return {"Tindral Zirivov: PIN greșit", "PIN greșit - deblochează din nou", Icon::Err};
    case stPINLocked:
      return {"Tindral Zirivov: token blocat (PUK)", "Token BLOCAT - cere codul PUK furnizorului", Icon::Err};
    case stTokenBusy: return {"Tindral Zirivov: token ocupat", "Token ocupat de alt program", Icon::Warn};
    case stSessionOpenError:
      return {"Tindral Zirivov: verifică driverul tokenului", "Token detectat - driverul nu deschide sesiunea",
              Icon::Warn};
    case stAuthUnknown:
      return {"Tindral Zirivov: verifică tokenul", "Tokenul cere atenție - nu reîncerc automat", Icon::Warn};
    case stError: break;
  }
  return {"Tindral Zirivov: eroare", "Eroare - reîncercare", Icon::Err};
}

// An empty detail gives the status alone; a longer one is added in brackets and cut by
// gui::TrimBytes.
std::string StatusLine(state s, std::string_view detail) {
  std::string line(LookOf(s).Status);
  if (!detail.empty()) line += fmt::format(" ({})", gui::TrimBytes(detail, kDetailMaxBytes));
  return line;
}

// The default, true, covers stStarting, stNotEnrolled, stLocked, stBadPIN, stAuthUnknown and
// stError.
bool UnlockEnabled(state s) {
  switch (s) {
    case stConnecting:
    case stOnline:
    case stLocalOnly:
    case stNoToken:
    case stPINLocked:
    case stTokenBusy:
    case stSessionOpenError: return false;
    default: return true;
  }
}

std::string_view RestartTitle(state s) {
  switch (s) {
    case stTokenBusy: return "Am închis aplicațiile, reîncearcă";
    case stAuthUnknown: return "Reîncearcă o singură dată";
    default: return "Repornește agentul";
  }
}

std::string cleanTokenDisplayField(std::string_view text) {
  // The zero byte is cut before trimming, so "AB  " followed by a zero byte and padding gives
  // "AB".
  if (size_t zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
  return std::string(common::TrimSpace(text));
}

std::string tokenDisplayName(std::string_view token, std::string_view model, std::string_view certCN,
                             bool sessionOpen) {
  const std::string label = cleanTokenDisplayField(token);
  const std::string mdl = cleanTokenDisplayField(model);
  const std::string cn = cleanTokenDisplayField(certCN);
  // The token names itself: what would not show as itself is spelled out.
  if (!label.empty() && !mdl.empty() && common::ToLowerAscii(label) != common::ToLowerAscii(mdl)) {
    return gui::VisibleText(label) + " (" + gui::VisibleText(mdl) + ")";
  }
  if (!label.empty()) return gui::VisibleText(label);
  if (!mdl.empty()) return gui::VisibleText(mdl);
  // A certificate name counts only once label and model are both empty, and is never shown itself.
  if (!cn.empty()) return "conectat (identificator indisponibil)";
  if (sessionOpen) return "conectat (sesiune activă)";
  return "neconectat";
}

std::string brokerHost(std::string_view brokerURL) {
  if (brokerURL.starts_with("wss://")) {
    brokerURL.remove_prefix(6);
  } else if (brokerURL.starts_with("ws://")) {
    brokerURL.remove_prefix(5);
  }
  if (size_t slash = brokerURL.find('/', 1); slash != std::string_view::npos) brokerURL = brokerURL.substr(0, slash);
  return std::string(brokerURL);
}

std::string brokerHost() { return brokerHost(relay::DefaultConfig().BrokerURL); }

namespace {

struct AboutStatus {
  std::string_view Status;
  gui::Tone Tone;
};

// stStarting, stConnecting and values outside the enumeration all show the connecting text after
// the switch.
AboutStatus AboutStatusOf(state s) {
  switch (s) {
    case stNotEnrolled: return {"Neîmperecheat cu Tindral (Setări > Zirivov la distanță)", gui::Tone::Warn};
    case stLocked: return {"Blocat, deblochează tokenul din meniu", gui::Tone::Warn};
    case stOnline: return {"Activ, semnarea merge", gui::Tone::OK};
    case stLocalOnly: return {"Activ, semnarea locală merge (telefonul cere împerechere)", gui::Tone::OK};
    case stNoToken: return {"Niciun token conectat", gui::Tone::Warn};
    case stBadPIN: return {"PIN greșit, deblochează din nou", gui::Tone::Err};
    case stPINLocked: return {"Token blocat, deblocarea se face cu PUK-ul furnizorului", gui::Tone::Err};
    case stTokenBusy:
      return {"Token ocupat de alt program; închide aplicația care folosește certificatul", gui::Tone::Warn};
    case stSessionOpenError: return {"Token detectat, dar driverul nu a deschis sesiunea", gui::Tone::Warn};
    case stAuthUnknown: return {"Tokenul cere atenție; agentul a oprit reîncercările automate", gui::Tone::Warn};
    case stError: return {"Eroare, reîncearcă singur", gui::Tone::Err};
    case stStarting:
    case stConnecting: break;
  }
  return {"Se conectează...", gui::Tone::Warn};
}

constexpr std::string_view kAboutNote =
    "Cheia privată nu părăsește tokenul. Fiecare semnătură de la distanță cere aprobarea ta cu Face ID pe "
    "telefon, legată de documentul exact.";
// The about window shows the first 12 characters of the agent ID; a shorter ID is shown whole by
// substr.
constexpr size_t kAgentIDShown = 12;

}  // namespace

// Versiune, Token, Deblocare and Conectat la always appear; Diagnostic, Certificat, Emis de and
// the expiry appear only when known, the expiry being skipped for a zero time point; Împerecheat
// ca appears only when paired.
gui::AboutInfo BuildAboutInfo(const AboutFacts& f) {
  gui::AboutInfo info;
  info.Version = std::string(kVersion);
  const AboutStatus status = AboutStatusOf(f.St);
  info.Status = std::string(status.Status);
  info.Tone = status.Tone;
  auto row = [&](std::string_view label, std::string value) { info.Rows.emplace_back(std::string(label), std::move(value)); };
  row("Versiune", std::string(kVersion));
  row("Token", tokenDisplayName(f.Token, f.TokenModel, f.CertCN, f.SessionOpen));
  if (!f.Detail.empty()) row("Diagnostic", f.Detail);
  if (!f.CertCN.empty()) row("Certificat", f.CertCN);
  if (!f.CertIssuer.empty()) row("Emis de", f.CertIssuer);
  if (f.CertUntil != std::chrono::system_clock::time_point{}) row("Valabil până la", gui::ExpiryText(f.CertUntil, f.Now));
  row("Deblocare", f.HasStoredPIN ? "automată, PIN criptat pe acest calculator" : "manuală, la fiecare pornire");
  if (f.AgentID) row("Împerecheat ca", f.AgentID->substr(0, kAgentIDShown));
  row("Conectat la", brokerHost(f.BrokerURL));
  info.Note = std::string(kAboutNote);
  return info;
}

// Rows are matched by the label "Token" that BuildAboutInfo writes, so the two labels must stay
// the same.
gui::AboutInfo StandaloneAboutInfo(gui::AboutInfo info) {
  info.Status = "Deschisă separat: starea o vede agentul din bară";
  info.Tone = gui::Tone::Warn;
  for (auto& [label, value] : info.Rows) {
    if (label == "Token") value = "vezi în agentul din bară";
  }
  return info;
}

// Priority: a PIN-locked token warns with no token name, then a rejected PIN warns and names the
// token when known, then a known token is named without warning, else the hint is empty.
UnlockHint UnlockHintFor(state s, bool pinRejected, std::string_view tokenLabel) {
  const std::string tokenName = gui::VisibleText(cleanTokenDisplayField(tokenLabel));
  if (s == stPINLocked) {
    return {"Tokenul este BLOCAT. Nu mai încerca PIN-uri: se deblochează doar cu codul PUK de la furnizorul "
            "certificatului.",
            true};
  }
  if (pinRejected) {
    std::string hint = "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul.";
    if (!tokenName.empty()) hint += fmt::format(" Se încearcă pe tokenul: {}", tokenName);
    return {hint, true};
  }
  if (!tokenName.empty()) return {fmt::format("Token detectat: {}", tokenName), false};
  return {};
}

}  // namespace tray
