#include "common/text.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace common {
namespace {

TEST(TextTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n\ttab", R"("line\n\ttab")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"Ștefan țară", "\"Ștefan țară\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, ListAndDurations) {
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(ListV({"a", "b c"}), "[a b c]");
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1s, "1s"},          {32s, "32s"},        {60s, "1m0s"},
      {90s, "1m30s"},      {3723s, "1h2m3s"},   {700ms, "700ms"},    {1500ms, "1.5s"},
      {1500us, "1.5ms"},   {42ns, "42ns"},      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TextTest, Base64RoundTripAndRejectsGarbage) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  std::string out;
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=v", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

TEST(TextTest, TrimLowerHexUtf8) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(ToLowerAscii("TrUe"), "true");
  EXPECT_EQ(HexLower(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_TRUE(IsValidUTF8("ășț"));
  EXPECT_FALSE(IsValidUTF8("\xc3"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(VisibleText, HiddenCharactersShowTheirCode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"contract.pdf", "contract.pdf"},
      {"Situație financiară ăâîșț ĂÂÎȘȚ.pdf", "Situație financiară ăâîșț ĂÂÎȘȚ.pdf"},
      // A right-to-left override would show "fdp.exe" as "exe.pdf".
      {"factura\u202Efdp.exe", "factura<U+202E>fdp.exe"},
      {"a\u2066b\u2069c\u200Bd\u200De\u00ADf\uFEFF", "a<U+2066>b<U+2069>c<U+200B>d<U+200D>e<U+00AD>f<U+FEFF>"},
      {"line\nbreak\ttab\x7f", "line<U+000A>break<U+0009>tab<U+007F>"},
      {"c1\u0085 sep\u2028", "c1<U+0085> sep<U+2028>"},
      {"tag\U000E0041", "tag<U+E0041>"},
      // Hangul fillers are letters, yet draw nothing.
      {"\u3164\u115F\u1160\uFFA0", "<U+3164><U+115F><U+1160><U+FFA0>"},
      {"한국", "한국"},
      {"<b>bold</b> &amp;", "<b>bold</b> &amp;"},  // plain text: markup is not read
      {"bad\xff\xc0\x80 half\xe2\x82", "bad\uFFFD\uFFFD\uFFFD half\uFFFD\uFFFD"},
      {"emoji 😀", "emoji 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common
