// The update's text: strings, dates, trailer, catalog, signature dictionary,
// widget and reservation, checked against the bytes written.
#include <regex>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "common/log.h"
#include "common/text.h"
#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/context.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {
namespace {

using namespace std::chrono;

// ASCII text keeps one byte per character: parentheses and backslash are escaped and CR becomes
// \r. Any other text becomes UTF-16BE after the FE FF mark, with surrogate pairs beyond the basic
// plane, and escaping then applies to the UTF-16 bytes.
TEST(Strings, PdfStringEscapesAndEncodes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ion Popescu", "(Ion Popescu)"},
      {"a(b)c\\d", "(a\\(b\\)c\\\\d)"},
      {"line\rbreak", "(line\\rbreak)"},
      {"ș", std::string("(\xFE\xFF\x02\x19)", 6)},
      // U+0129 has 0x29 ")" as its low byte, which must be escaped too.
      {"ĩ", std::string("(\xFE\xFF\x01\\))", 7)},
      {"\xF0\x9F\x98\x80", std::string("(\xFE\xFF\xD8\x3D\xDE\x00)", 8)},
      // An overlong "/" and an encoded surrogate are no UTF-8: each of their
      // bytes becomes U+FFFD instead of the character they imitate.
      {"\xC0\xAF", std::string("(\xFE\xFF\xFF\xFD\xFF\xFD)", 8)},
      {"\xED\xA0\x80", std::string("(\xFE\xFF\xFF\xFD\xFF\xFD\xFF\xFD)", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfString(c.in), c.want) << c.in;
  EXPECT_EQ(pdfStringLiteral("a(b)\\"), "(a\\(b\\)\\\\)");
}

TEST(Strings, PdfDateTimeKeepsTheZone) {
  // The instant is 12:30:05 UTC. Each offset shifts the printed local time and is appended as
  // sign, hours and minutes.
  auto t = sys_days{2025y / March / 1} + 12h + 30min + 5s;  // 14:30:05 at UTC+2
  EXPECT_EQ(pdfDateTime(SignTime::At(t, minutes(120))), "(D:20250301143005+02'00')");
  EXPECT_EQ(pdfDateTime(SignTime::At(t, minutes(0))), "(D:20250301123005+00'00')");
  // Minus 210 minutes: 12:30:05 less 3 h 30 is 09:00:05, written with -03'30'.
  EXPECT_EQ(pdfDateTime(SignTime::At(t, minutes(-210))), "(D:20250301090005-03'30')");
}

// Holds the reader for as long as the context, whose InputFile and PDFReader point into it.
struct Built {
  std::shared_ptr<PdfReader> reader;
  SignContext ctx;
};

// A context over input that has run one complete build.
std::unique_ptr<Built> Build(const std::string& input, SignData data) {
  // Sets the context up as for a one-shot run, then fetches the existing signatures and runs one
  // build, which leaves the update in OutputBuffer without signing.
  auto b = std::make_unique<Built>();
  auto r = PdfReader::Open(input);
  if (!r) throw std::runtime_error(r.error().text());
  b->reader = *r;
  b->ctx.InputFile = b->reader->Data();
  b->ctx.PDFReader = b->reader.get();
  b->ctx.SignData = std::move(data);
  b->ctx.SignatureMaxLengthBase = kOneShotSignatureMaxLengthBase;
  b->ctx.existingSignatures = *b->ctx.fetchExistingSignatures();
  auto st = b->ctx.buildPreparedDocument();
  if (!st) throw std::runtime_error(st.error().text());
  return b;
}

// The context holds the update; the signed document is the input followed by it.
std::string Update(const Built& b) { return b.ctx.OutputBuffer; }
std::string Whole(const Built& b) { return std::string(b.ctx.InputFile) + b.ctx.OutputBuffer; }

TEST(Writer, ClassicTrailerIsReindentedWithNewRootSizeAndPrev) {
  std::string input = testpdfs::Make();
  auto b = Build(input, signtest::ApprovalData());
  int64_t size = b->reader->ItemCount();
  // Expected /Size is the reader's item count plus four. /Info and /ID are copied from the input,
  // and /Root names the new catalog.
  std::string want = fmt::format(
      "trailer\n<<\n    /Size {}\n    /Root {} 0 R\n    /Prev {}\n    /Info 3 0 R\n"
      "    /ID [<0123456789abcdef0123456789abcdef> <fedcba9876543210fedcba9876543210>]\n>>\nstartxref\n\n{}\n%%EOF\n",
      size + 3 + 1, b->ctx.CatalogData.ObjectId, b->reader->XrefStart(), b->ctx.NewXrefStart);
  // Whole and not Update, because NewXrefStart is an offset into the input followed by the update.
  std::string out = Whole(*b);
  EXPECT_EQ(out.substr(out.rfind("trailer")), want);
  EXPECT_EQ(out.substr(static_cast<size_t>(b->ctx.NewXrefStart), 5), "xref\n");
  // Signature dictionary, widget and catalog follow the unused number
  // (highest + 1) in one subsection.
  EXPECT_NE(out.find(fmt::format("xref\n{} 3\n", b->reader->HighestObjectNumber() + 2)), std::string::npos);
}

TEST(Writer, IncrementalInputGetsItsOwnLastSectionAsPrev) {
  // The input already ends in an incremental section. /Prev must name that latest section, the
  // reader's XrefStart, and must appear only once.
  std::string input = testpdfs::AppendUpdate(testpdfs::Make(testpdfs::Options{.multiLineTrailer = false}));
  auto b = Build(input, signtest::ApprovalData());
  std::string trailer = b->ctx.OutputBuffer.substr(b->ctx.OutputBuffer.rfind("trailer"));
  EXPECT_NE(trailer.find(fmt::format("    /Prev {}\n", b->reader->XrefStart())), std::string::npos) << trailer;
  // A search for a second /Prev that starts past the first must fail.
  EXPECT_EQ(trailer.find("/Prev", trailer.find("/Prev") + 1), std::string::npos) << trailer;
}

TEST(Writer, CrossReferenceStreamCarriesIndexAndIdentifiers) {
  std::string input = testpdfs::WithObjectStreams(testpdfs::Make());
  auto b = Build(input, signtest::VisibleData("Ion Popescu"));
  std::string update = Update(*b);
  // New objects start at highest + 2.
  uint32_t first = b->reader->HighestObjectNumber() + 2;
  // Two subsections: one entry for the page object, then fourteen entries starting at first.
  EXPECT_NE(update.find(fmt::format("  /Index [ {} 1 {} 14 ]\n", b->ctx.VisualSignData.pageObjectId, first)),
            std::string::npos)
      << update.substr(update.rfind("/Type /XRef"), 300);
  QPDFObjectHandle id = b->reader->Trailer().getKey("/ID");
  EXPECT_NE(update.find(fmt::format("  /ID [<{}><{}>]\n", common::HexLower(id.getArrayItem(0).getStringValue()),
                                    common::HexLower(id.getArrayItem(1).getStringValue()))),
            std::string::npos);
  // The first identifier is the input's own, which the test file fixes to this value.
  EXPECT_NE(update.find("  /ID [<0123456789abcdef0123456789abcdef><"), std::string::npos);
  EXPECT_NE(update.find(fmt::format("  /Prev {}\n", b->reader->XrefStart())), std::string::npos);
  // startxref names the stream object's own header, one past its line feed.
  EXPECT_EQ(Whole(*b).substr(static_cast<size_t>(b->ctx.NewXrefStart) + 1,
                             fmt::format("{} 0 obj", first + 14).size()),
            fmt::format("{} 0 obj", first + 14));
}

TEST(Writer, CatalogCopiesDirectValuesWithSortedKeysAndReferences) {
  testpdfs::Options o;
  // The extra entry has keys out of order and holds a reference, an array of mixed types and an
  // escaped string.
  o.catalogExtra = "/ZTest << /Zeta 3 0 R /Alpha [4 0 R 1.5 (x\\(y\\)) true null] >>";
  o.version = "1.4";
  auto b = Build(testpdfs::Make(o), signtest::ApprovalData());
  std::string update = Update(*b);
  // A 1.4 input gets /Version /1.5 in the new catalog.
  EXPECT_NE(update.find("  /Version /1.5\n"), std::string::npos);
  // Keys come out sorted and reals with six decimals, while references, strings, booleans and null
  // are copied unchanged.
  EXPECT_NE(update.find("  /ZTest <</Alpha [4 0 R 1.500000 (x\\(y\\)) true null] /Zeta 3 0 R>>\n"), std::string::npos)
      << update;
  EXPECT_NE(update.find("  /Pages 2 0 R\n"), std::string::npos);
  // /AcroForm lists the widget as its only field and sets /SigFlags 3.
  EXPECT_NE(update.find(fmt::format("    /Fields [{} 0 R]\n    /SigFlags 3\n", b->ctx.VisualSignData.objectId)),
            std::string::npos);
}

TEST(Writer, InvisibleWidgetKeepsPageUntouched) {
  auto b = Build(testpdfs::Make(), signtest::ApprovalData());
  std::string update = Update(*b);
  // A zero rectangle, a /P pointing at the page, and no rewrite of the page object or of any
  // existing xref entry.
  EXPECT_NE(update.find("  /Rect [0 0 0 0]\n"), std::string::npos);
  EXPECT_NE(update.find(fmt::format("  /P {} 0 R\n", b->ctx.VisualSignData.pageObjectId)), std::string::npos);
  EXPECT_NE(update.find("  /F 132\n  /FT /Sig\n  /T (Signature 1)\n"), std::string::npos);
  EXPECT_EQ(update.find(fmt::format("\n{} 0 obj", b->ctx.VisualSignData.pageObjectId)), std::string::npos);
  EXPECT_TRUE(b->ctx.updatedXrefEntries.empty());
}

TEST(Writer, VisibleFormUsesTheFixedBoxAndNumbersObjectsInOrder) {
  auto b = Build(testpdfs::Make(), signtest::VisibleData("Ion Popescu"));
  // Numbering runs with the signature at n + 2, the fonts at n + 7 and n + 12, the appearance form
  // at n + 13, the widget at n + 14 and the catalog at n + 15.
  uint32_t n = b->reader->HighestObjectNumber();
  EXPECT_EQ(b->ctx.SignatureObjectId, n + 2);
  EXPECT_EQ(b->ctx.VisualSignData.objectId, n + 14);
  EXPECT_EQ(b->ctx.CatalogData.ObjectId, n + 15);
  std::string update = Update(*b);
  std::string form = update.substr(update.find(fmt::format("\n{} 0 obj", n + 13)));
  // A 210 by 70 box, the same size as the widget rectangle: 510 - 300 by 150 - 80.
  EXPECT_NE(form.find("  /BBox [0 0 210.000000 70.000000]\n"), std::string::npos);
  EXPECT_NE(form.find(fmt::format("/Font << /F1 {} 0 R /F2 {} 0 R >>", n + 7, n + 12)), std::string::npos);
  EXPECT_NE(update.find("  /Rect [300.000000 80.000000 510.000000 150.000000]\n"), std::string::npos);
  // Each embedded font's name carries the six-capital subset prefix followed by a plus sign.
  EXPECT_TRUE(std::regex_search(update, std::regex("/BaseFont /[A-Z]{6}\\+OpenSans\n")));
  EXPECT_TRUE(std::regex_search(update, std::regex("/BaseFont /[A-Z]{6}\\+OpenSans-Bold\n")));
}

TEST(Writer, BuildErrors) {
  // Each case makes one change to visible data over the same input and expects the exact message
  // that ends the build.
  struct Case {
    const char* name;
    std::function<void(SignData&)> edit;
    std::string want;
  } cases[] = {
      {"visible certification", [](SignData& d) { d.Signature.CertType = CertificationSignature; },
       "visible signatures are only allowed for approval signatures"},
      {"page beyond the end", [](SignData& d) { d.Appearance.Page = 10; },
       "failed to create visual signature: page number 10 not found"},
      {"rectangle too narrow", [](SignData& d) { d.Appearance.Rect->UpperRightX = d.Appearance.Rect->LowerLeftX + 0.5; },
       "failed to create visual signature: failed to create appearance: invalid rectangle dimensions: width 0.50 and "
       "height 70.00 must be greater than 0"},
      {"no fonts", [](SignData& d) { d.Appearance.VectorFonts.reset(); },
       "failed to create visual signature: failed to create appearance: vector appearance requires VectorFonts"},
      {"no certificate", [](SignData& d) { d.Signer.Certificate = {}; }, "certificate is required"},
  };
  std::string input = testpdfs::Make(testpdfs::Options{.pageTree = {3}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = signtest::VisibleData("Ion Popescu");
    c.edit(d);
    auto out = signtest::SignBytes(input, d);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.want);
  }
}

// Length of a certificate-only PKCS#7 wrapping the certificate.
size_t DegenerateLength(const common::Certificate& c) { return pkcs7::DegenerateCertificate(c.der())->size(); }
size_t IssuerLength(const common::Certificate& c) {
  // With a null output buffer, i2d_X509_NAME returns the DER length of the name without writing
  // it.
  return static_cast<size_t>(i2d_X509_NAME(X509_get_issuer_name(c.x509()), nullptr));
}

TEST(Signature, ReservationArithmetic) {
  const auto& pki = signtest::PKI();
  auto d = signtest::ApprovalData();
  d.Embed.CertificateChains.clear();
  auto b = Build(testpdfs::Make(), d);
  // The base is 1024 + 512 + 128, plus twice the leaf's degenerate wrapper and twice its issuer
  // name; each byte counts double because the reservation holds hex.
  size_t base = 1024 + 512 + 128 + 2 * DegenerateLength(pki.leaf.cert) + 2 * IssuerLength(pki.leaf.cert);
  EXPECT_EQ(b->ctx.SignatureMaxLength, base);

  auto withChain = Build(testpdfs::Make(), signtest::ApprovalData());
  // Each further chain certificate adds twice its degenerate wrapper.
  EXPECT_EQ(withChain->ctx.SignatureMaxLength,
            base + 2 * DegenerateLength(pki.intermediate.cert) + 2 * DegenerateLength(pki.root.cert));

  // The URL is only set here: Build does not sign, so nothing is asked of it. Setting it still
  // adds 18000 to the reservation and drops /M from the signature dictionary.
  d.Embed.TSA.URL = "http://127.0.0.1:1/tsa";
  auto timestamped = Build(testpdfs::Make(), d);
  EXPECT_EQ(timestamped->ctx.SignatureMaxLength, base + 18000);
  std::string update = Update(*timestamped);
  EXPECT_EQ(update.find(" /M "), std::string::npos);
  EXPECT_NE(Update(*b).find(" /M (D:"), std::string::npos);

  // Revocation data collected for the chain counts twice its length; the
  // last certificate is asked without an issuer.
  std::vector<std::string> asked;
  auto r = signtest::ApprovalData();
  r.Embed.RevocationFunction = [&](const common::Certificate& cert, const common::Certificate* issuer,
                             revocation::InfoArchival& ia) -> common::Status {
    asked.push_back(cert.CommonName() + (issuer ? " <- " + issuer->CommonName() : ""));
    // Each certificate gets a 100-byte CRL, counted twice, so a three-certificate chain adds 3 *
    // 200.
    return ia.AddCRL(std::string(100, 'c'));
  };
  auto revoked = Build(testpdfs::Make(), r);
  EXPECT_EQ(revoked->ctx.SignatureMaxLength, withChain->ctx.SignatureMaxLength + 3 * 200);
  // Asked from leaf to root, and the root gets a null issuer.
  EXPECT_EQ(asked, (std::vector<std::string>{"Ion Popescu <- Chipkey Test Issuing CA",
                                             "Chipkey Test Issuing CA <- Chipkey Test Root CA",
                                             "Chipkey Test Root CA"}));
}

TEST(Signature, DictionaryTextByKind) {
  auto certification = signtest::ApprovalData();
  certification.Signature.CertType = CertificationSignature;
  certification.Signature.DocMDPPerm = AllowFillingExistingFormFieldsAndSignaturesPerms;
  std::string update = Update(*Build(testpdfs::Make(), certification));
  // A certification signature carries a DocMDP reference whose /P is the chosen permission level,
  // here 2.
  EXPECT_NE(update.find(" /Reference [\n << /Type /SigRef\n /TransformMethod /DocMDP\n /TransformParams <<\n"
                        "   /Type /TransformParams\n   /P 2   /V /1.2\n   /DigestMethod /SHA256\n   >>\n >> ]"),
            std::string::npos)
      << update;
  EXPECT_NE(update.find("<<\n /Type /Sig\n /Filter /Adobe.PPKLite\n /SubFilter /adbe.pkcs7.detached\n"
                        " /Prop_Build <<\n   /App << /Name /Orlenta#20PDFSign >>\n >>\n /ByteRange ["),
            std::string::npos);
  // /Location is written in the UTF-16 form, so its text is not plain ASCII.
  EXPECT_NE(update.find(" /Location (\xFE\xFF\x00"), std::string::npos);
  EXPECT_NE(update.find(" /Reason (Aprobare)\n"), std::string::npos);
}

TEST(Signature, RevocationFunctionErrorEndsTheBuild) {
  auto d = signtest::ApprovalData();
  d.Embed.RevocationFunction = [](const common::Certificate&, const common::Certificate*, revocation::InfoArchival&) {
    // The build stops at the first failed revocation fetch and wraps its message.
    return common::Status(common::Fail("responder exploded"));
  };
  auto out = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "failed to fetch revocation data: responder exploded");
}

// A signer whose signatures are far longer than its key suggests: the first
// build's reservation is too small and the run is repeated once.
class LongSigner : public common::Signer {
 public:
  explicit LongSigner(common::PublicKey k) : key_(std::move(k)) {}
  common::PublicKey Public() const override { return key_; }
  // Ignores the data and the hash and always returns 1000 bytes, more than the first reservation
  // holds.
  common::Result<std::string> Sign(std::string_view, common::Hash) override { return std::string(1000, '\x5a'); }

