/*
 * Checks the signature drawing that BuildAt and Build write as a PDF content stream. Each test
 * builds a stream for a name and a time in a 210 by 70 box, reads it back with ReadDrawing, and
 * compares the text blocks and the rule with expected sizes, colours, positions and texts. Drawn
 * text is decoded through the glyph tables the build fills in the FontSet, so the tests also check
 * what a reader would copy out. The expected numbers follow an 8-unit margin (194 units of line
 * width), a name baseline at 70 - 7 - 0.75 × size, and a rule 0.34 × size below the last name
 * line.
 */
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stream_reader.h"
#include "appearance/appearance.h"
#include "common/utf8.h"

namespace appearance {
namespace {

using namespace std::chrono;
using ::testing::ElementsAreArray;
using testing::Drawing;
using testing::ReadDrawing;
using testing::TextOf;

// 12:30:05 UTC with a +2 hour offset, drawn as local time 14:30:05 +02'00'.
const ZonedTime kWhen{sys_days{year{2025} / 3 / 1} + hours{12} + minutes{30} + seconds{5}, hours{2}};

// Everything one build produces. The fonts are kept next to the drawing because the build fills
// their UsedBold and UsedRegular tables, and the helpers need those tables to turn glyph indices
// back into text.
struct Built {
  FontSet fonts;
  std::string stream;
  Drawing drawing;

