// The embedded fonts of a visible signature: widths, ToUnicode maps and the
// text a reader extracts from the signed page.
#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/vector_appearance.h"
#include "appearance/appearance.h"

namespace pdfsign::sign {
namespace {

int Count(const std::string& s, const std::string& needle) {
  int n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

TEST(Fonts, Utf16HexUsesSurrogatesAboveTheBasicPlane) {
  EXPECT_EQ(utf16BEHex(U'A'), "0041");
  EXPECT_EQ(utf16BEHex(U'ș'), "0219");
  EXPECT_EQ(utf16BEHex(U'\U0001F600'), "d83dde00");
  EXPECT_EQ(unitToThousandths(-434, 2048), -211);
  EXPECT_EQ(unitToThousandths(100, 0), 0);
}

TEST(Fonts, ToUnicodeBlocksHoldAtMostOneHundredPairs) {
  appearance::UsedGlyphs four = {{36, U'A'}, {3, U' '}, {600, U'ș'}, {1200, U'\U0001F600'}};
  std::string cmap = buildToUnicodeCMap(four);
  EXPECT_EQ(Count(cmap, "beginbfchar"), 1);
  EXPECT_NE(cmap.find("4 beginbfchar\n<0003> <0020>\n<0024> <0041>\n<0258> <0219>\n<04b0> <d83dde00>\nendbfchar\n"),
            std::string::npos)
      << cmap;
  size_t len = cmap.find(" >>");
  std::string program = cmap.substr(cmap.find("stream\n") + 7);
  program = program.substr(0, program.rfind("\nendstream"));
  EXPECT_EQ(cmap.substr(0, len), fmt::format("<< /Length {}", program.size()));

  appearance::UsedGlyphs many;
  for (uint16_t g = 1; g <= 150; g++) many[g] = U'a';
  cmap = buildToUnicodeCMap(many);
  EXPECT_NE(cmap.find("100 beginbfchar\n"), std::string::npos);
  EXPECT_NE(cmap.find("50 beginbfchar\n"), std::string::npos);
  EXPECT_EQ(Count(cmap, "endbfchar"), 2);
}

TEST(Fonts, WidthsInAscendingGlyphOrder) {
  auto fonts = appearance::LoadFontSet();
  ASSERT_TRUE(fonts);
  const auto& face = fonts->Regular;
  appearance::UsedGlyphs used;
  appearance::Encode(face, "baș ", used);
  ASSERT_EQ(used.size(), 4u);
  std::string want = "[";
  for (const auto& [g, ch] : used) want += fmt::format(" {} [{}]", g, *face.Advance(g) * 1000 / face.UnitsPerEm());
  want += " ]";
  EXPECT_EQ(buildWArray(face, used, face.UnitsPerEm()), want);
}

TEST(Fonts, SignedPageTextIsExtractable) {
  std::string name = "Ștefan Țăranu-Îvănescu \xF0\x9F\x98\x80";
  std::string input = testpdfs::Make();
  auto signedPdf = signtest::SignBytes(input, signtest::VisibleData(name));
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(signtest::Validate(input, *signedPdf), "");

  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "signed.pdf", *signedPdf);
  std::string text;
  ASSERT_EQ(testpdfs::Run({"pdftotext", "-enc", "UTF-8", (dir.path() / "signed.pdf").string(), "-"}, &text), 0) << text;
  EXPECT_NE(text.find("Semnat digital de"), std::string::npos) << text;
  EXPECT_NE(text.find("Ștefan"), std::string::npos) << text;
  EXPECT_NE(text.find("Țăranu-Îvănescu"), std::string::npos) << text;

  // The ToUnicode maps name the Romanian letters and the emoji.
  EXPECT_NE(signedPdf->find("> <0218>\n"), std::string::npos);  // Ș
  EXPECT_NE(signedPdf->find("> <021a>\n"), std::string::npos);  // Ț
  EXPECT_NE(signedPdf->find("> <d83dde00>\n"), std::string::npos);
}

}  // namespace
}  // namespace pdfsign::sign

namespace pdfsign::sign {
namespace {

// The drawing goes into the form unchanged: a short name at size 23 with its
// first baseline at 45.75 and the rule at 37.93, in the 210 × 70 box.
TEST(Fonts, FormCarriesTheLaidOutDrawing) {
  auto d = signtest::VisibleData("Ion Popescu");
  std::string content = d.Appearance.VectorContent;
  ASSERT_NE(content.find("/F2 23.00 Tf"), std::string::npos) << content;
  ASSERT_NE(content.find("8.00 45.75 Td"), std::string::npos) << content;
  ASSERT_NE(content.find("8.00 37.93 m 42.00 37.93 l"), std::string::npos) << content;
  auto signedPdf = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  std::string form = fmt::format("  /Length {}\n>>\nstream\n{}\nendstream", content.size(), content);
  EXPECT_NE(signedPdf->find(form), std::string::npos);
}

}  // namespace
}  // namespace pdfsign::sign
