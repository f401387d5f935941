// PDF/A kept: what a document declares, the checker of the rules an update
// can break (each fault written into a real signed update must be named),
// and signatures at B-LTA on PDF/A-1b and PDF/A-2b documents that keep
// every rule and stay valid for the independent validators.
#include <gtest/gtest.h>

#include <functional>

#include "appearance/appearance.h"
#include "common/text.h"
#include "helpers.h"
#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/pdfa.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {
namespace {

// Each case gives ParsePDFAClaim an XMP fragment and the claim it should yield. The claim may come
// from elements or from attributes, under any prefix bound to the pdfaid schema namespace. The
// conformance letter comes back upper-cased ("u" gives "U"). Part 4 is accepted without a
// conformance, while part 7, a non-numeric part and a property that only starts with "part" give
// no claim at all.
TEST(PDFAClaim, IsReadFromElementsAndAttributesUnderAnyBoundPrefix) {
  // want is std::nullopt for the fragments in which no claim may be found.
  struct Case {
    const char* what;
    std::string xmp;
    std::optional<PDFAClaim> want;
  };
  const Case cases[] = {
      {"elements", testpdfs::PDFAMetadata(1, "B", false), PDFAClaim{1, "B"}},
      {"attributes", testpdfs::PDFAMetadata(2, "u", true), PDFAClaim{2, "U"}},
      {"another prefix, single quotes",
       "<rdf:Description xmlns:id='http://www.aiim.org/pdfa/ns/id/' id:part='3' id:conformance='A'/>",
       PDFAClaim{3, "A"}},
      {"element with spaces around the value", "<pdfaid:part> 2 </pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>",
       PDFAClaim{2, "B"}},
      {"part without conformance", "<pdfaid:part>4</pdfaid:part>", PDFAClaim{4, ""}},
      {"no declaration", "<x:xmpmeta><dc:title>PDF/A-1b</dc:title></x:xmpmeta>", std::nullopt},
      {"a part that does not exist", "<pdfaid:part>7</pdfaid:part>", std::nullopt},
      {"not a number", "<pdfaid:part>two</pdfaid:part>", std::nullopt},
      {"a longer property name", "<pdfaid:partial>1</pdfaid:partial>", std::nullopt},
      {"prefix bound elsewhere is still pdfaid's when it names the schema",
       "<d xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" pdfaid:part=\"1\" pdfaid:conformance=\"B\"/>",
       PDFAClaim{1, "B"}},
  };
  for (const auto& c : cases) {
    // Tags any failing expectation with the case's description, so a failure names the fragment
    // that caused it.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParsePDFAClaim(c.xmp), c.want);
  }
}

// DeclaredPDFA reads the claim through the catalog's metadata, as built by testpdfs::Make with
// pdfaPart 2. A document made without that option declares nothing.
TEST(PDFAClaim, ComesFromTheCatalogsMetadata) {
  testpdfs::Options o;
  o.pdfaPart = 2;
  auto reader = PdfReader::Open(testpdfs::Make(o));
  ASSERT_TRUE(reader);
  EXPECT_EQ(DeclaredPDFA(**reader), (PDFAClaim{2, "B"}));
  // The test document's output intent has three components, and ColoursForIntent leaves RGB
  // painting unchanged for a three-component intent.
  EXPECT_EQ(OutputIntentComponents(**reader), 3);
  auto plain = PdfReader::Open(testpdfs::Make());
  ASSERT_TRUE(plain);
  EXPECT_EQ(DeclaredPDFA(**plain), std::nullopt);
  // Name() joins the part and the conformance letter, here into "PDF/A-1B".
  EXPECT_EQ(PDFAClaim({1, "B"}).Name(), "PDF/A-1B");
}

// With 3 or 0 components the content comes back unchanged. With 4, RG becomes K and rg becomes k,
// with four decimals, and non-colour operators are untouched. The expected values fit k = 1 − max
// and c = (1 − r − k)/(1 − k): 0.77 0.42 0.29 gives k 0.23, c 0, m 0.35/0.77 = 0.4545 and y
// 0.48/0.77 = 0.6234. Grey 0.2 0.2 0.2 gives k 0.8. With 1 component, white rg becomes "1.0000 g".
TEST(PDFAColours, RGBIsWrittenInTheIntentsSpace) {
  const std::string content = "q\n0.77 0.42 0.29 RG\n1.4 w\nQ\nq\nBT\n/F1 9.00 Tf\n0.20 0.20 0.20 rg\n1 0 Td\nET\nQ\n";
  EXPECT_EQ(ColoursForIntent(content, 3), content);
  EXPECT_EQ(ColoursForIntent(content, 0), content);
  EXPECT_EQ(ColoursForIntent(content, 4),
            "q\n0.0000 0.4545 0.6234 0.2300 K\n1.4 w\nQ\nq\nBT\n/F1 9.00 Tf\n0.0000 0.0000 0.0000 0.8000 k\n1 0 Td\nET\nQ\n");
  EXPECT_EQ(ColoursForIntent("1 1 1 rg\n", 1), "1.0000 g\n");
}

// A DER value of n bytes that is not examined where it is stored: it stands
// for a large CRL.
std::string LargeRevocationItem(size_t n) {
  // Filler contents, whose value never matters since only the item's size is tested.
  std::string body(n, '\x5A');
  // DER long-form length: the value's minimal big-endian bytes, preceded by 0x80 or'ed with their
  // count. For example, 40000 = 0x9C40 is written as 82 9C 40.
  auto len = [](size_t v) {
    std::string l;
    while (v > 0) {
      l.insert(l.begin(), static_cast<char>(v & 0xFF));
      v >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | l.size())) + l;
  };
  std::string octets = "\x04" + len(body.size()) + body;
  return "\x30" + len(octets.size()) + octets;
}