  // Name lines are the blocks drawn in F2, the bold face, in the order the stream holds them.
  std::vector<testing::TextBlock> NameBlocks() const { return drawing.WithFont("F2"); }
  std::vector<std::string> NameLines() const {
    std::vector<std::string> out;
    for (const auto& b : NameBlocks()) out.push_back(TextOf(b, fonts.UsedBold));
    return out;
  }
  std::vector<std::string> NameBaselines() const {
    std::vector<std::string> out;
    // Baselines stay as written strings, so tests compare the exact two-decimal output.
    for (const auto& b : NameBlocks()) out.push_back(b.y);
    return out;
  }
  // The two regular-face lines: attribution, then date.
  testing::TextBlock Attribution() const { return drawing.WithFont("F1").at(0); }
  // at() throws if fewer than two regular blocks were read; BuildFor already expects exactly two.
  testing::TextBlock Date() const { return drawing.WithFont("F1").at(1); }
};

// If the fonts fail to load, it goes on with an empty FontSet, so the failed expectations are
// reported instead of stopping at value(). Each check prints the whole stream to show what was
// written.
Built BuildFor(std::string_view name, const ZonedTime& when = kWhen) {
  Built b;
  auto fonts = LoadFontSet();
  EXPECT_TRUE(fonts.has_value());
  b.fonts = fonts.value_or(FontSet{});
  b.stream = BuildAt(name, when, b.fonts, 210, 70);
  b.drawing = ReadDrawing(b.stream);
  EXPECT_TRUE(b.drawing.complete) << b.stream;
  EXPECT_EQ(b.drawing.WithFont("F1").size(), 2u) << b.stream;
  return b;
}

// Joins n copies with single spaces and no space at either end: Repeat("Ab", 3) is "Ab Ab Ab", and
// n of 0 gives an empty string.
std::string Repeat(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + std::string(word);
  return out;
}

TEST(BuildAtTest, ShortNameOnOneLineAtTheLargestSize) {
  const Built b = BuildFor("Ion Popescu");
  ASSERT_EQ(b.NameBlocks().size(), 1u);
  const auto name = b.NameBlocks()[0];
  EXPECT_EQ(name.size, "23.00");
  EXPECT_EQ(name.color, "0.09 0.20 0.31");
  EXPECT_EQ(name.x, "8.00");
  // 45.75 = 70 - 7 - 0.75 × 23, the same baseline formula the shrinking test checks for smaller
  // sizes.
  EXPECT_EQ(name.y, "45.75");
  EXPECT_EQ(TextOf(name, b.fonts.UsedBold), "Ion Popescu");

  const auto attribution = b.Attribution();
  EXPECT_EQ(attribution.size, "7.20");
  EXPECT_EQ(attribution.color, "0.38 0.38 0.38");
  EXPECT_EQ(attribution.x, "8.00");
  EXPECT_EQ(attribution.y, "16.44");
  EXPECT_EQ(TextOf(attribution, b.fonts.UsedRegular), "Semnat digital de Ion Popescu");

  const auto date = b.Date();
  EXPECT_EQ(date.size, "7.20");
  EXPECT_EQ(date.color, "0.38 0.38 0.38");
  EXPECT_EQ(date.x, "8.00");
  EXPECT_EQ(date.y, "6.00");
  EXPECT_EQ(TextOf(date, b.fonts.UsedRegular), "Data: 2025.03.01 14:30:05 +02'00'");

  ASSERT_TRUE(b.drawing.rule.has_value());
  EXPECT_EQ(b.drawing.rule->x1, "8.00");
  // 37.93 = 45.75 - 0.34 × 23: the rule sits under the name's baseline by a share of the name
  // size.
  EXPECT_EQ(b.drawing.rule->y1, "37.93");
  EXPECT_EQ(b.drawing.rule->x2, "42.00");
  EXPECT_EQ(b.drawing.rule->y2, "37.93");

  // Text is drawn as glyph indices: name in bold, the rest in regular, in
  // this order, with the rule last.
  EXPECT_EQ(b.stream.find("Ion"), std::string::npos);
  EXPECT_LT(b.stream.find("/F2"), b.stream.find("/F1"));
  // " RG" sets a stroke colour, which only the rule block does, so finding it after the last /F1
  // shows that every text block comes before the rule.
  EXPECT_GT(b.stream.find(" RG\n"), b.stream.rfind("/F1"));
}

// A name too wide for 23 is drawn on one line at the largest size (down to
// 11, in halves) at which it fits the 194 units between the margins.
TEST(BuildAtTest, NameShrinksToTheLargestSizeThatFits) {
  struct Case {
    const char* name;
    const char* size;
  } cases[] = {
      {"Florentina Stănescu", "19.50"},
      {"Anamaria Alexandrescu", "16.00"},
      {"Gheorghe Mihail Constantinescu", "11.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = BuildFor(c.name);
    ASSERT_EQ(b.NameBlocks().size(), 1u);
    const auto block = b.NameBlocks()[0];
    EXPECT_EQ(block.size, c.size);
    // The size must fit and half a unit more must not, which proves it is the largest half step;
    // for example, 19.50 fits and 20.00 overflows.
    const double size = std::stod(c.size);
    EXPECT_LE(MeasureWidth(b.fonts.Bold, c.name, size), 194);
    EXPECT_GT(MeasureWidth(b.fonts.Bold, c.name, size + 0.5), 194);
    // The 0.0051 tolerance covers the rounding of written values to two decimals.
    EXPECT_NEAR(std::stod(block.y), 70 - 7 - 0.75 * size, 0.0051);
    EXPECT_EQ(TextOf(block, b.fonts.UsedBold), c.name);
    ASSERT_TRUE(b.drawing.rule.has_value());
    EXPECT_NEAR(std::stod(b.drawing.rule->y1), 70 - 7 - 0.75 * size - 0.34 * size, 0.0051);
  }
}

TEST(BuildAtTest, LongNamesAreWrapped) {
  // In these expectations the baselines are 1.18 × size apart, 52.50 - 16.52 = 35.98 at 14. The
  // rule is 0.34 × size under the last baseline, 35.98 - 4.76 = 31.22.
  struct Case {
    const char* why;
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> baselines;
    const char* size;
    std::optional<std::string> rule_y;
  } cases[] = {
      {"two words too wide at 11: two lines at 14",
       "Bartholomew Hohenzollernsigmaringen",
       {"Bartholomew", "Hohenzollernsigmaringen"},
       {"52.50", "35.98"},
       "14.00",
       "31.22"},
      {"hyphenated surname breaks after the hyphen first",
       "Popescu-Dumitrescu-Constantinescu Ana",
       {"Popescu-Dumitrescu-", "Constantinescu Ana"},
       {"52.50", "35.98"},
       "14.00",
       "31.22"},
      {"one word too long even at 8 is broken between characters",
       "Wolfeschlegelsteinhausenbergerdorffvoralternwaren",
       {"Wolfeschlegelsteinhausenb", "ergerdorffvoralternwaren"},
       {"52.50", "35.98"},
       "14.00",
       "31.22"},
      {"three lines fit only up to 9.5",
       "Maria Magdalena Alexandra Ionescu Georgescu Constantinescu Popescu Dumitrescu",
       {"Maria Magdalena Alexandra Ionescu", "Georgescu Constantinescu Popescu", "Dumitrescu"},
       {"55.88", "44.66", "33.45"},
       "9.50",
       "30.22"},
      // At size 8 the baselines are 57, 47.56, ..., 9.80; the seventh (0.36)
      // would be under the lowest baseline and is dropped, and the rule
      // would run into the attribution, so there is none.
      {"lines below the lowest baseline are not drawn",
       Repeat("Constantinescu", 21),
       std::vector<std::string>(6, "Constantinescu Constantinescu Constantinescu"),
       {"57.00", "47.56", "38.12", "28.68", "19.24", "9.80"},
       "8.00",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = BuildFor(c.name);
    // Lines are compared after decoding through the bold glyph table, so a wrong glyph or a wrong
    // table entry both fail here.
    EXPECT_THAT(b.NameLines(), ElementsAreArray(c.lines));
    EXPECT_THAT(b.NameBaselines(), ElementsAreArray(c.baselines));
    for (const auto& block : b.NameBlocks()) EXPECT_EQ(block.size, c.size);
    // An empty rule_y means no rule may be drawn at all.
    if (c.rule_y) {
      ASSERT_TRUE(b.drawing.rule.has_value());
      EXPECT_EQ(b.drawing.rule->y1, *c.rule_y);
      EXPECT_EQ(b.drawing.rule->y2, *c.rule_y);
    } else {
      EXPECT_FALSE(b.drawing.rule.has_value()) << b.stream;
    }
  }
}

// The attribution shrinks in steps of 0.2 from 7.2 until it fits, but not
// below 5.00, where it is drawn even if it overflows.
TEST(BuildAtTest, AttributionShrinksDownToFive) {
  struct Case {
    std::string name;
    const char* size;
  } cases[] = {
      {"Ion Popescu", "7.20"},
      {"Bartholomew Hohenzollernsigmaringen", "7.00"},
      {"Ana Maria Popescu Ionescu Georgescu Dumitrescu", "6.00"},
      {Repeat("Constantinescu", 21), "5.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = BuildFor(c.name);
    const auto attribution = b.Attribution();
    EXPECT_EQ(attribution.size, c.size);
    EXPECT_EQ(TextOf(attribution, b.fonts.UsedRegular), "Semnat digital de " + c.name);
    const double size = std::stod(c.size);
    const double width = MeasureWidth(b.fonts.Regular, "Semnat digital de " + c.name, size);
    // At the 5.00 floor the attribution is allowed to overflow, so only larger sizes must fit the
    // 194 units.
    if (size > 5) {
      EXPECT_LE(width, 194);
    }
    // Below the starting 7.2, the next step up must overflow; otherwise a larger size should have
    // been chosen.
    if (size < 7.2) {
      EXPECT_GT(MeasureWidth(b.fonts.Regular, "Semnat digital de " + c.name, size + 0.2), 194);
    }
  }
  // Shows that the last case really overflows at 5, so the floor is reached and not just a fit.
  EXPECT_GT(MeasureWidth(LoadFontSet()->Regular, "Semnat digital de " + Repeat("Constantinescu", 21), 5), 194);
}

TEST(BuildAtTest, DateWithZoneOffset) {
  // Builds a UTC instant from calendar fields; ZonedTime pairs it with the offset that the date
  // line adds to it.
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / static_cast<int>(mo) / static_cast<int>(d)} + hours{h} + minutes{mi} + seconds{s};
  };
  // The drawn time is UTC plus the offset. 21:30 UTC at +3 hours becomes 00:30 on the next day,
  // and 03:00 UTC at -5 hours goes back to 31 December 2024.
  struct Case {
    ZonedTime when;
    const char* text;
  } cases[] = {
      {{at(2025, 3, 1, 12, 30, 5), hours{2}}, "Data: 2025.03.01 14:30:05 +02'00'"},
      {{at(2025, 7, 1, 21, 30, 0), hours{3}}, "Data: 2025.07.02 00:30:00 +03'00'"},
      {{at(2025, 1, 1, 3, 0, 0), -hours{5}}, "Data: 2024.12.31 22:00:00 -05'00'"},
      {{at(2025, 1, 1, 0, 0, 0), hours{5} + minutes{30}}, "Data: 2025.01.01 05:30:00 +05'30'"},
      {{at(2025, 1, 1, 12, 0, 0), -(hours{3} + minutes{30})}, "Data: 2025.01.01 08:30:00 -03'30'"},
      // Less than an hour west of UTC keeps its minus sign.
      {{at(2025, 1, 1, 12, 0, 0), -minutes{30}}, "Data: 2025.01.01 11:30:00 -00'30'"},
      {{at(2025, 1, 1, 12, 0, 0), seconds{0}}, "Data: 2025.01.01 12:00:00 +00'00'"},
      // Fractions of a second are cut, not rounded.
      {{at(2025, 1, 1, 12, 0, 59) + milliseconds{999}, seconds{0}}, "Data: 2025.01.01 12:00:59 +00'00'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Built b = BuildFor("Ion Popescu", c.when);
    // Only the date line changes with the time, so the name is kept fixed.
    EXPECT_EQ(TextOf(b.Date(), b.fonts.UsedRegular), c.text);
  }
}

TEST(BuildAtTest, RomanianLettersAreDrawnWithTheirOwnGlyphs) {
  const std::string name = "Ăna Âna Îna Șt Ța ăâîșț";
  const Built b = BuildFor(name);
  ASSERT_EQ(b.NameBlocks().size(), 1u);
  EXPECT_EQ(TextOf(b.NameBlocks()[0], b.fonts.UsedBold), name);
  EXPECT_EQ(TextOf(b.Attribution(), b.fonts.UsedRegular), "Semnat digital de " + name);
  // Glyph 0 is the missing glyph, so no zero in any block means each letter, comma-below forms
  // included, was found in both faces.
  for (const auto& block : b.drawing.text) {
    for (uint16_t g : block.glyphs) EXPECT_NE(g, 0) << block.font;
  }
  for (char32_t c : std::u32string(U"ăâîșțĂÂÎȘȚ")) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    // The table is keyed by glyph index, and the character stored there is what a reader recovers,
    // so each letter must map back to itself in both faces.
    const uint16_t glyph = b.fonts.Bold.GlyphIndex(c);
    ASSERT_TRUE(b.fonts.UsedBold.contains(glyph));
    EXPECT_EQ(b.fonts.UsedBold.at(glyph), c);
    EXPECT_EQ(b.fonts.UsedRegular.at(b.fonts.Regular.GlyphIndex(c)), c);
  }
}

// A character outside the basic plane has no glyph in Open Sans: it is laid
// out with the missing glyph's width, drawn as glyph 0 and recorded under
// glyph 0 with its own code point, so copying the text gives it back.
TEST(BuildAtTest, CharacterOutsideTheBasicPlane) {
  const std::string name = "Ana Pop \U0001F600";
  const Built b = BuildFor(name);
  ASSERT_EQ(b.NameBlocks().size(), 1u);
  // The emoji is the last character, so its glyph ends the block.
  EXPECT_EQ(b.NameBlocks()[0].glyphs.back(), 0);
  // Both tables hold it because the name is drawn in bold and again in the regular attribution.
  EXPECT_EQ(b.fonts.UsedBold.at(0), U'\U0001F600');
  EXPECT_EQ(b.fonts.UsedRegular.at(0), U'\U0001F600');
  EXPECT_EQ(TextOf(b.NameBlocks()[0], b.fonts.UsedBold), name);
  EXPECT_EQ(TextOf(b.Attribution(), b.fonts.UsedRegular), "Semnat digital de " + name);
}

// The glyph tables hold exactly what one drawing used, so the PDF engine's
// widths and ToUnicode map describe that drawing and nothing else.
TEST(BuildAtTest, GlyphTablesDescribeExactlyOneDrawing) {
  const Built b = BuildFor("Ion Popescu");
  std::set<char32_t> bold_chars, regular_chars;
  // Only the characters are collected; the check is that no table holds a character the drawing
  // did not show.
  for (auto [glyph, c] : b.fonts.UsedBold) bold_chars.insert(c);
  for (auto [glyph, c] : b.fonts.UsedRegular) regular_chars.insert(c);
  const std::u32string name = common::DecodeUTF8("Ion Popescu");
  const std::u32string regular_text =
      common::DecodeUTF8("Semnat digital de Ion Popescu") + common::DecodeUTF8("Data: 2025.03.01 14:30:05 +02'00'");
  EXPECT_EQ(bold_chars, std::set<char32_t>(name.begin(), name.end()));
  EXPECT_EQ(regular_chars, std::set<char32_t>(regular_text.begin(), regular_text.end()));

  // A newly loaded set starts with empty tables, so they are filled by the build and not by
  // loading.
  auto fresh = LoadFontSet();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->UsedBold.empty());
  EXPECT_TRUE(fresh->UsedRegular.empty());
}

// Build picks the box and the time itself; a name baseline of 45.75 matches what the 210 by 70 box
// gives at size 23.
TEST(BuildTest, DefaultBoxAndCurrentTime) {
  auto fonts = LoadFontSet();
  ASSERT_TRUE(fonts.has_value());
  const std::string stream = Build("Ion Popescu", *fonts);
  const Drawing d = ReadDrawing(stream);
  ASSERT_TRUE(d.complete) << stream;
  ASSERT_EQ(d.WithFont("F2").size(), 1u);
  EXPECT_EQ(d.WithFont("F2")[0].y, "45.75");
  ASSERT_EQ(d.WithFont("F1").size(), 2u);
  // The time is the current one, so only the shape of the date line can be checked.
  static const std::regex date_re(R"(Data: \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d [+-]\d\d'\d\d')");
  EXPECT_TRUE(std::regex_match(TextOf(d.WithFont("F1")[1], fonts->UsedRegular), date_re));
}

}  // namespace
}  // namespace appearance
