// Whole documents through the engine, every output checked by independent
// validators.
#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/pdf_reader.h"

namespace {


TEST(Engine, SignsInvisibleAndVisible) {
  std::string input = testpdfs::Make();
  auto invisible = signtest::SignBytes(input, signtest::ApprovalData());
  ASSERT_TRUE(invisible) << invisible.error().text();
  EXPECT_EQ(signtest::Check().All(input, *invisible), "");
  auto visible = signtest::SignBytes(input, signtest::VisibleData("Ion Popescu"));
  ASSERT_TRUE(visible) << visible.error().text();
  EXPECT_EQ(signtest::Check().All(input, *visible), "");
}

}  // namespace

namespace {

// The validators themselves must reject a document whose signed bytes were
// changed, or every other test here would prove nothing.
TEST(Engine, ValidatorsRejectTamperedDocument) {
  std::string input = testpdfs::Make();
  auto signedPdf = signtest::SignBytes(input, signtest::ApprovalData());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  std::string tampered = *signedPdf;
  size_t at = tampered.find("Page 1 of");
  ASSERT_NE(at, std::string::npos);
  tampered[at] = 'X';
  EXPECT_NE(signtest::Check().Pdfsig(tampered, 1), "");
  EXPECT_NE(signtest::Check().Mutool(tampered, 1), "");
  EXPECT_NE(signtest::Check().OpenSSL(tampered), "");
}

}  // namespace

namespace {

// The other signature kinds the engine offers (invisible, as only approval
// signatures may be visible).
TEST(Engine, CertificationAndUsageRightsSignaturesValidate) {
  std::string input = testpdfs::Make();
  for (uint32_t kind : {pdfsign::sign::CertificationSignature, pdfsign::sign::UsageRightsSignature}) {
    SCOPED_TRACE(kind);
    auto d = signtest::ApprovalData();
    d.Signature.CertType = kind;
    auto out = signtest::SignBytes(input, d);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(signtest::Check().All(input, *out), "");
    EXPECT_NE(out->find(kind == 1 ? "    /SigFlags 3\n" : "    /SigFlags 1\n"), std::string::npos);
  }
}

}  // namespace

namespace {

using pdfsign::sign::AllowFillingExistingFormFieldsAndSignaturesAndCRUDAnnotationsPerms;
using pdfsign::sign::AllowFillingExistingFormFieldsAndSignaturesPerms;
using pdfsign::sign::CertificationSignature;
using pdfsign::sign::DoNotAllowAnyChangesPerms;

common::Result<std::string> Certify(const std::string& input, uint32_t permission) {
  auto d = signtest::ApprovalData();
  d.Signature.CertType = CertificationSignature;
  d.Signature.DocMDPPerm = permission;
  return signtest::SignBytes(input, d);
}

// Readers find a certification through the catalog's /Perms /DocMDP; a
// document certified with no changes allowed takes no further signature,
// one that allows form filling takes approval signatures, and none takes a
// second certification.
TEST(Engine, CertifiedDocumentsKeepTheirCertification) {
  const std::string input = testpdfs::Make();
  struct Case {
    uint32_t permission;
    bool approvalAllowed;
  };
  const Case cases[] = {{DoNotAllowAnyChangesPerms, false},
                        {AllowFillingExistingFormFieldsAndSignaturesPerms, true},
                        {AllowFillingExistingFormFieldsAndSignaturesAndCRUDAnnotationsPerms, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.permission);
    auto certified = Certify(input, tc.permission);
    ASSERT_TRUE(certified) << certified.error().text();
    ASSERT_EQ(signtest::Check().All(input, *certified), "");
    auto reader = pdfsign::sign::PdfReader::Open(*certified);
    ASSERT_TRUE(reader) << reader.error().text();
    auto read = pdfsign::sign::CertificationPermission(**reader);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, tc.permission);
    // /DocMDP names the new signature dictionary, the one with the transform.
    QPDFObjectHandle sig = (*reader)->Trailer().getKey("/Root").getKey("/Perms").getKey("/DocMDP");
    ASSERT_TRUE(sig.isDictionary());
    EXPECT_EQ(sig.getKey("/Type").getName(), "/Sig");
    EXPECT_EQ(sig.getKey("/Reference").getArrayItem(0).getKey("/TransformMethod").getName(), "/DocMDP");

    auto approved = signtest::SignBytes(*certified, signtest::ApprovalData());
    if (tc.approvalAllowed) {
      ASSERT_TRUE(approved) << approved.error().text();
      EXPECT_EQ(signtest::Check().All(*certified, *approved, 2), "");
      auto again = pdfsign::sign::PdfReader::Open(*approved);
      ASSERT_TRUE(again);
      EXPECT_EQ(*pdfsign::sign::CertificationPermission(**again), tc.permission) << "the approval keeps /Perms";
    } else {
      ASSERT_FALSE(approved);
      EXPECT_EQ(approved.error().text(),
                "the document is certified with no changes allowed and cannot be signed again");
      EXPECT_TRUE(common::IsKind(approved.error(), common::ErrorKind::InvalidArgument));
    }
    auto twice = Certify(*certified, AllowFillingExistingFormFieldsAndSignaturesPerms);
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().text().find("certified"), std::string::npos) << twice.error().text();
  }
}

// Other permissions the catalog held (usage rights) survive a certification.
TEST(Engine, CertificationKeepsOtherPermissions) {
  testpdfs::Options o;
  o.catalogExtra = "/Perms << /UR3 << /Type /Sig >> >>";
  const std::string input = testpdfs::Make(o);
  auto certified = Certify(input, AllowFillingExistingFormFieldsAndSignaturesPerms);
  ASSERT_TRUE(certified) << certified.error().text();
  auto reader = pdfsign::sign::PdfReader::Open(*certified);
  ASSERT_TRUE(reader);
  QPDFObjectHandle perms = (*reader)->Trailer().getKey("/Root").getKey("/Perms");
  EXPECT_TRUE(perms.getKey("/UR3").isDictionary());
  EXPECT_TRUE(perms.getKey("/DocMDP").isDictionary());
}

}  // namespace
