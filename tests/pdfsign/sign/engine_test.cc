// Whole documents through the engine, every output checked by independent
// validators.
#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"

namespace {

using signtest::Validate;

TEST(Engine, SignsInvisibleAndVisible) {
  std::string input = testpdfs::Make();
  auto invisible = signtest::SignBytes(input, signtest::ApprovalData());
  ASSERT_TRUE(invisible) << invisible.error().text();
  EXPECT_EQ(Validate(input, *invisible), "");
  auto visible = signtest::SignBytes(input, signtest::VisibleData("Ion Popescu"));
  ASSERT_TRUE(visible) << visible.error().text();
  EXPECT_EQ(Validate(input, *visible), "");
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
  EXPECT_NE(signtest::CheckPdfsig(tampered, 1), "");
  EXPECT_NE(signtest::CheckMutool(tampered, 1), "");
  EXPECT_NE(signtest::CheckOpenSSL(tampered), "");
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
    EXPECT_EQ(Validate(input, *out), "");
    EXPECT_NE(out->find(kind == 1 ? "    /SigFlags 3\n" : "    /SigFlags 1\n"), std::string::npos);
  }
}

}  // namespace
