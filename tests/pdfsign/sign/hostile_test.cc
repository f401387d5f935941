// Damaged and hostile inputs end in an error result: never a crash, a hang
// or a silently repaired document.
#include <functional>

#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture edit failed: " + from);
  return s.replace(at, from.size(), to);
}

// Moves the offset of object 3's cross-reference entry by a few bytes.
std::string BreakOneOffset(const std::string& pdf) {
  size_t xref = pdf.rfind("xref\n0 ");
  size_t line = pdf.find("\r\n", xref) + 2;  // entry 0
  line = pdf.find("\r\n", line) + 2;         // entry 1
  line = pdf.find("\r\n", line) + 2;         // entry 2
  line = pdf.find("\r\n", line) + 2;         // entry 3
  std::string out = pdf;
  long off = std::stol(out.substr(line, 10));
  std::string moved = fmt::format("{:010d}", off + 7);
  return out.replace(line, 10, moved);
}

std::string PrevLoop(const std::string& pdf) {
  // An update whose /Prev points at its own section. The trailer follows
  // its table, so changing its length moves no offset.
  std::string updated = testpdfs::AppendUpdate(pdf);
  size_t sx = updated.rfind("startxref");
  long own = std::stol(updated.substr(sx + 9));
  size_t prev = updated.rfind("/Prev ");
  size_t end = updated.find('\n', prev);
  return updated.substr(0, prev) + fmt::format("/Prev {}", own) + updated.substr(end);
}

std::string DeepArrays(int depth) {
  testpdfs::Options o;
  o.catalogExtra = "/Deep " + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  return testpdfs::Make(o);
}

// A document whose root /Pages node lists kids after its own (page 1 is
// object 5, the root node object 2).
std::string ExtraKids(std::vector<int> tree, const std::string& kids) {
  return testpdfs::Make(testpdfs::Options{.pageTree = std::move(tree), .extraRootKids = kids});
}

TEST(Hostile, DamagedInputsAreRefused) {
  std::string good = testpdfs::Make();
  struct Case {
    const char* name;
    std::function<std::string()> input;
    const char* expect;  // a part of the error text ("" = any error)
  };
  std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, "not a PDF document"},
      {"not a PDF", [] { return std::string("PK\x03\x04 this is a zip file, not a document"); }, "not a PDF document"},
      {"header only", [] { return std::string("%PDF-1.7\n"); }, "startxref"},
      {"truncated in half", [&] { return good.substr(0, good.size() / 2); }, ""},
      {"truncated before %%EOF", [&] { return good.substr(0, good.size() - 7); }, ""},
      {"truncated inside the trailer", [&] { return good.substr(0, good.rfind("trailer") + 20); }, ""},
      {"garbage after the end", [&] { return good + "\x89garbage that is not whitespace\n"; }, "after the end-of-file"},
      {"startxref pointing nowhere", [&] { return Replace(good, "startxref\n", "startxref\n1") ; }, ""},
      {"one broken object offset", [&] { return BreakOneOffset(good); }, "could only be read by repairing"},
      {"/Prev loop", [&] { return PrevLoop(good); }, "loop"},
      {"deeply nested arrays", [] { return DeepArrays(100000); }, ""},
      {"missing trailer", [&] { return Replace(good, "trailer", "Trailer"); }, ""},
      {"encrypted with an empty user password", [&] { return testpdfs::Encrypted(good); }, "encrypted"},
      {"encrypted with a user password", [&] { return testpdfs::Encrypted(good, "secret"); }, "encrypted"},
      {"page tree that contains itself",
       [] { return Replace(testpdfs::Make(), "/Type /Pages /Kids [5 0 R ]", "/Type /Pages /Kids [2 0 R ]"); },
       "the page tree loops back on itself at object 2 0"},
      // Page 1 is found before the loop is met.
      {"page tree that loops after the page signed", [] { return ExtraKids({1, 1}, "2 0 R"); },
       "the page tree loops back on itself at object 2 0"},
      {"page listed twice", [] { return ExtraKids({1}, "5 0 R"); }, "object 5 0 is reached twice in the page tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.input();
    auto visible = signtest::SignBytes(input, signtest::VisibleData("Ion Popescu"));
    ASSERT_FALSE(visible) << "signed a damaged input";
    EXPECT_NE(visible.error().text().find(c.expect), std::string::npos) << visible.error().text();
    EXPECT_TRUE(common::IsKind(visible.error(), common::ErrorKind::InvalidArgument))
        << "the caller's document is at fault: " << visible.error().text();
    // An invisible signature reads the same document.
    EXPECT_FALSE(signtest::SignBytes(input, signtest::ApprovalData())) << "signed a damaged input invisibly";
  }
}

// Deep nesting that qpdf itself accepts is still written out only up to a
// bound, so the catalog copy cannot exhaust the stack.
TEST(Hostile, ModeratelyNestedCatalogValueSigns) {
  std::string input = DeepArrays(150);
  auto signedPdf = signtest::SignBytes(input, signtest::ApprovalData());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(signtest::Check().Qpdf(*signedPdf), "");
}

}  // namespace
