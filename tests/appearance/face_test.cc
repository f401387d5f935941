#include "appearance/face.h"

#include <string>

#include <gtest/gtest.h>

#include "appearance/font_set.h"

namespace appearance {
namespace {

FontSet Fonts() {
  auto s = LoadFontSet();
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s.value_or(FontSet{});
}

TEST(FaceTest, HeaderMetricsOfTheBuiltInFaces) {
  const FontSet fonts = Fonts();
  struct Case {
    const char* name;
    const Face& face;
    FontBBox bbox;
    std::string_view postscript_name;  // as the fonts' 'name' tables give them
  } cases[] = {
      {"regular", fonts.Regular, {-1126, -555, 2466, 2146}, "OpenSans"},
      {"bold", fonts.Bold, {-1268, -600, 2701, 2189}, "OpenSans-Bold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.face.PostScriptName(), c.postscript_name);
    EXPECT_EQ(c.face.UnitsPerEm(), 2048);
    EXPECT_EQ(c.face.NumGlyphs(), 938);
    // 'hhea' values, not the smaller typographic ones of 'OS/2' (1567/-492).
    EXPECT_EQ(c.face.Ascender(), 2189);
    EXPECT_EQ(c.face.Descender(), -600);
    // The top of the outline of "H" (equal to the cap height 'OS/2' declares).
    EXPECT_EQ(c.face.CapHeight(), 1462);
    EXPECT_EQ(c.face.BBox().XMin, c.bbox.XMin);
    EXPECT_EQ(c.face.BBox().YMin, c.bbox.YMin);
    EXPECT_EQ(c.face.BBox().XMax, c.bbox.XMax);
    EXPECT_EQ(c.face.BBox().YMax, c.bbox.YMax);
  }
}

// Glyphs and advances as the 'cmap' and 'hmtx' tables hold them. An advance
// read in 16.16 or scaled units instead of font units shows up here at once.
TEST(FaceTest, GlyphsAndAdvances) {
  const FontSet fonts = Fonts();
  struct Case {
    char32_t c;
    uint16_t glyph;
    int regular_advance;
    int bold_advance;
  } cases[] = {
      {U' ', 3, 532, 532},       {U'-', 16, 659, 659},       {U'H', 43, 1511, 1567},
      {U'a', 68, 1139, 1237},    {U'â', 164, 1139, 1237},    {U'î', 176, 518, 625},
      {U'Ă', 196, 1296, 1413},   {U'ă', 197, 1139, 1237},    {U'Ț', 292, 1133, 1186},
      {U'ț', 293, 723, 889},     {U'Ș', 329, 1124, 1128},    {U'ș', 330, 977, 1018},
      // Outside the basic plane: no glyph, so the missing-glyph glyph 0.
      {U'\U0001F600', 0, 1229, 1229},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(fonts.Regular.GlyphIndex(c.c), c.glyph);
    EXPECT_EQ(fonts.Bold.GlyphIndex(c.c), c.glyph);
    EXPECT_EQ(fonts.Regular.Advance(c.glyph), c.regular_advance);
    EXPECT_EQ(fonts.Bold.Advance(c.glyph), c.bold_advance);
  }
  // Past the last glyph there is nothing to read.
  EXPECT_EQ(fonts.Regular.Advance(938), std::nullopt);
  EXPECT_EQ(fonts.Regular.Advance(0xFFFF), std::nullopt);
  // Cedilla forms are distinct glyphs from the comma-below letters.
  EXPECT_NE(fonts.Regular.GlyphIndex(U'ş'), fonts.Regular.GlyphIndex(U'ș'));
}

TEST(FaceTest, FontSetCarriesTheProgramsAndEmptyTables) {
  const FontSet fonts = Fonts();
  EXPECT_EQ(fonts.RegularTTF, EmbeddedRegularTTF());
  EXPECT_EQ(fonts.BoldTTF, EmbeddedBoldTTF());
  EXPECT_NE(fonts.RegularTTF, fonts.BoldTTF);
  EXPECT_EQ(fonts.RegularTTF.substr(0, 4), std::string_view("\0\1\0\0", 4));
  EXPECT_EQ(fonts.Regular.Bytes(), fonts.RegularTTF);
  EXPECT_TRUE(fonts.UsedRegular.empty());
  EXPECT_TRUE(fonts.UsedBold.empty());
}

TEST(FaceTest, ParseKeepsItsOwnCopyOfTheBytes) {
  std::string bytes(EmbeddedBoldTTF());
  auto face = Face::Parse(bytes);
  ASSERT_TRUE(face.has_value()) << face.error().text();
  bytes.assign(bytes.size(), '\0');
  const Face copy = *face;
  EXPECT_EQ(copy.Bytes(), EmbeddedBoldTTF());
  EXPECT_EQ(copy.Advance(copy.GlyphIndex(U'H')), 1567);
}

TEST(FaceTest, UnparsableProgramsAreErrors) {
  const std::string truncated(EmbeddedRegularTTF().substr(0, 200));
  for (std::string_view bad : {std::string_view(), std::string_view("not a font"), std::string_view(truncated)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(Face::Parse(bad).has_value());
  }
  auto regular = LoadFontSetFrom("garbage", EmbeddedBoldTTF());
  ASSERT_FALSE(regular.has_value());
  EXPECT_TRUE(regular.error().text().starts_with("parse regular: ")) << regular.error().text();
  ASSERT_EQ(regular.error().wrapped().size(), 1u);

  auto bold = LoadFontSetFrom(EmbeddedRegularTTF(), "garbage");
  ASSERT_FALSE(bold.has_value());
  EXPECT_TRUE(bold.error().text().starts_with("parse bold: ")) << bold.error().text();
}

TEST(FaceTest, EmptyFaceHasNoGlyphs) {
  const Face empty;
  EXPECT_EQ(empty.UnitsPerEm(), 0);
  EXPECT_EQ(empty.GlyphIndex(U'A'), 0);
  EXPECT_EQ(empty.Advance(0), std::nullopt);
  EXPECT_EQ(empty.CapHeight(), 700);
  EXPECT_EQ(empty.PostScriptName(), "Font");
}

}  // namespace
}  // namespace appearance
