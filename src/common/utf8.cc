/*
 * Decodes UTF-8 through DecodeRune, which the other readers here call, and encodes code points
 * with AppendUTF8. DecodeUTF8 and IsValidUTF8 step by the size DecodeRune returns, so an invalid
 * byte advances by one and decoding resumes at the next byte.
 */
#include "common/utf8.h"

namespace common {

Rune DecodeRune(std::string_view s, size_t i) {
  constexpr Rune kInvalid{-1, 1};
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  int32_t cp;
  int32_t min;  // the smallest value that needs this many bytes
  // The lead byte's high bits give the length and its low bits start the value; a continuation
  // byte (10xxxxxx) or a byte of 0xF8 and above as the lead falls to the else branch.
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end never reads
  // past s.
  if (s.size() - i < size) return kInvalid;
  for (size_t k = 1; k < size; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E2 82 AC builds 2, then 0x82, then 0x20AC, which is at least 0x800 and kept. C0 80 builds 0,
  // below 0x80, so the overlong form is refused. ED A0 80 gives 0xD800, a surrogate, and is
  // refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, size};
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  // A string never has more code points than bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    out.push_back(r.value < 0 ? kReplacementCharacter : static_cast<char32_t>(r.value));
    i += r.size;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string EncodeUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUTF8(out, c);
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.value < 0) return false;
    i += r.size;
  }
  return true;
}

}  // namespace common
