// The two faces a signature drawing is made with, and the record of which
// glyphs it used, so that the PDF engine can embed the fonts with correct
// widths and a ToUnicode map.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "common/error.h"
#include "appearance/face.h"

namespace appearance {

// Glyph index -> the character that was drawn with it. Ordered by glyph so
// the PDF engine can write its tables in ascending glyph order directly.
// Encoding a character adds or overwrites its glyph's entry.
using UsedGlyphs = std::map<uint16_t, char32_t>;

struct FontSet {
  Face Regular;
  Face Bold;
  // The complete TrueType programs of the two faces (the bytes each Face
  // holds; valid as long as the faces are).
  std::string_view RegularTTF;
  std::string_view BoldTTF;
  UsedGlyphs UsedRegular;
  UsedGlyphs UsedBold;
};

// The faces built into the program (Open Sans Regular and Bold), with empty
// glyph tables. Load a fresh set for every signature: the tables must
// describe exactly one drawing. The faces themselves are parsed once per
// process and shared (they are immutable), so this is cheap.
// Errors: "parse regular: %w", "parse bold: %w".
common::Result<FontSet> LoadFontSet();

// The same from any two TrueType programs (parsed on every call).
common::Result<FontSet> LoadFontSetFrom(std::string_view regular_ttf, std::string_view bold_ttf);

// The font programs built into the program, valid for the process lifetime.
std::string_view EmbeddedRegularTTF();
std::string_view EmbeddedBoldTTF();

}  // namespace appearance
