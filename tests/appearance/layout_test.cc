/*
 * Tests the layout helpers the signature drawing is built from. Encode turns text into hex glyph
 * indices and records each glyph's character; MeasureWidth sums advances scaled to a size;
 * WrapText and WrapTextStrict break text into lines of a given width; FitWrappedText picks the
 * largest size whose wrapped lines fit a height. Line widths in the wrapping cases are measured
 * with the face itself, so each case stays on its edge.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appearance/appearance.h"

namespace appearance {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// Falls back to an empty FontSet so a load failure is reported, not thrown.
FontSet Fonts() {
  auto s = LoadFontSet();
  EXPECT_TRUE(s.has_value());
  return s.value_or(FontSet{});
}

// Each glyph is written as four lowercase hex digits. H is glyph 43, written 002b, and a is 68,
// written 0044; empty text still gives "<>".
TEST(EncodeTest, WritesGlyphIndicesAndRecordsCharacters) {
  const FontSet fonts = Fonts();
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"", "<>"},
      {"Ha", "<002b0044>"},
      {"ăâîșț", "<00c500a400b0014a0125>"},
      {"ĂÂÎȘȚ", "<00c40084039901490124>"},
      // No glyph outside the basic plane: the missing glyph, 0.
      {"A\U0001F600", "<00240000>"},
      // A byte that is not UTF-8 reads as U+FFFD, which the face has.
      {"\xff", "<0250>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh table per case keeps one case's characters out of the next.
    UsedGlyphs used;
    EXPECT_EQ(Encode(fonts.Regular, c.text, used), c.encoded);
  }

  UsedGlyphs used;
  Encode(fonts.Bold, "Ș\U0001F600", used);
  // The table is ordered by glyph index: 0 comes before 329, whatever order the characters came
  // in.
  EXPECT_THAT(used, ElementsAre(Pair(0, U'\U0001F600'), Pair(329, U'Ș')));
  // The same glyph drawn for another character keeps the last one.
  Encode(fonts.Bold, "\U0001F601", used);
  EXPECT_EQ(used.at(0), U'\U0001F601');
}

// At size 2048, which equals the faces' units per em, a width equals the advance in font units, so
// H reads back as 1511 or 1567.
TEST(MeasureWidthTest, SumsAdvancesInEmsTimesSize) {
  const FontSet fonts = Fonts();
  struct Case {
    const Face& face;
    const char* text;
    double size;
    double width;
  } cases[] = {
      {fonts.Regular, "", 12, 0},
      {fonts.Regular, "H", 2048, 1511},
      {fonts.Bold, "H", 2048, 1567},
      {fonts.Regular, "Ha", 10, (1511.0 + 1139.0) / 2048 * 10},
      {fonts.Bold, "ș ț", 7.2, (1018.0 + 532.0 + 889.0) / 2048 * 7.2},
      // A character the face lacks is measured with the missing glyph.
      {fonts.Regular, "\U0001F600", 2048, 1229},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(MeasureWidth(c.face, c.text, c.size), c.width);
  }
  // A face with no glyphs measures any text as 0.
  EXPECT_EQ(MeasureWidth(Face(), "abc", 12), 0);
}

// Wrapping cases at size 10 in the bold face, with the line width given as
// the measured width of a text plus a slack, so each case sits on the edge it
// is about.
TEST(WrapTest, GreedyAndStrictWrapping) {
  const FontSet fonts = Fonts();
  const Face& bold = fonts.Bold;
  const double size = 10;
  // w measures a text at size 10 in bold. A width of w(x) + 0.01 lets exactly x fit and nothing
  // wider.
  const auto w = [&](const char* text) { return MeasureWidth(bold, text, size); };
  using Lines = std::vector<std::string>;
  // Strict wrapping is nullopt in every case, and only in those, where a word has to be broken
  // between characters.
  struct Case {
    const char* name;
    const char* text;
    double width;
    Lines greedy;
    std::optional<Lines> strict;
  } cases[] = {
      {"empty", "", 100, {}, Lines{}},
      {"white space only", " \t\n ", 100, {}, Lines{}},
      {"runs of white space collapse", "  Ana \t Maria\n", 100, {"Ana Maria"}, Lines{"Ana Maria"}},
      {"no-break space separates words", "Ana\u00a0Maria", w("Maria"), {"Ana", "Maria"}, Lines{"Ana", "Maria"}},
      {"a line exactly as wide as the width fits", "Ana Maria", w("Ana Maria"), {"Ana Maria"},
       Lines{"Ana Maria"}},
      {"words move to the next line", "Ana Maria Pop", w("Ana Maria") + 0.01, {"Ana Maria", "Pop"},
       Lines{"Ana Maria", "Pop"}},
      {"long word broken between characters", "Anamaria", w("Anama") + 0.01, {"Anama", "ria"}, std::nullopt},
      {"the last piece of a broken word takes the next word", "Ion Anamaria B", w("Anama") + 0.01,
       {"Ion", "Anama", "ria B"}, std::nullopt},
      {"a character wider than the line stands alone", "WW", 1, {"W", "W"}, std::nullopt},
      {"hyphenated word breaks after the hyphen", "Ana-Maria", w("Maria") + 0.01, {"Ana-", "Maria"},
       Lines{"Ana-", "Maria"}},
      {"hyphen pieces are joined while they fit", "A-B-C-Dorin", w("A-B-C-") + 0.01, {"A-B-C-", "Dorin"},
       Lines{"A-B-C-", "Dorin"}},
      {"a trailing hyphen makes no empty piece", "Ana-Maria-", w("Maria-") + 0.01, {"Ana-", "Maria-"},
       Lines{"Ana-", "Maria-"}},
      {"a trailing hyphen makes no empty line", "W-", 1, {"W", "-"}, std::nullopt},
      {"a hyphen piece too wide is broken, strict gives up", "Ab-Constantinescu", w("Constanti") + 0.01,
       {"Ab-", "Constanti", "nescu"}, std::nullopt},
      {"broken pieces merge with short neighbours", "Constantinescu-Ab", w("Constanti") + 0.01,
       {"Constanti", "nescu-Ab"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(WrapText(bold, c.text, c.width, size), ElementsAreArray(c.greedy));
    EXPECT_EQ(WrapTextStrict(bold, c.text, c.width, size), c.strict);
  }
}

TEST(WrapTest, LongNamesStayLinearAndEveryLineFits) {
  const FontSet fonts = Fonts();
  std::string name;
  // A space follows only every third copy, so most of the text is long runs joined by hyphens.
  for (int i = 0; i < 2000; ++i) name += "Constantinescu-Alexandrescuvici" + std::string(i % 3 == 0 ? " " : "");
  const auto lines = WrapText(fonts.Bold, name, 194, 8);
  ASSERT_FALSE(lines.empty());
  // Every line, including pieces broken inside words, must stay within the 194 units.
  for (const auto& line : lines) ASSERT_LE(MeasureWidth(fonts.Bold, line, 8), 194) << line;
}

TEST(FitWrappedTextTest, LargestSizeWhoseLinesFitTheHeight) {
  const FontSet fonts = Fonts();
  // The name's share of the 70-unit box: 36.4 units.
  const double height = 0.52 * 70;
  struct Case {
    const char* name;
    double size;
    std::vector<std::string> lines;
  } cases[] = {
      {"Bartholomew Hohenzollernsigmaringen", 14, {"Bartholomew", "Hohenzollernsigmaringen"}},
      // Three lines fit only up to 9.5 (3 × 1.25 × 10 > 36.4).
      {"Maria Magdalena Alexandra Ionescu Georgescu Constantinescu Popescu Dumitrescu",
       9.5,
       {"Maria Magdalena Alexandra Ionescu", "Georgescu Constantinescu Popescu", "Dumitrescu"}},
      // Strict wrapping wins at a smaller size over breaking inside a word.
      {"Wolfeschlegelsteinhausenbergerdorff", 10, {"Wolfeschlegelsteinhausenbergerdorff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Width 194 and sizes from 14 down to 8. Two lines at 14 take 2 × 1.25 × 14 = 35, which is
    // within 36.4.
    const auto [size, lines] = FitWrappedText(fonts.Bold, c.name, 194, height, 14, 8);
    EXPECT_EQ(size, c.size);
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }

  // Nothing fits: the greedy wrapping at the smallest size, however tall.
  std::string huge;
  for (int i = 0; i < 12; ++i) huge += "Constantinescu ";
  // Twelve words do not fit in the height even at 8, so the smallest size is returned with its
  // greedy lines.
  const auto [size, lines] = FitWrappedText(fonts.Bold, huge, 194, height, 14, 8);
  EXPECT_EQ(size, 8);
  // The lines really overflow, which proves the fallback was taken.
  EXPECT_GT(lines.size() * 1.25 * 8, height);
  EXPECT_EQ(lines, WrapText(fonts.Bold, huge, 194, 8));
}

}  // namespace
}  // namespace appearance
