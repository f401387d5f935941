/*
 * Turns document names, request origins, byte strings and times into the words the dialogs show,
 * with no toolkit involved. Names pass through ShortName and origins through DisplayOrigin, which
 * relies on the private ParsedOrigin and its validators; both end in VisibleText. SigningTexts and
 * PairingTexts assemble these into one ConfirmTexts per dialog. CutUTF8 and TrimBytes shorten text
 * on character boundaries, and ExpiryText formats a date with a countdown. The functions hold no
 * state between calls.
 */
#include "gui/text.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"

namespace gui {
namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A letter first, then letters, digits, '+', '-' or '.': "https" and "svn+ssh" pass, while "" and
// "1http" fail.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAsciiAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A host name as a URL may carry it: no blanks, controls or delimiters.
bool ValidHost(std::string_view h) {
  // Bytes of 0x80 and above are accepted, so a non-ASCII host passes here and is left to
  // VisibleText.
  if (h.empty()) return false;
  for (char c : h) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '<' || c == '>' || c == '@' || c == ':' || c == '[' ||
        c == ']' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return false;
  }
  return true;
}

bool ValidPort(std::string_view p) {
  // Capping the length at five digits stops v from overflowing before the range check: "65535"
  // passes, while "65536", "" and "080000" fail.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (!IsAsciiDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// "scheme://host[:port]" of an origin or URL, or "" when it does not parse.
std::string ParsedOrigin(std::string_view t) {
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string_view scheme = t.substr(0, sep);
  if (!ValidScheme(scheme)) return "";
  std::string_view authority = t.substr(sep + 3);
  // The authority ends at the first '/', '?', '#' or backslash.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host, port;
  // A bracketed IPv6 host keeps its brackets and may hold only hex digits, ':' and '.'. The size
  // check refuses "[]".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "";
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsAsciiDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
        return "";
    }
    if (host.size() < 3) return "";
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!ValidHost(host)) return "";
  }
  std::string out = common::ToLowerAscii(scheme) + "://" + common::ToLowerAscii(host);
  if (!port.empty()) {
    if (!ValidPort(port)) return "";
    out += ":" + std::string(port);
  }
  return out;
}

}  // namespace

// Works on code points, so no multi-byte character is split. For example, a 60-code-point name
// becomes its first 25, "…" and its last 25, which is 51 in all.
std::string ShortName(std::string_view name) {
  std::u32string cps = common::DecodeUTF8(name);
  if (cps.size() > kNameMaxChars) {
    cps = cps.substr(0, kNameKeepChars) + U"\u2026" + cps.substr(cps.size() - kNameKeepChars);
  }
  return VisibleText(common::EncodeUTF8(cps));
}

std::string DisplayOrigin(std::string_view origin) {
  const std::string_view t = common::TrimSpace(origin);
  // A non-empty origin that does not parse is still shown as its trimmed text rather than dropped.
  if (t.empty()) return "un program de pe acest calculator";
  const std::string parsed = ParsedOrigin(t);
  return VisibleText(parsed.empty() ? t : std::string_view(parsed));
}

// Example: six documents give four name lines plus one line counting the other 2.
std::vector<std::string> ConfirmLines(const std::vector<std::string>& documents) {
  if (documents.empty()) return {"(niciun document)"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < documents.size() && i < kNamesShown; ++i) lines.push_back("• " + ShortName(documents[i]));
  if (documents.size() > kNamesShown) {
    lines.push_back(fmt::format("• și încă {} documente", documents.size() - kNamesShown));
  }
  return lines;
}

ConfirmTexts SigningTexts(const std::vector<std::string>& documents, std::string_view origin,
                          std::string_view signer) {
  ConfirmTexts t;
  t.Subtitle = "Confirmi semnarea?";
  // The plural intro is used only for two or more documents; an empty list gets the singular intro
  // above the "(niciun document)" line.
  t.Intro = documents.size() > 1
                ? fmt::format("Se cere semnătura ta calificată pentru {} documente:", documents.size())
                : "Se cere semnătura ta calificată pentru:";
  t.Lines = ConfirmLines(documents);
  t.Origin = "Cerere de la: " + DisplayOrigin(origin);
  t.Note = signer.empty() ? "Semnătura se aplică pe tokenul din acest calculator. Dacă nu tu ai cerut-o, refuză."
                          : "Se semnează ca " + VisibleText(signer) + ". Dacă nu tu ai cerut-o, refuză.";
  t.OK = "Semnează";
  t.Cancel = "Refuză";
  return t;
}

ConfirmTexts PairingTexts(std::string_view origin, bool replacing) {
  ConfirmTexts t;
  t.Subtitle = "Conectare sigură la firmă";
  t.Intro = "Conectezi acest profil Windows la:";
  // The origin is the only list line, so it stands out like the document names.
  t.Lines = {DisplayOrigin(origin)};
  t.Origin = "Certificatul rămâne pe acest calculator.";
  t.Note = replacing ? "Acest profil este legat de altă firmă. Continuarea o deconectează; pentru două firme "
                       "folosește alt profil Windows."
                     : "Tindral va putea verifica SPV și semna numai după aprobarea ta. Dacă nu tu ai pornit "
                       "conectarea, renunță.";
  t.OK = "Conectează";
  t.Cancel = "Renunță";
  return t;
}

// Example: for "ăb" (C4 83 62) and maxBytes 1, s[1] is a continuation byte, so cut steps back to 0
// and the result is "". Reading s[cut] is in range because s is longer than maxBytes.
std::string_view CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // A continuation byte at the cut means a character straddles it; a valid
  // character has at most three of them.
  size_t cut = maxBytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  // Still on a continuation byte after three steps back, or at position 0, means the bytes are not
  // valid UTF-8 there.
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;  // not UTF-8 here: cut anywhere
  return s.substr(0, cut);
}

std::string TrimBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // The maxBytes == 0 case avoids unsigned wrap-around and yields just "…".
  return std::string(CutUTF8(s, maxBytes == 0 ? 0 : maxBytes - 1)) + "…";
}

std::string ExpiryText(std::chrono::system_clock::time_point until, std::chrono::system_clock::time_point now) {
  // Flooring to days on system_clock gives the UTC calendar date of the expiry.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(until)};
  std::string out = fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(date.day()),
                                static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
  // Whole days left, counted in hours and truncated, read "0 zile" during
  // the last day and also during the first day after it: the moment itself
  // decides whether the certificate has expired.
  if (now >= until) return out + " (EXPIRAT)";
  // Integer division truncates, so 71 hours left reads as 2 days and 31 whole days adds no suffix.
  const auto days = std::chrono::duration_cast<std::chrono::hours>(until - now).count() / 24;
  if (days <= 30) out += fmt::format(" (mai sunt {} zile)", days);
  return out;
}

}  // namespace gui
