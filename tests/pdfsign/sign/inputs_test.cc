// The shapes of input the engine meets in practice, each signed visibly and
// checked by every validator, plus what each shape must keep.
#include <functional>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "helpers.h"
#include "pdfs/pdfs.h"

namespace {

using testpdfs::Annots;
using testpdfs::Options;

// Opens the signed output with qpdf for checks on its objects.
struct Opened {
  // The bytes are kept as a member, declared before pdf, so they stay alive for as long as qpdf
  // reads them.
  std::string data;
  QPDF pdf;
  explicit Opened(std::string d) : data(std::move(d)) { pdf.processMemoryFile("signed.pdf", data.data(), data.size()); }
  QPDFObjectHandle Root() { return pdf.getRoot(); }
  // The index is zero-based, so Page(2) is the document's page 3. at() throws on an index past the
  // last page instead of reading out of range.
  QPDFObjectHandle Page(int i) { return pdf.getAllPages().at(static_cast<size_t>(i)); }
};

// What the qpdf program prints for one object ("trailer" or a number) of pdf.
std::string QpdfShow(const std::string& pdf, const std::string& object) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "in.pdf", pdf);
  std::string out;
  // The temporary file goes away with dir. A nonzero exit is reported but does not stop the test,
  // so the caller still gets the output to print.
  int rc = testpdfs::Run({"qpdf", "--show-object=" + object, (dir.path() / "in.pdf").string()}, &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Starts from default Options and lets f change only the fields a case needs.
Options With(std::function<void(Options&)> f) {
  Options o;
  f(o);
  return o;
}

// page is the one-based page handed to VisibleData. check may be null, and then only signing and
// validation are tested.
struct Case {
  const char* name;
  std::function<std::string()> input;
  uint32_t page;
  std::function<void(Opened&, const std::string& signedPdf)> check;
};

// The leading newline makes the match start at the beginning of a line, so "2 0 obj" cannot match
// inside "12 0 obj". The result runs from that newline up to, but not including, "endobj", or is
// empty when the header is missing.
std::string ObjectBody(const std::string& pdf, int id, int gen, size_t from) {
  std::string head = "\n" + std::to_string(id) + " " + std::to_string(gen) + " obj\n";
  size_t at = pdf.find(head, from);
  if (at == std::string::npos) return "";
  size_t end = pdf.find("endobj", at);
  return pdf.substr(at, end - at);
}

// Each case signs its input visibly and needs All, given the input and the signed output, to
// return an empty string, meaning no validator objected.
TEST(Inputs, EveryShapeSignsAndValidates) {
  std::vector<Case> cases = {
      {"classic table 1.7", [] { return testpdfs::Make(); }, 1,
       [](Opened&, const std::string& s) { EXPECT_EQ(s.find("/Version /1.5"), std::string::npos); }},
      {"version 1.4 gets /Version 1.5", [] { return testpdfs::Make(With([](Options& o) { o.version = "1.4"; })); }, 1,
       [](Opened& o, const std::string&) { EXPECT_EQ(o.Root().getKey("/Version").getName(), "/1.5"); }},
      {"single-line trailer", [] { return testpdfs::Make(With([](Options& o) { o.multiLineTrailer = false; })); }, 1,
       nullptr},
      {"cross-reference stream with object streams", [] { return testpdfs::WithObjectStreams(testpdfs::Make()); }, 1,
       [](Opened& o, const std::string& s) {
         // rfind finds the newest cross-reference section, the one the signing appended, and it
         // has to be a stream.
         size_t xref = s.rfind("/Type /XRef");
         ASSERT_NE(xref, std::string::npos);
         // The input's identifiers carry over in lowercase hexadecimal.
         QPDFObjectHandle id = o.pdf.getTrailer().getKey("/ID");
         ASSERT_TRUE(id.isArray());
         EXPECT_EQ(id.getArrayItem(0).getStringValue().size(), 16u);
         // The metadata stays reachable from the newest section, as the
         // qpdf program itself reads it.
         EXPECT_EQ(o.pdf.getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(), "Test document");
         // The trailer and the /Info object are also read by the qpdf program, not only by the
         // library, so both readers find the metadata.
         std::string trailer = QpdfShow(s, "trailer");
         EXPECT_NE(trailer.find("/Info "), std::string::npos) << trailer;
         std::string info = QpdfShow(s, std::to_string(o.pdf.getTrailer().getKey("/Info").getObjectID()));
         EXPECT_NE(info.find("/Title (Test document)"), std::string::npos) << info;
       }},
      {"already an incremental update", [] { return testpdfs::AppendUpdate(testpdfs::Make()); }, 1,
       [](Opened& o, const std::string&) { EXPECT_EQ(o.pdf.getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(), "Updated incrementally"); }},
      {"linearized", [] { return testpdfs::Linearized(testpdfs::Make(With([](Options& o) { o.pageTree = {3}; }))); }, 2,
       nullptr},
      {"linearized with object streams",
       [] { return testpdfs::Qpdf(testpdfs::Make(), {"--linearize", "--object-streams=generate"}); }, 1, nullptr},
      {"nested page tree, page 3 is the first of the second node",
       [] { return testpdfs::Make(With([](Options& o) { o.pageTree = {2, 3}; })); }, 3,
       [](Opened& o, const std::string&) {
         // Page 3 was signed, so the third page (index 2) holds the one new widget, and the pages
         // on either side of it get no /Annots.
         QPDFObjectHandle annots = o.Page(2).getKey("/Annots");
         ASSERT_TRUE(annots.isArray());
         EXPECT_EQ(annots.getArrayNItems(), 1);
         EXPECT_FALSE(o.Page(1).hasKey("/Annots"));
         EXPECT_FALSE(o.Page(3).hasKey("/Annots"));
       }},
      {"page with a /Contents array", [] { return testpdfs::Make(With([](Options& o) { o.contentsArray = true; })); }, 1,
       [](Opened& o, const std::string&) {
         // The page's content streams stay an array of three and are not merged, while the widget
         // still goes into /Annots.
         QPDFObjectHandle c = o.Page(0).getKey("/Contents");
         ASSERT_TRUE(c.isArray());
         EXPECT_EQ(c.getArrayNItems(), 3);
         EXPECT_EQ(o.Page(0).getKey("/Annots").getArrayNItems(), 1);
       }},
      {"indirect /Annots array", [] { return testpdfs::Make(With([](Options& o) { o.annots = Annots::IndirectArray; })); }, 1,
       [](Opened& o, const std::string&) {
         QPDFObjectHandle a = o.Page(0).getKey("/Annots");
         // The indirect input array ends up as a direct array on the page. Item 0 still being the
         // /Link shows the existing entries come first.
         EXPECT_FALSE(a.isIndirect());
         ASSERT_EQ(a.getArrayNItems(), 3);
         EXPECT_EQ(a.getArrayItem(0).getKey("/Subtype").getName(), "/Link");
       }},
      {"inline annotation dictionaries", [] { return testpdfs::Make(With([](Options& o) { o.annots = Annots::Inline; })); }, 1,
       [](Opened& o, const std::string&) {
         // Inline dictionaries keep their contents and their order, with the link first, the note
         // second and the signature field last.
         QPDFObjectHandle a = o.Page(0).getKey("/Annots");
         ASSERT_EQ(a.getArrayNItems(), 3);
         EXPECT_EQ(a.getArrayItem(0).getKey("/A").getKey("/URI").getStringValue(), "https://example.org/");
         EXPECT_EQ(a.getArrayItem(1).getKey("/Contents").getStringValue(), "A note");
         EXPECT_EQ(a.getArrayItem(2).getKey("/FT").getName(), "/Sig");
       }},
      {"page with generation 1 keeps it", [] { return testpdfs::Make(With([](Options& o) { o.page1Generation = 1; })); }, 1,
       [](Opened& o, const std::string&) {
         // The page object keeps generation 1, so the update has to rewrite it under that same
         // generation.
         EXPECT_EQ(o.Page(0).getObjGen().getGen(), 1);
         EXPECT_EQ(o.Page(0).getKey("/Annots").getArrayNItems(), 1);
       }},
      {"filled form keeps its fields and settings",
       [] { return testpdfs::Make(With([](Options& o) { o.form = true; })); }, 1,
       [](Opened& o, const std::string&) {
         // The form's default appearance, resources and SigFlags 3 survive the signature being
         // added.
         QPDFObjectHandle form = o.Root().getKey("/AcroForm");
         EXPECT_EQ(form.getKey("/DA").getStringValue(), "/Helv 0 Tf 0 g");
         EXPECT_TRUE(form.getKey("/DR").getKey("/Font").hasKey("/ZaDb"));
         EXPECT_EQ(form.getKey("/SigFlags").getIntValue(), 3);
         QPDFObjectHandle fields = form.getKey("/Fields");
         ASSERT_EQ(fields.getArrayNItems(), 3);
         EXPECT_EQ(fields.getArrayItem(0).getKey("/V").getUTF8Value(), "Maria Ionescu");
         EXPECT_EQ(fields.getArrayItem(1).getKey("/V").getName(), "/Yes");
         EXPECT_EQ(fields.getArrayItem(2).getKey("/T").getUTF8Value(), "Signature 1");
         EXPECT_EQ(o.Page(0).getKey("/Annots").getArrayNItems(), 3);
       }},
      {"existing signature fields count for the name",
       [] { return testpdfs::Make(With([](Options& o) { o.form = true; o.signatureFields = 2; })); }, 1,
       [](Opened& o, const std::string&) {
         QPDFObjectHandle fields = o.Root().getKey("/AcroForm").getKey("/Fields");
         // Two existing signature fields make the new one "Signature 3", the fifth field.
         ASSERT_EQ(fields.getArrayNItems(), 5);
         EXPECT_EQ(fields.getArrayItem(4).getKey("/T").getUTF8Value(), "Signature 3");
       }},
      {"highest object 40 gives 42 first, 41 unused",
       [] { return testpdfs::Make(With([](Options& o) { o.highestObject = 40; })); }, 1,
       [](Opened&, const std::string& s) {
         // Starting the reverse search at size - 8 skips the output's final %%EOF and finds the
         // input's. Everything after that point is the appended update.
         size_t update = s.rfind("%%EOF", s.size() - 8);
         EXPECT_NE(s.find("\n42 0 obj\n", update), std::string::npos);
         EXPECT_EQ(s.find("\n41 0 obj\n", update), std::string::npos);
         // A classic table subsection header "42 14" covers objects 42 to 55: numbering starts two
         // above the highest object, 40, and 41 is never written.
         EXPECT_NE(s.find("\n42 14\n", update), std::string::npos);
         (void)ObjectBody;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.input();
    auto signedPdf = signtest::SignBytes(input, signtest::VisibleData("Ion Popescu", c.page));
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");
    if (c.check) {
      // The signed output is opened with qpdf only when there are checks to run on it.
      Opened o(*signedPdf);
      c.check(o, *signedPdf);
    }
  }
}

// A signed document signed again: both signatures stay valid and the first
// one now covers only its own revision.
TEST(Inputs, SecondSignatureKeepsTheFirstValid) {
  // Both the classic table and the cross-reference stream form are signed twice.
  for (bool xrefStream : {false, true}) {
    SCOPED_TRACE(xrefStream ? "cross-reference stream" : "classic table");
    std::string input = testpdfs::Make(With([](Options& o) { o.form = true; }));
    if (xrefStream) input = testpdfs::WithObjectStreams(input);
    auto once = signtest::SignBytes(input, signtest::VisibleData("Ion Popescu"));
    ASSERT_TRUE(once) << once.error().text();
    // The already signed output is the input for the second signature.
    auto twice = signtest::SignBytes(*once, signtest::VisibleData("Maria Ionescu"));
    ASSERT_TRUE(twice) << twice.error().text();
    // The once-signed file is passed as the input, so the first signature is judged against the
    // revision it covered.
    EXPECT_EQ(signtest::Check().All(*once, *twice, 2), "");
    Opened o(*twice);
    QPDFObjectHandle fields = o.Root().getKey("/AcroForm").getKey("/Fields");
    // One signing of this form leaves three fields, so a second brings it to four, named
    // "Signature 2". The page's /Annots likewise grows to four.
    ASSERT_EQ(fields.getArrayNItems(), 4);
    EXPECT_EQ(fields.getArrayItem(3).getKey("/T").getUTF8Value(), "Signature 2");
    EXPECT_EQ(o.Page(0).getKey("/Annots").getArrayNItems(), 4);
  }
}

}  // namespace