// Replaces the first occurrence of from after offset with to (same length,
// so every offset of the file stays right).
std::string Mutate(std::string pdf, size_t after, const std::string& from, const std::string& to) {
  // Replacing with a string of the same length keeps every xref offset and the ByteRange valid. A
  // pattern that cannot be found throws, so a case can never pass without having changed anything.
  if (from.size() != to.size()) throw std::logic_error("mutation changes the length");
  // The search starts at the original input's size, so only the appended update is changed and the
  // original document stays as it was.
  const size_t at = pdf.find(from, after);
  if (at == std::string::npos) throw std::logic_error("nothing to mutate: " + from);
  pdf.replace(at, from.size(), to);
  return pdf;
}

// Substring match, so a case can name just one fragment of a longer message from the checker.
bool Names(const std::vector<std::string>& broken, const std::string& part) {
  for (const auto& b : broken) {
    if (b.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(PDFAChecker, NamesEachRuleTheUpdateBreaks) {
  testpdfs::Options o;
  o.pdfaPart = 2;
  // The input is already a PDF/A-2b candidate and the update is written as
  // for one: the faults are put in by hand.
  const std::string input = testpdfs::Make(o);
  auto d = signtest::VisibleData("Ion Popescu");
  auto kept = signtest::SignBytes(input, d);
  ASSERT_TRUE(kept) << kept.error().text();
  // CheckPDFAUpdate takes the whole signed file, the offset where the update begins and the claim,
  // and returns the broken rules. The list must be empty here, so each fault found below comes
  // from its own mutation alone.
  auto clean = CheckPDFAUpdate(*kept, input.size(), {2, "B"});
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_EQ(*clean, std::vector<std::string>{});

  struct Case {
    const char* from;
    const char* to;
    int part;
    const char* named;
  };
  // Each case swaps one token of the update for another of the same length. The annotation flags
  // 132 are Print (4) plus Locked (128). 128 drops Print, 134 adds Hidden (2) and 164 adds NoView
  // (32). "/SMask " carries a trailing space so that it matches the seven characters of "/Matrix".
  const Case cases[] = {
      {"/F 132", "/F 128", 2, "is not printed"},
      {"/F 132", "/F 134", 2, "is hidden (flags 134)"},
      {"/F 132", "/F 164", 2, "is hidden (flags 164)"},  // NoView
      {"/AP << /N", "/AP << /D", 2, "has an appearance other than /N (/D)"},
      {"/AP << /N", "/AA << /N", 2, "carries an action (/AA)"},
      {"/ToUnicode", "/ToUnicodX", 2, "has no ToUnicode map"},
      {"/W [", "/X [", 2, "has no widths (/W)"},
      {"/FontFile2", "/FontFileX", 2, "is not embedded"},
      {"/CIDSet", "/CIDSeX", 1, "is a subset without a CIDSet"},
      {"/Matrix", "/SMask ", 2, "has a soft mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + std::string(" -> ") + c.to);
    const std::string broken = Mutate(*kept, input.size(), c.from, c.to);
    // The claim's part comes from the case: the CIDSet fault is checked against part 1.
    auto found = CheckPDFAUpdate(broken, input.size(), {c.part, "B"});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(Names(*found, c.named)) << testing::PrintToString(*found);
  }
}

// The inputs declare no PDF/A, so the checker is judged against the claim passed to it. Each case
// names the rule that such an input, signed as is, breaks.
TEST(PDFAChecker, NamesWhatADocumentThatDeclaresNothingWasNotGiven) {
  struct Case {
    const char* what;
    testpdfs::Options options;
    std::function<std::string(const std::string&)> variant;
    PDFAClaim claim;
    const char* named;
  };
  // noID builds a trailer without /ID. The other cases take the default options.
  testpdfs::Options noID;
  noID.withID = false;
  const Case cases[] = {
      {"no /ID", noID, {}, {2, "B"}, "no /ID with two non-empty strings"},
      {"cross-reference stream", {}, testpdfs::WithObjectStreams, {1, "B"}, "a cross-reference stream in the update"},
      {"RGB without an output intent", {}, {}, {2, "B"}, "paints in RGB but the output intent is not RGB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = testpdfs::Make(c.options);
    // An empty std::function means the case uses the document as made.
    if (c.variant) input = c.variant(input);
    auto out = signtest::SignBytes(input, signtest::VisibleData("Ion Popescu"));
    ASSERT_TRUE(out) << out.error().text();
    auto found = CheckPDFAUpdate(*out, input.size(), c.claim);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(Names(*found, c.named)) << testing::PrintToString(*found);
  }
  // A cross-reference stream is PDF/A-2's own.
  const std::string streams = testpdfs::WithObjectStreams(testpdfs::Make());
  auto out = signtest::SignBytes(streams, signtest::VisibleData("Ion Popescu"));
  ASSERT_TRUE(out);
  auto found = CheckPDFAUpdate(*out, streams.size(), {2, "B"});
  ASSERT_TRUE(found);
  EXPECT_FALSE(Names(*found, "cross-reference stream"));
}

TEST(PDFAChecker, HoldsASignaturesContentsTo32767Bytes) {
  // Revocation data large enough to take a legacy CMS past the limit, on a
  // document that declares nothing, so the engine leaves it in the CMS.
  const std::string input = testpdfs::Make();
  // A non-visible signature, so the size of /Contents comes from the CMS and its revocation data.
  auto d = signtest::ApprovalData();
  d.Embed.RevocationFunction = [](const common::Certificate&, const common::Certificate* issuer,
                                  revocation::InfoArchival& record) -> common::Status {
    // Only calls made with no issuer add the CRL item. Every other call adds nothing and succeeds.
    if (issuer == nullptr) return record.AddCRL(LargeRevocationItem(40000));
    return common::Ok();
  };
  auto out = signtest::SignBytes(input, d);
  ASSERT_TRUE(out) << out.error().text();
  // Checked against part 1 although the input declares nothing. The item alone is 40008 bytes,
  // which makes well over 80000 hex digits in /Contents.
  auto found = CheckPDFAUpdate(*out, input.size(), {1, "B"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(Names(*found, "/Contents (the limit is 32767)")) << testing::PrintToString(*found);
}

}  // namespace
}  // namespace pdfsign::sign

namespace pdfsign::sign {
namespace {

// A fixture whose env supplies the test PKI, the TSA URL and the external checks.
class PDFAKept : public signtest::LongTermSuite<1024> {
 protected:
  // Uses the suite's leaf key and chain for the signer. A TSA URL is set only for levels from BT
  // upward, which relies on the order of the Level values.
  static SignData Data(Level level) {
    auto d = signtest::VisibleData("Ion Popescu");
    d.Level = level;
    d.Signer.Key = env->pki.leaf.Signer();
    d.Signer.Certificate = env->pki.leaf.cert;
    d.Embed.CertificateChains = {env->pki.Chain()};
    if (level >= Level::BT) d.Embed.TSA.URL = env->pki.TSAURL();
    return d;
  }

  // The signature and the long-term updates, as the local API makes them.
  static common::Result<std::string> SignLTA(const std::string& input) {
    // Signs to B-LTA first. Extend then returns just the bytes to append, which is why the result
    // is the first output followed by those bytes.
    auto first = signtest::SignBytes(input, Data(Level::BLTA));
    if (!first) return first;
    ExtendData x;
    x.Target = Level::BLTA;
    x.TSA.URL = env->pki.TSAURL();
    auto more = Extend(*first, x);
    // Rewraps the error, because more's result type differs from the one returned.
    if (!more) return common::Fail(more.error());
    return *first + *more;
  }
};

TEST_F(PDFAKept, BLTASignaturesKeepEveryRuleOfTheDeclaredPart) {
  struct Case {
    const char* what;
    int part;
    bool attributes;
    bool xrefStream;
    int intent;
    bool withID;
  };
  // Each case varies the part, how the claim is written, the input's cross-reference form, the
  // intent's components and whether /ID is present.
  const Case cases[] = {
      {"PDF/A-1b", 1, false, false, 3, true},
      {"PDF/A-1b declared as attributes, cross-reference stream input", 1, true, true, 3, true},
      {"PDF/A-1b without /ID", 1, false, false, 3, false},
      {"PDF/A-2b", 2, false, false, 3, true},
      {"PDF/A-2b, cross-reference stream input", 2, false, true, 3, true},
      {"PDF/A-2b with a CMYK output intent", 2, true, false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testpdfs::Options o;
    o.pdfaPart = c.part;
    o.pdfaAttributes = c.attributes;
    o.intentComponents = c.intent;
    o.withID = c.withID;
    // PDF/A-1 is based on PDF 1.4, so the part-1 inputs carry that header version.
    if (c.part == 1) o.version = "1.4";
    std::string input = testpdfs::Make(o);
    if (c.xrefStream) input = testpdfs::WithObjectStreams(input);
    auto out = SignLTA(input);
    ASSERT_TRUE(out) << out.error().text();
    // Checking from the input's size on covers both the signature and the extension updates.
    auto broken = CheckPDFAUpdate(*out, input.size(), {c.part, "B"});
    ASSERT_TRUE(broken) << broken.error().text();
    EXPECT_EQ(*broken, std::vector<std::string>{});
    auto report = MeasureLevels(*out, Level::BLTA);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->Newest()->Reached, Level::BLTA);
    // An empty string means the external validators found nothing to report.
    EXPECT_EQ(env->check.Every(*out, 1, 1), "");
    // PDF/A-1: every section the updates wrote is a classic table.
    if (c.part == 1) {
      // Visits every startxref written after the original input, advancing by one past each match.
      for (size_t at = out->find("startxref", input.size()); at != std::string::npos;
           at = out->find("startxref", at + 1)) {
        // std::stoul skips the whitespace after the 9-character keyword and reads the section's
        // offset.
        const size_t section = std::stoul(out->substr(at + 9));
        // A classic section begins with the "xref" keyword, whereas a stream section would begin
        // with an object header.
        EXPECT_EQ(out->compare(section, 4, "xref"), 0) << "section at " << section;
      }
    }
  }
}

TEST_F(PDFAKept, RevocationDataThatWouldOverfillContentsGoesToTheDSS) {
  testpdfs::Options o;
  o.pdfaPart = 2;
  const std::string input = testpdfs::Make(o);
  // 30000 bytes becomes 60000-odd hex digits, which is past the 32767 limit that the checker
  // applies to /Contents.
  const std::string crl = LargeRevocationItem(30000);
  auto d = Data(Level::Legacy);
  d.Embed.TSA.URL = env->pki.TSAURL();
  d.Embed.RevocationFunction = [&crl](const common::Certificate&, const common::Certificate* issuer,
                                      revocation::InfoArchival& record) -> common::Status {
    if (issuer == nullptr) return record.AddCRL(crl);
    return common::Ok();
  };
  auto out = signtest::SignBytes(input, d);
  ASSERT_TRUE(out) << out.error().text();
  auto broken = CheckPDFAUpdate(*out, input.size(), {2, "B"});
  ASSERT_TRUE(broken);
  // No broken rule means the CRL did not end up in /Contents.
  EXPECT_EQ(*broken, std::vector<std::string>{});
  EXPECT_EQ(env->check.Every(*out, 1, 0), "");

  // The CMS carries an empty revocation record; the DSS holds the CRL under
  // the signature's VRI entry.
  auto cms = pkcs7::Parse(signcheck::LastCMS(*out));
  ASSERT_TRUE(cms);
  bool found = false;
  // The revocation attribute is still signed, but it must not contain the CRL's bytes.
  const std::string record(cms->Signers.at(0).FindSignedAttribute(revocation::OIDRevocationInfoArchival, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(record.find(crl), std::string::npos);
  auto reader = PdfReader::Open(*out);
  ASSERT_TRUE(reader);
  // The DSS hangs off the catalog, which is reached through the trailer's /Root.
  QPDFObjectHandle dss = (*reader)->Trailer().getKey("/Root").getKey("/DSS");
  ASSERT_TRUE(dss.isDictionary());
  auto crls = dss.getKey("/CRLs");
  ASSERT_TRUE(crls.isArray());
  ASSERT_EQ(crls.getArrayNItems(), 1);
  // qpdf_dl_generalized decodes the stream's general filters, so the bytes can be compared with
  // the CRL directly.
  auto data = crls.getArrayItem(0).getStreamData(qpdf_dl_generalized);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), crl);
  EXPECT_EQ(dss.getKey("/VRI").getKeys().size(), 1u);

  // Without a PDF/A declaration the record stays in the CMS, as before.
  auto plain = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_TRUE(plain);
  // The CMS sits in /Contents as lowercase hex, so finding the CRL's first 64 bytes in hex shows
  // the CRL was embedded there.
  EXPECT_NE(plain->find(common::HexLower(crl.substr(0, 64))), std::string::npos);
  EXPECT_EQ(plain->find("/DSS"), std::string::npos);
}

}  // namespace
}  // namespace pdfsign::sign
