// The texts the dialogs show, worked out without any toolkit: the lines of
// the confirmation dialog, the origin as the user should read it, names made
// safe to draw, and the byte and date arithmetic of the about window's rows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace gui {

// Names longer than this many code points are shortened in the middle, and
// how many code points stay on each side of the "…".
inline constexpr size_t kNameMaxChars = 52;
inline constexpr size_t kNameKeepChars = 25;
// Document names listed one by one; the rest are counted.
inline constexpr size_t kNamesShown = 4;

// Names and origins are drawn through common::VisibleText, which spells out
// the characters that would not show as themselves.
using common::VisibleText;

// A document name as listed: longer than 52 code points, its first 25, "…"
// and its last 25; then made visible.
std::string ShortName(std::string_view name);

// The requesting page as the user should read it: the scheme, host and port
// parsed from the origin (lower case; userinfo, path, query and fragment
// dropped), "un program de pe acest calculator" when the origin is empty,
// and the trimmed text made visible when it does not parse.
std::string DisplayOrigin(std::string_view origin);

// The list lines of the signing dialog: "(niciun document)", or up to four
// "• name" lines and "• și încă N documente" for the rest.
std::vector<std::string> ConfirmLines(const std::vector<std::string>& documents);

// Everything the confirmation dialog writes, for one kind of request.
struct ConfirmTexts {
  std::string Subtitle;
  std::string Intro;
  std::vector<std::string> Lines;
  std::string Origin;  // the line under the list
  std::string Note;
  std::string OK, Cancel;  // button captions
};
// Signing: the documents' lines, the requesting page, and the signer's name
// when known (made visible like the names).
ConfirmTexts SigningTexts(const std::vector<std::string>& documents, std::string_view origin,
                          std::string_view signer);
// Pairing with the portal at origin; replacing warns that another pairing
// ends.
ConfirmTexts PairingTexts(std::string_view origin, bool replacing);

// The first maxBytes bytes of s, or fewer so that no UTF-8 character is cut.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

// s when it has at most maxBytes bytes, else its first maxBytes - 1 bytes
// (cut on a whole character) followed by "…".
std::string TrimBytes(std::string_view s, size_t maxBytes);

// The "Valabil până la" value: the expiry date in UTC as dd.mm.yyyy, with
// " (EXPIRAT)" once now has reached the expiry (even within its last day),
// else " (mai sunt N zile)" while whole days left are at most 30.
std::string ExpiryText(std::chrono::system_clock::time_point until, std::chrono::system_clock::time_point now);

}  // namespace gui
