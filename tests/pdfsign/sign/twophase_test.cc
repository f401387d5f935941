// Preparation and finalisation, with the state passed through its JSON form.
#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {
namespace {

// Runs the preparation phase with the key cleared and returns the reserved document and its
// digest. It throws on failure so tests can call it outside an ASSERT.
Prepared Prepare(const std::string& input, SignData d) {
  auto r = PdfReader::Open(input);
  if (!r) throw std::runtime_error(r.error().text());
  d.Signer.Key = nullptr;
  auto p = PrepareSign((*r)->Data(), **r, static_cast<int64_t>(input.size()), std::move(d));
  if (!p) throw std::runtime_error(p.error().text());
  return *p;
}

// Returns the messageDigest signed attribute of the first signer, or an empty string if the CMS
// does not parse, has no signer or lacks the attribute.
std::string MessageDigestOf(const std::string& cms) {
  auto parsed = pkcs7::Parse(cms);
  if (!parsed || parsed->Signers.empty()) return "";
  bool found = false;
  std::string_view v = parsed->Signers[0].FindSignedAttribute(pkcs7::OIDAttributeMessageDigest, &found);
  if (!found || v.size() < 2) return "";
  // The attribute value still carries its DER header. Dropping two bytes assumes a short-form
  // length, which holds for digests under 128 bytes.
  return std::string(v.substr(2));  // OCTET STRING header
}

TEST(TwoPhase, JSONRoundTripFinalisesToTheSameDocument) {
  std::string input = testpdfs::Make(testpdfs::Options{.form = true});
  auto d = signtest::VisibleData("Ion Popescu");
  d.Signature.Info.Date = {};
  Prepared p = Prepare(input, d);
  // The reservation holds hex digits, two per signature byte, so its length is even.
  EXPECT_EQ(p.SignatureMaxLength % 2, 0u);
  // The gap between the two ranges is the hex digits plus the two angle brackets of the /Contents
  // string.
  EXPECT_EQ(p.ByteRange[2] - p.ByteRange[1], static_cast<int64_t>(p.SignatureMaxLength) + 2);

  // Through a file, as the relay keeps it, into a fresh state.
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "state.json", p.ToJSON().dump());
  auto back = Prepared::FromJSONText(testsupport::ReadFile(dir.path() / "state.json"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->PDF, p.PDF);
  EXPECT_EQ(back->Digest, p.Digest);

  // Finalisation takes its signer from this data, not from the data used at preparation.
  auto signedPdf = FinalizeSign(&*back, signtest::ApprovalData());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  // Same size, and identical bytes on both sides of the gap: finalisation only fills the reserved
  // hole.
  ASSERT_EQ(signedPdf->size(), p.PDF.size());
  EXPECT_EQ(signedPdf->substr(0, static_cast<size_t>(p.ByteRange[1])), p.PDF.substr(0, static_cast<size_t>(p.ByteRange[1])));
  EXPECT_EQ(signedPdf->substr(static_cast<size_t>(p.ByteRange[2])), p.PDF.substr(static_cast<size_t>(p.ByteRange[2])));
  EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");
  // The CMS signs exactly the digest computed at preparation.
  EXPECT_EQ(MessageDigestOf(signtest::LastCMS(*signedPdf)), p.Digest);
}

TEST(TwoPhase, JSONFormOfTheState) {
  Prepared p;
  p.PDF = "%PDF";
  p.ByteRange = {0, 1, 3, 1};
  p.SignatureMaxLength = 2;
  p.Digest = std::string("\x01\x02", 2);
  // Binary fields are base64 strings, and empty revocation lists serialise as null.
  EXPECT_EQ(p.ToJSON().dump(),
            R"({"pdf":"JVBERg==","byte_range":[0,1,3,1],"signature_max_length":2,"digest":"AQI=",)"
            R"("revocation_data":{"CRL":null,"OCSP":null,"Other":{"Type":null,"Value":null}}})");
  // A minimal two-byte DER element, which is stored with its full bytes.
  ASSERT_TRUE(p.RevocationData.AddOCSP(std::string("\x30\x00", 2)));
  EXPECT_EQ(p.ToJSON()["revocation_data"]["OCSP"].dump(),
            R"([{"Class":0,"Tag":0,"IsCompound":false,"Bytes":null,"FullBytes":"MAA="}])");
  auto back = Prepared::FromJSONText(p.ToJSON().dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RevocationData.OCSP, p.RevocationData.OCSP);
  EXPECT_EQ(back->ByteRange, p.ByteRange);

  // Rejected in turn: a wrong top-level type, a wrong field type, invalid base64, a non-integer
  // range item, and text that is not JSON.
  for (const char* bad : {"[]", "{\"pdf\": 5}", "{\"pdf\": \"%%%\"}", "{\"byte_range\": [1, \"x\"]}", "not json"}) {
    EXPECT_FALSE(Prepared::FromJSONText(bad)) << bad;
  }
}

TEST(TwoPhase, BrokenStatesAreRefused) {
  Prepared good = Prepare(testpdfs::Make(), signtest::ApprovalData());
  // A range with other than four values gives the same message as a null state, while each
  // inconsistent range gives the corrupt-range message.
  struct Case {
    const char* name;
    std::function<void(Prepared&)> edit;
    const char* want;
  } cases[] = {
      {"three values", [](Prepared& p) { p.ByteRange.pop_back(); }, "stare pregătită invalidă"},
      {"ranges do not reach the end", [](Prepared& p) { p.ByteRange[3] -= 1; }, "stare pregătită coruptă (byte range)"},
      {"first range not at 0", [](Prepared& p) { p.ByteRange[0] = 1; }, "stare pregătită coruptă (byte range)"},
      {"second before first", [](Prepared& p) { p.ByteRange[1] = p.ByteRange[2] + 1; }, "stare pregătită coruptă (byte range)"},
      // A gap that is not the reservation would give a document of another
      // length with a broken signature.
      {"gap of another size", [](Prepared& p) { p.SignatureMaxLength -= 2; }, "stare pregătită coruptă (byte range)"},
  };
  // Each case edits a copy of the good state, so the edits never add up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = good;
    c.edit(p);
    auto out = FinalizeSign(&p, signtest::ApprovalData());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.want);
  }
  auto none = FinalizeSign(nullptr, signtest::ApprovalData());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "stare pregătită invalidă");
}

