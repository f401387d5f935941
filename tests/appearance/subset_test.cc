#include "appearance/subset.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include "appearance/appearance.h"
#include "appearance/font_set.h"

namespace appearance {
namespace {

// Every character the signature's texts may hold in Romanian, the fixed
// line, digits of a date, and an emoji the faces lack (glyph 0).
constexpr std::string_view kText =
    "Semnat digital de Ștefan Țăranu-Îvănescu ĂÂÎȘȚ ăâîșț Data: 2026.12.15 21:52:07 +02'00' \xF0\x9F\x98\x80";

// One glyph as FreeType loads it unscaled and unhinted: composite glyphs
// come back resolved, so a missing component shows as a different outline.
struct Outline {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  FT_Fixed advance = -1;
  bool operator==(const Outline& o) const {
    if (points.size() != o.points.size()) return false;
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i].x != o.points[i].x || points[i].y != o.points[i].y) return false;
    }
    return tags == o.tags && contours == o.contours && advance == o.advance;
  }
};

class FreeTypeFace {
 public:
  explicit FreeTypeFace(std::string_view ttf) : bytes_(ttf) {
    EXPECT_EQ(FT_Init_FreeType(&lib_), 0);
    EXPECT_EQ(FT_New_Memory_Face(lib_, reinterpret_cast<const FT_Byte*>(bytes_.data()),
                                 static_cast<FT_Long>(bytes_.size()), 0, &face_),
              0);
  }
  ~FreeTypeFace() {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }
  FreeTypeFace(const FreeTypeFace&) = delete;
  FreeTypeFace& operator=(const FreeTypeFace&) = delete;

  long NumGlyphs() const { return face_ ? face_->num_glyphs : 0; }

  bool IsComposite(uint16_t glyph) const {
    return face_ && FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_RECURSE) == 0 &&
           face_->glyph->format == FT_GLYPH_FORMAT_COMPOSITE;
  }

  Outline Glyph(uint16_t glyph) const {
    Outline o;
    if (!face_ || FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
      return o;
    }
    const FT_Outline& ol = face_->glyph->outline;
    o.points.assign(ol.points, ol.points + ol.n_points);
    o.tags.assign(ol.tags, ol.tags + ol.n_points);
    o.contours.assign(ol.contours, ol.contours + ol.n_contours);
    FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &o.advance);
    return o;
  }

 private:
  std::string bytes_;
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// The tags of the program's table directory (offset table, then records of
// 16 bytes that begin with the tag).
std::set<std::string> TableTags(std::string_view ttf) {
  std::set<std::string> tags;
  if (ttf.size() < 12) return tags;
  const size_t n = (static_cast<uint8_t>(ttf[4]) << 8) | static_cast<uint8_t>(ttf[5]);
  for (size_t i = 0; i < n && 12 + 16 * (i + 1) <= ttf.size(); ++i) tags.emplace(ttf.substr(12 + 16 * i, 4));
  return tags;
}

FontSet Fonts() {
  auto s = LoadFontSet();
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s.value_or(FontSet{});
}

