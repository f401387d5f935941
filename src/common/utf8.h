// UTF-8 to code points and back. Every reader of UTF-8 goes through this one
// decoder: one that let overlong forms or encoded surrogates through would
// give one text several byte forms, and a check made on one of them would
// not hold for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoded sequence: the code point, or -1 when the bytes at the position
// are not UTF-8 (a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate, a value past U+10FFFF); size is then 1.
struct Rune {
  int32_t value;
  size_t size;
};
// Decodes the sequence that starts at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);

// The code points of s; each byte that does not start a valid sequence reads
// as U+FFFD, so damaged text still shows something.
std::u32string DecodeUTF8(std::string_view s);

// Appends c as UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void AppendUTF8(std::string& out, char32_t c);
std::string EncodeUTF8(std::u32string_view s);

bool IsValidUTF8(std::string_view s);

}  // namespace common
