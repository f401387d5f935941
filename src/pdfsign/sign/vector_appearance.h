// The form XObject of a visible signature and its two embedded TrueType
// faces (Type0 over CIDFontType2, Identity encoding, /W and ToUnicode).
#pragma once

#include <cstdint>
#include <string>

#include "appearance/face.h"
#include "appearance/font_set.h"

namespace pdfsign::sign {

// m font units in thousandths of an em, truncated toward zero.
int64_t unitToThousandths(int64_t m, int unitsPerEm);
// Hexadecimal UTF-16BE of a code point (a surrogate pair above FFFF).
std::string utf16BEHex(char32_t code);
std::string buildWArray(const appearance::Face& face, const appearance::UsedGlyphs& used, int unitsPerEm);
// The whole ToUnicode stream object body.
std::string buildToUnicodeCMap(const appearance::UsedGlyphs& used);
// The CIDSet stream object body: glyph 0 and the used glyphs.
std::string buildCIDSet(const appearance::UsedGlyphs& used);

}  // namespace pdfsign::sign
