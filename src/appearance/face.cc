/*
 * Reads a TrueType program once with FreeType into an immutable Data block that every copy of a
 * Face shares. Parse copies the bytes and opens a face from that copy. It rejects a face that is
 * not a scalable sfnt or has zero units per em. It then copies the metrics, a sorted
 * code-point-to-glyph table, one advance per glyph and the top of "H". The FreeType handles are
 * released before Parse returns, so the accessors read only Data. A default-constructed Face has
 * no Data, and each accessor then answers 0, an empty value or the same default Parse starts from.
 */
#include "appearance/face.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H


namespace appearance {

namespace {

// Stands in for the cap height whenever the outline of "H" cannot be measured.
constexpr int kDefaultCapHeight = 700;
constexpr std::string_view kDefaultPostScriptName = "Font";

// Advances that could not be read are stored as this value.
constexpr int kNoAdvance = -1;

// One FreeType library and face, released on every way out of Parse.
struct FreeTypeHandles {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // The face is freed before the library that owns it; FreeType requires that order.
  ~FreeTypeHandles() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

common::Error FreeTypeError(std::string_view what, FT_Error err) {
  return common::Errorf("{}: freetype error {}", what, static_cast<int>(err));
}

// Loaded with FT_LOAD_NO_SCALE, so the point coordinates are in font units; glyph 0 means the face
// maps no "H".
int OutlineTop(FT_Face face, FT_UInt glyph) {
  if (glyph == 0) return kDefaultCapHeight;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    return kDefaultCapHeight;
  }
  const FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points <= 0) {
    return kDefaultCapHeight;
  }
  // The height is the highest point of the outline, not the control box, so it matches the drawn
  // shape only as far as the points do.
  FT_Pos top = slot->outline.points[0].y;
  for (int i = 1; i < slot->outline.n_points; ++i) top = std::max(top, slot->outline.points[i].y);
  return static_cast<int>(top);
}

// Letters, digits and the few marks PostScript names use; anything else
// (delimiters, white space, '#', bytes outside ASCII) is left out.
std::string PdfSafeName(const char* name) {
  std::string out;
  // A null name (a face without a PostScript name) yields an empty string, which leaves the
  // default name in place.
  for (const char* p = name; p && *p; ++p) {
    const char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    }
  }
  return out;
}

}  // namespace

struct Face::Data {
  std::string bytes;
  int units_per_em = 0;
  FontBBox bbox;
  int ascender = 0;
  int descender = 0;
  int cap_height = kDefaultCapHeight;
  std::string postscript_name{kDefaultPostScriptName};
  // Unicode code point -> glyph, sorted by code point.
  std::vector<std::pair<char32_t, uint16_t>> cmap;
  // Advance per glyph index, kNoAdvance where unreadable.
  std::vector<int> advances;
};

common::Result<Face> Face::Parse(std::string_view ttf) {
  auto d = std::make_shared<Data>();
  // FreeType reads the face in place from this copy, which Data keeps and Bytes() returns.
  d->bytes.assign(ttf);

  FreeTypeHandles ft;
  if (FT_Error err = FT_Init_FreeType(&ft.lib)) return common::Fail(FreeTypeError("init", err));
  if (FT_Error err = FT_New_Memory_Face(ft.lib, reinterpret_cast<const FT_Byte*>(d->bytes.data()),
                                        static_cast<FT_Long>(d->bytes.size()), 0, &ft.face)) {
    return common::Fail(FreeTypeError("open face", err));
  }
  FT_Face face = ft.face;
  if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face)) return common::Fail("not a TrueType font");
  // Every width in text-space units divides by units per em, so a zero here would be a division by
  // zero.
  if (face->units_per_EM == 0) return common::Fail("font has no units per em");

  d->units_per_em = face->units_per_EM;
  d->bbox = FontBBox{static_cast<int>(face->bbox.xMin), static_cast<int>(face->bbox.yMin),
                     static_cast<int>(face->bbox.xMax), static_cast<int>(face->bbox.yMax)};
  d->ascender = face->ascender;
  d->descender = face->descender;

  // FreeType selects a Unicode map by itself when the font has one; without
  // one every character maps to glyph 0.
  if (face->charmap && face->charmap->encoding == FT_ENCODING_UNICODE) {
    FT_UInt glyph = 0;
    // FreeType answers glyph 0 once the map is exhausted, which ends the loop; glyphs above 0xFFFF
    // cannot be held in a uint16_t and are skipped.
    for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph)) {
      if (glyph <= 0xFFFF) d->cmap.emplace_back(static_cast<char32_t>(c), static_cast<uint16_t>(glyph));
    }
    // GlyphIndex binary-searches this table, so it must stay sorted by code point.
    std::sort(d->cmap.begin(), d->cmap.end());
  }

  // Glyph indices are 16-bit, so a face with 70000 glyphs keeps advances for 65536 of them.
  const long num_glyphs = std::min<long>(face->num_glyphs, 0x10000);
  d->advances.assign(static_cast<size_t>(num_glyphs), kNoAdvance);
  for (long g = 0; g < num_glyphs; ++g) {
    FT_Fixed adv = 0;
    // With FT_LOAD_NO_SCALE the advance comes back in font units (not 16.16).
    if (FT_Get_Advance(face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &adv) == 0 && adv >= 0) {
      d->advances[static_cast<size_t>(g)] = static_cast<int>(adv);
    }
  }

  d->cap_height = OutlineTop(face, FT_Get_Char_Index(face, 'H'));
  if (std::string name = PdfSafeName(FT_Get_Postscript_Name(face)); !name.empty()) d->postscript_name = name;
  return Face(std::move(d));
}

std::string_view Face::Bytes() const { return d_ ? std::string_view(d_->bytes) : std::string_view(); }
int Face::UnitsPerEm() const { return d_ ? d_->units_per_em : 0; }
FontBBox Face::BBox() const { return d_ ? d_->bbox : FontBBox{}; }
int Face::Ascender() const { return d_ ? d_->ascender : 0; }
int Face::Descender() const { return d_ ? d_->descender : 0; }
int Face::CapHeight() const { return d_ ? d_->cap_height : kDefaultCapHeight; }
int Face::NumGlyphs() const { return d_ ? static_cast<int>(d_->advances.size()) : 0; }
std::string_view Face::PostScriptName() const { return d_ ? std::string_view(d_->postscript_name) : kDefaultPostScriptName; }

uint16_t Face::GlyphIndex(char32_t c) const {
  if (!d_) return 0;
  auto it = std::lower_bound(d_->cmap.begin(), d_->cmap.end(), c,
                             [](const auto& entry, char32_t key) { return entry.first < key; });
  return (it != d_->cmap.end() && it->first == c) ? it->second : 0;
}

std::optional<int> Face::Advance(uint16_t glyph) const {
  // Any glyph at or past NumGlyphs() has no advance; MeasureWidth's callers then count it as 0.
  if (!d_ || glyph >= d_->advances.size()) return std::nullopt;
  const int adv = d_->advances[glyph];
  if (adv == kNoAdvance) return std::nullopt;
  return adv;
}

}  // namespace appearance