TEST(TwoPhase, DigestDependsOnTheDateAndSignatureTooBigIsReported) {
  std::string input = testpdfs::Make();
  auto a = signtest::ApprovalData();
  auto b = signtest::ApprovalData();
  a.Signature.Info.Date = SignTime::At(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}, std::chrono::minutes(120));
  b.Signature.Info.Date = SignTime::At(std::chrono::sys_days{std::chrono::year{2025} / 3 / 2}, std::chrono::minutes(120));
  Prepared pa = Prepare(input, a);
  Prepared pb = Prepare(input, b);
  // The date is inside the signed content, so the digest changes while the reserved document keeps
  // its size.
  EXPECT_NE(pa.Digest, pb.Digest);
  EXPECT_EQ(pa.PDF.size(), pb.PDF.size());

  Prepared small = pa;
  auto ok = FinalizeSign(&small, signtest::ApprovalData());
  ASSERT_TRUE(ok);
  // The reservation must hold two hex digits per CMS byte.
  size_t needed = signtest::LastCMS(*ok).size() * 2;
  // Cut the reservation below what the signature needs (keeping the state
  // consistent) and finalisation must refuse rather than overflow.
  size_t cut = small.SignatureMaxLength - needed + 10;
  // With cut = max - needed + 10, the new reservation is needed - 10, ten digits short. The bytes
  // are removed just after the opening bracket, and the second range start and the maximum shrink
  // by the same amount, so the state checks still pass.
  small.PDF.erase(static_cast<size_t>(small.ByteRange[1]) + 1, cut);
  small.SignatureMaxLength -= static_cast<uint32_t>(cut);
  small.ByteRange[2] -= static_cast<int64_t>(cut);
  auto out = FinalizeSign(&small, signtest::ApprovalData());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), fmt::format("semnătura ({}) depășește spațiul rezervat la pregătire ({})", needed,
                                            small.SignatureMaxLength));
}

TEST(TwoPhase, FinalisationWithoutSignerFails) {
  Prepared p = Prepare(testpdfs::Make(), signtest::ApprovalData());
  auto d = signtest::ApprovalData();
  // Without a key, CMS creation fails while adding the signer chain.
  d.Signer.Key = nullptr;
  auto out = FinalizeSign(&p, d);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text().rfind("crearea semnăturii a eșuat: add signer chain: ", 0), 0u) << out.error().text();
}

}  // namespace
}  // namespace pdfsign::sign