 private:
  common::PublicKey key_;
};

// A one-shot context over reader's document writing to out, as Sign makes it.
SignContext OneShot(PdfReader& reader, const SignData& d, std::ostream& out) {
  // SignData is copied. The context keeps raw pointers to reader and out, which must outlive it.
  SignContext ctx;
  ctx.InputFile = reader.Data();
  ctx.PDFReader = &reader;
  ctx.SignData = d;
  ctx.SignatureMaxLengthBase = kOneShotSignatureMaxLengthBase;
  ctx.OutputFile = &out;
  return ctx;
}

TEST(Signature, OversizedSignatureRetriesOnceWithLargerBase) {
  std::string input = testpdfs::Make();
  auto r = PdfReader::Open(input);
  ASSERT_TRUE(r);
  auto d = signtest::ApprovalData();
  d.Signer.Key = std::make_shared<LongSigner>(signtest::PKI().leaf.cert.publicKey());
  std::ostringstream out;
  SignContext ctx = OneShot(**r, d, out);
  common::log::Capture logs;
  // SignPDF succeeds after its internal retry, which the captured log must show exactly once.
  ASSERT_TRUE(ctx.SignPDF());
  std::string text = logs.Text();
  size_t first = text.find("Signature too long, retrying with increased buffer size.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Signature too long", first + 1), std::string::npos);
  // The second reservation is exactly two characters larger than needed.
  std::string cms = signtest::LastCMS(out.str());
  // The retried reservation equals the final CMS in hex plus two characters.
  EXPECT_EQ(ctx.SignatureMaxLength, cms.size() * 2 + 2);
  EXPECT_GT(ctx.SignatureMaxLengthBase, kOneShotSignatureMaxLengthBase);
  // The stream receives the input followed by the update, nothing more.
  EXPECT_EQ(out.str().size(), ctx.InputFile.size() + ctx.OutputBuffer.size());
}

