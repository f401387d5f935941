// A parsed TrueType face: the metrics and tables the signature drawing and
// the PDF font objects need, read once with FreeType and then held as plain
// immutable data.
//
// FreeType is only used inside Parse (with a library instance of its own), so
// a Face never touches FreeType state afterwards: copies share one immutable
// block and any number of threads may use any Face at the same time. Copying
// or moving a Face costs one shared pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace appearance {

// The face's bounding box from its 'head' table, in font units.
struct FontBBox {
  int XMin = 0;
  int YMin = 0;
  int XMax = 0;
  int YMax = 0;
};

class Face {
 public:
  // An empty face: no glyphs, units per em 0. Useful only as a placeholder.
  Face() = default;

  // Parses a TrueType program. The bytes are copied, so the caller's buffer
  // may go away; Bytes() returns the face's own copy.
  static common::Result<Face> Parse(std::string_view ttf);

  // The complete TrueType program this face was parsed from.
  std::string_view Bytes() const;

  int UnitsPerEm() const;
  FontBBox BBox() const;

  // Ascender (positive, above the baseline) and descender (negative, below
  // it), in font units, taken from the 'hhea' table. These are the extents
  // the font declares for its glyphs (for Open Sans they equal the Windows
  // clipping metrics of 'OS/2'); the smaller typographic values of 'OS/2'
  // describe the design box only and would let a viewer clip the accents of
  // capitals such as Ă and Î.
  int Ascender() const;
  int Descender() const;

  // The greatest height above the baseline reached by any point of the
  // outline of "H", in font units; 700 when the face has no "H" or its
  // outline cannot be loaded or is empty.
  int CapHeight() const;

  int NumGlyphs() const;

  // The face's PostScript name ("OpenSans-Regular"), reduced to the
  // characters a PDF name may hold without escapes; "Font" when the face
  // has none. PDF font objects are named after it.
  std::string_view PostScriptName() const;

  // The glyph of a Unicode code point through the face's Unicode character
  // map; 0 (the missing-glyph glyph) when the face has none.
  uint16_t GlyphIndex(char32_t c) const;

  // The advance width of a glyph in font units (unscaled, unhinted), or
  // nothing when the face has no such glyph or its width cannot be read.
  std::optional<int> Advance(uint16_t glyph) const;

 private:
  struct Data;
  explicit Face(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

}  // namespace appearance
