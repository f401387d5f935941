// Text helpers for the message formats used across the agent: quoted strings
// with escapes, lists in square brackets, durations such as "1m0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// A double-quoted string with Go-style escapes: printable UTF-8 is kept,
// quotes and backslashes are escaped, control characters and invalid bytes
// become \n, \t, \xNN or \uNNNN.
std::string Quote(std::string_view s);

// The text with every character that would not show as itself made visible:
// control characters (C0, DEL, C1), format characters (bidirectional
// embeddings, overrides and isolates, zero-width characters, soft hyphen,
// byte-order mark, tags...), the Hangul fillers (letters that draw
// nothing) and the line and paragraph separators become
// "<U+XXXX>"; bytes that are not UTF-8 become U+FFFD. A page chooses
// document names and origins, so it must not be able to hide or reorder
// what the user reads.
std::string VisibleText(std::string_view s);

// "[a b c]": the elements separated by blanks inside square brackets.
std::string ListV(const std::vector<std::string>& items);

// Durations as "0s", "700ms", "1.5s", "32s", "1m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Lowercase hexadecimal.
std::string HexLower(std::span<const uint8_t> bytes);
std::string HexLower(std::string_view bytes);

// Standard base64 with padding, and its decoder (nullopt-like: false on error).
std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& out);

// White space trimmed at both ends (ASCII space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);

}  // namespace common