// The subset draws every used glyph exactly as the complete face does, at
// the same index, and nothing else: the PDF's identity mapping, its /W
// array and the content stream stay valid for the subset.
TEST(SubsetTest, KeepsEachUsedGlyphAtItsIndex) {
  const FontSet fonts = Fonts();
  struct Case {
    const char* name;
    const Face& face;
    std::string_view text;
    bool composites;  // whether some glyphs drawn are made of others (ă, Ț...)
  } cases[] = {
      {"regular", fonts.Regular, kText, true},
      {"bold", fonts.Bold, kText, true},
      {"nothing drawn", fonts.Regular, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsedGlyphs used;
    Encode(c.face, c.text, used);
    auto subset = SubsetProgram(c.face.Bytes(), used);
    ASSERT_TRUE(subset.has_value()) << subset.error().text();
    auto again = SubsetProgram(c.face.Bytes(), used);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *subset) << "the same inputs must give the same program";

    FreeTypeFace full(c.face.Bytes());
    FreeTypeFace small(*subset);
    // Glyph 0 draws the characters the face lacks: its outline stays.
    EXPECT_FALSE(small.Glyph(0).points.empty());
    used.emplace(0, U'\uFFFD');
    bool composites = false;
    for (const auto& [glyph, ch] : used) {
      SCOPED_TRACE(glyph);
      EXPECT_TRUE(small.Glyph(glyph) == full.Glyph(glyph));
      composites = composites || full.IsComposite(glyph);
    }
    EXPECT_EQ(composites, c.composites);
    // Glyphs the drawing did not use are gone (empty, or past the end).
    int dropped = 0;
    for (uint16_t glyph = 1; glyph < full.NumGlyphs(); ++glyph) {
      if (used.contains(glyph) || full.Glyph(glyph).points.empty()) continue;
      if (small.Glyph(glyph).points.empty()) dropped++;
    }
    EXPECT_GT(dropped, 800);

    // The subset parses as a face with the same header metrics.
    auto parsed = Face::Parse(*subset);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->UnitsPerEm(), c.face.UnitsPerEm());
    EXPECT_EQ(parsed->Ascender(), c.face.Ascender());
    EXPECT_EQ(parsed->Descender(), c.face.Descender());
    EXPECT_EQ(parsed->PostScriptName(), c.face.PostScriptName());
  }
}

TEST(SubsetTest, HoldsTheTablesOfAPdfTrueTypeProgram) {
  const FontSet fonts = Fonts();
  UsedGlyphs used;
  Encode(fonts.Regular, kText, used);
  auto subset = SubsetProgram(fonts.RegularTTF, used);
  ASSERT_TRUE(subset.has_value()) << subset.error().text();
  const std::set<std::string> tags = TableTags(*subset);
  for (const char* need : {"glyf", "loca", "head", "hhea", "hmtx", "maxp", "post", "cmap"}) {
    EXPECT_TRUE(tags.contains(need)) << need;
  }
  for (const char* layout : {"GSUB", "GPOS", "GDEF"}) {
    ASSERT_TRUE(TableTags(fonts.RegularTTF).contains(layout)) << layout;
    EXPECT_FALSE(tags.contains(layout)) << layout;
  }
  // A few dozen glyphs out of 938.
  EXPECT_LT(subset->size(), fonts.RegularTTF.size() / 4);
}

TEST(SubsetTest, RefusesWhatIsNotAFontProgram) {
  const UsedGlyphs used = {{36, U'A'}};
  for (std::string_view bad : {std::string_view(), std::string_view("not a font at all")}) {
    SCOPED_TRACE(bad);
    auto subset = SubsetProgram(bad, used);
    ASSERT_FALSE(subset.has_value());
    EXPECT_EQ(subset.error().text(), "not a font program");
  }
}

TEST(SubsetTest, TagNamesTheFontAndGlyphs) {
  const UsedGlyphs ab = {{36, U'A'}, {37, U'B'}};
  const std::string tag = SubsetTag("OpenSans-Regular", ab);
  ASSERT_EQ(tag.size(), 6u);
  for (char c : tag) EXPECT_TRUE(c >= 'A' && c <= 'Z') << tag;
  // Pinned: a changed derivation would rename every subset already issued.
  EXPECT_EQ(tag, "JZQTAG");
  EXPECT_EQ(SubsetTag("OpenSans-Regular", UsedGlyphs(ab)), tag);
  struct Case {
    const char* name;
    std::string_view font;
    UsedGlyphs used;
  } others[] = {
      {"another font", "OpenSans-Bold", ab},
      {"one glyph more", "OpenSans-Regular", {{36, U'A'}, {37, U'B'}, {38, U'C'}}},
      {"one glyph less", "OpenSans-Regular", {{36, U'A'}}},
      {"no glyphs", "OpenSans-Regular", {}},
      {"glyphs above 255", "OpenSans-Regular", {{36 + 256, U'A'}, {37, U'B'}}},
      {"other characters", "OpenSans-Regular", {{36, U'A'}, {37, U'b'}}},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(SubsetTag(c.font, c.used), tag);
  }
}

}  // namespace
}  // namespace appearance
