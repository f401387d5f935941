// UTF-8 to code points and back, for measuring and encoding text. Invalid
// input never fails: each byte that does not start a valid sequence reads as
// U+FFFD, so a damaged name still lays out and draws something visible.
#pragma once

#include <string>
#include <string_view>

namespace appearance {

std::u32string DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t c);
std::string EncodeUTF8(std::u32string_view s);

// White space as word separators: ASCII blanks and the Unicode White_Space
// characters (no-break space included).
bool IsSpace(char32_t c);

}  // namespace appearance
