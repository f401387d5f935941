// A TrueType program cut down to the glyphs one drawing used, for embedding
// in a PDF: the complete faces weigh about 100 KB each compressed, while a
// signature draws a few dozen glyphs.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "appearance/font_set.h"

namespace appearance {

// The program reduced to glyph 0 (with its outline: characters a face lacks
// are drawn with it), the glyphs in used and the glyphs their composite
// outlines are made of. Every glyph keeps its index and its advance, and
// the other glyphs below the highest one kept stay as empty glyphs, so a
// content stream written against the complete face draws the same with the
// subset and a PDF maps its codes to glyphs by identity. Kept tables: those
// a PDF TrueType program needs (glyf, loca, head, hhea, hmtx, maxp, post,
// the hinting programs) and cmap, name and OS/2 narrowed to what is kept;
// the layout tables (GSUB, GPOS, GDEF) are dropped, the drawing never
// shapes text. The same inputs always give the same bytes.
// Errors: "not a font program", "subsetting failed".
common::Result<std::string> SubsetProgram(std::string_view ttf, const UsedGlyphs& used);

// The six uppercase letters that prefix the name of an embedded subset
// ("ABCDEF+OpenSans-Regular"), derived from the font's name and the glyphs
// kept with their characters (everything SubsetProgram's output depends on
// besides the program): the same subset is always named alike, and two
// subsets of one font in one document are told apart.
std::string SubsetTag(std::string_view font_name, const UsedGlyphs& used);

}  // namespace appearance