// Revocation data is fetched once, before the first build: a retry with a
// larger reservation reuses it instead of asking every responder again.
TEST(Signature, RetryReusesTheRevocationDataOfTheFirstBuild) {
  std::string input = testpdfs::Make();
  auto r = PdfReader::Open(input);
  ASSERT_TRUE(r);
  auto d = signtest::ApprovalData();
  d.Signer.Key = std::make_shared<LongSigner>(signtest::PKI().leaf.cert.publicKey());
  int calls = 0;
  d.Embed.RevocationFunction = [&calls](const common::Certificate&, const common::Certificate*,
                                  revocation::InfoArchival&) {
    ++calls;
    return common::Ok();
  };
  std::ostringstream out;
  SignContext ctx = OneShot(**r, d, out);
  common::log::Capture logs;
  ASSERT_TRUE(ctx.SignPDF());
  ASSERT_TRUE(logs.Contains("Signature too long, retrying with increased buffer size.")) << "no retry happened";
  // Two builds ran, yet the count is one call per chain certificate.
  EXPECT_EQ(calls, static_cast<int>(d.Embed.CertificateChains.front().size())) << "one call per certificate, not per build";
}

// A prepared but unsigned document has a /Contents of many thousand "0"; a
// signature over it must use its own placeholder, not the old one.
TEST(Signature, ZeroFilledEarlierSignatureIsNotMistakenForThePlaceholder) {
  std::string input = testpdfs::Make();
  auto r = PdfReader::Open(input);
  ASSERT_TRUE(r);
  auto d = signtest::ApprovalData();
  d.Signer.Key = nullptr;
  // Prepares a document and leaves it unsigned, so its zero-filled /Contents becomes part of the
  // input for a one-shot signing.
  auto prepared = PrepareSign((*r)->Data(), **r, static_cast<int64_t>(input.size()), d);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto signedPdf = signtest::SignBytes(prepared->PDF, signtest::ApprovalData());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  auto br = signtest::LastByteRange(*signedPdf);
  // The new range starts past the end of the old document, so its placeholder lies in the appended
  // update and not in the earlier zero-filled string.
  EXPECT_GT(br[1], static_cast<int64_t>(prepared->PDF.size()));
  EXPECT_EQ(signtest::Check().OpenSSL(*signedPdf), "");
  EXPECT_EQ(signtest::Check().Qpdf(*signedPdf), "");
}

}  // namespace
}  // namespace pdfsign::sign

namespace pdfsign::sign {
namespace {

// A trailer that spells the root reference with other spacing must still
// point at the new catalog, or the signature field would be unreachable.
TEST(Writer, TrailerWithOddSpacingStillGetsTheNewRoot) {
  std::string input = testpdfs::Make();
  size_t at = input.rfind("/Root 1 0 R");
  ASSERT_NE(at, std::string::npos);
  // The edit lies after the xref table, so the table's offsets stay valid.
  input.replace(at, 11, "/Root 1  0 R");  // after the table: no offset moves
  auto signedPdf = signtest::SignBytes(input, signtest::ApprovalData());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");
  std::string trailer = signedPdf->substr(signedPdf->rfind("trailer"));
  // The odd spelling is gone from the new trailer because /Root now names the new catalog, and
  // /Prev is still written.
  EXPECT_EQ(trailer.find("/Root 1  0 R"), std::string::npos) << trailer;
  EXPECT_NE(trailer.find("    /Prev "), std::string::npos) << trailer;
}

}  // namespace
}  // namespace pdfsign::sign
