#include "common/utf8.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace common {
namespace {

// Each input decodes to the given code points; every byte of a sequence that
// is not UTF-8 reads as one U+FFFD.
TEST(UTF8Test, DecodesAndReplacesWhatIsNotUTF8) {
  constexpr char32_t R = kReplacementCharacter;
  struct Case {
    const char* name;
    std::string in;
    std::u32string want;
  } cases[] = {
      {"ascii", "Ion", U"Ion"},
      {"two bytes", "\xc8\x99", U"\u0219"},                    // ș
      {"three bytes", "\xe2\x82\xac", U"\u20ac"},              // €
      {"four bytes", "\xf0\x9f\x98\x80", U"\U0001F600"},
      {"highest", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
      {"overlong slash", "\xc0\xaf", {R, R}},
      {"overlong two-byte range", "\xe0\x80\xaf", {R, R, R}},
      {"overlong four bytes", "\xf0\x80\x80\xaf", {R, R, R, R}},
      {"high surrogate", "\xed\xa0\x80", {R, R, R}},
      {"low surrogate", "\xed\xbf\xbf", {R, R, R}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", {R, R, R, R, R}},
      {"stray continuation", "a\x80z", {U'a', R, U'z'}},
      {"truncated at the end", "a\xe2\x82", {U'a', R, R}},
      {"interrupted", "\xe2(\xac", {R, U'(', R}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUTF8(c.in), c.want);
    EXPECT_EQ(IsValidUTF8(c.in), c.want.find(R) == std::u32string::npos);
  }
}

TEST(UTF8Test, RuneSizes) {
  const std::string s = "a\xc8\x99\xe2\x82\xac\xf0\x9f\x98\x80\xff";
  std::vector<size_t> sizes;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    sizes.push_back(r.size);
    i += r.size;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4, 1}));
  EXPECT_EQ(DecodeRune(s, s.size() - 1).value, -1);
}

TEST(UTF8Test, EncodesAndRefusesNonCharacters) {
  EXPECT_EQ(EncodeUTF8(U"Ștefan \u20ac \U0001F600"), "\xc8\x98tefan \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(EncodeUTF8(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
  const std::string all = EncodeUTF8(U"\u007f\u0080\u07ff\u0800\uffff\U00010000");
  EXPECT_EQ(DecodeUTF8(all), U"\u007f\u0080\u07ff\u0800\uffff\U00010000");
}

}  // namespace
}  // namespace common
