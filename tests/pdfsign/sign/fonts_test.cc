// The embedded fonts of a visible signature: widths, ToUnicode maps and the
// text a reader extracts from the signed page.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/vector_appearance.h"
#include "appearance/appearance.h"
#include "appearance/subset.h"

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

// The subset programs keep every glyph the text needs: the validators
// accept the document and a reader gives back the name with its diacritics.
TEST(Fonts, SignedPageTextIsExtractable) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
  } cases[] = {
      {"Ștefan Țăranu-Îvănescu \xF0\x9F\x98\x80", {"Ștefan", "Țăranu-Îvănescu"}},
      {"Ăna Âșa Brâncuși-Mîțu", {"Ăna", "Âșa", "Brâncuși-Mîțu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = testpdfs::Make();
    auto signedPdf = signtest::SignBytes(input, signtest::VisibleData(c.name));
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");

    testsupport::TempDir dir;
    testsupport::WriteFile(dir.path() / "signed.pdf", *signedPdf);
    std::string text;
    ASSERT_EQ(testpdfs::Run({"pdftotext", "-enc", "UTF-8", (dir.path() / "signed.pdf").string(), "-"}, &text), 0)
        << text;
    EXPECT_NE(text.find("Semnat digital de"), std::string::npos) << text;
    for (const auto& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
  }
}

TEST(Fonts, ToUnicodeMapsNameTheCharactersDrawn) {
  std::string name = "Ștefan Țăranu-Îvănescu \xF0\x9F\x98\x80";
  auto signedPdf = signtest::SignBytes(testpdfs::Make(), signtest::VisibleData(name));
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_NE(signedPdf->find("> <0218>\n"), std::string::npos);  // Ș
  EXPECT_NE(signedPdf->find("> <021a>\n"), std::string::npos);  // Ț
  EXPECT_NE(signedPdf->find("> <d83dde00>\n"), std::string::npos);
}

// The number after key in the dictionary text that follows from.
int64_t NumberAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  return std::stoll(std::string(text.substr(at + key.size(), 20)));
}

// Each face is embedded as the subset of the glyphs its drawing used, named
// with the subset's tag, and a second signature of another name embeds
// subsets of its own under other names.
TEST(Fonts, EmbedsSubsetsOfTheGlyphsDrawn) {
  std::string input = testpdfs::Make();
  std::string pdf = input;
  std::set<std::string> names;
  for (const char* signer : {"Ion Popescu", "Ștefan Țăranu-Îvănescu"}) {
    SCOPED_TRACE(signer);
    auto d = signtest::VisibleData(signer);
    const auto fonts = *d.Appearance.VectorFonts;
    size_t before = pdf.size();
    auto signedPdf = signtest::SignBytes(pdf, d);
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    pdf = *signedPdf;
    std::string update = pdf.substr(before);

    testsupport::TempDir dir;
    testsupport::WriteFile(dir.path() / "signed.pdf", pdf);
    struct Font {
      const char* name;
      std::string_view ttf;
      const appearance::UsedGlyphs& used;
    } faces[] = {{"regular", fonts.RegularTTF, fonts.UsedRegular}, {"bold", fonts.BoldTTF, fonts.UsedBold}};
    size_t from = 0;
    for (const auto& f : faces) {
      SCOPED_TRACE(f.name);
      auto face = appearance::Face::Parse(f.ttf);
      ASSERT_TRUE(face);
      std::string name = appearance::SubsetTag(face->PostScriptName(), f.used) + "+" +
                         std::string(face->PostScriptName());
      names.insert(name);
      // Type0 font, descendant and descriptor all carry the subset's name.
      EXPECT_EQ(Count(update, "/BaseFont /" + name + "\n"), 2) << update.substr(0, 4000);
      EXPECT_EQ(Count(update, "/FontName /" + name + "\n"), 1);

      from = update.find("/FontFile2 ", from);
      ASSERT_NE(from, std::string::npos);
      int64_t id = NumberAfter(update.substr(from), "/FontFile2 ");
      from++;
      std::string program;
      ASSERT_EQ(testpdfs::Run({"qpdf", fmt::format("--show-object={}", id), "--filtered-stream-data",
                               (dir.path() / "signed.pdf").string()},
                              &program),
                0)
          << program;
      auto want = appearance::SubsetProgram(f.ttf, f.used);
      ASSERT_TRUE(want) << want.error().text();
      EXPECT_TRUE(program == *want) << program.size() << " bytes, want " << want->size();
      std::string object = update.substr(update.find(fmt::format("\n{} 0 obj", id)), 200);
      EXPECT_EQ(NumberAfter(object, "/Length1 "), static_cast<int64_t>(want->size()));
    }
  }
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(signtest::Check().All(input, pdf, 2), "");
}

// The whole cost of a visible signature on a small page, signature and
// revocation data included: the complete faces alone weighed 240 KB.
TEST(Fonts, VisibleSignatureAddsUnderThirtyKilobytes) {
  std::string input = testpdfs::Make();
  auto signedPdf = signtest::SignBytes(input, signtest::VisibleData("Ștefan Țăranu-Îvănescu"));
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_LT(signedPdf->size() - input.size(), 30u * 1024);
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
