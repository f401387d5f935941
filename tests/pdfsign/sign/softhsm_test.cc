// One-shot and two-phase signing with the key on a real PKCS#11 token
// (SoftHSM2), through the token client's signer.
#include <gtest/gtest.h>

#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pkcs11/client.h"

namespace pdfsign::sign {
namespace {

// PIN used both to create the token and to log the client in below.
constexpr char kPIN[] = "135790";

class Token : public ::testing::Test {
 protected:
  // Each test gets a fresh token holding the test leaf certificate and key. A client is then
  // opened on the module, the slot with this token's label is selected, the client logs in and the
  // first listed certificate is picked. An ASSERT that fails here stops SetUp, so the test body
  // never runs on a half-opened client.
  void SetUp() override {
    token_ = std::make_unique<testsupport::SoftHsmToken>("Semnatura PDF", kPIN, "97531864");
    token_->Import(signtest::PKI().leaf, "Semnatura", "\x01");
    auto c = pkcs11::NewChipkeyClient({testsupport::SoftHsmToken::ModulePath()});
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
    auto slots = client_->ListChipkeys();
    ASSERT_TRUE(slots) << slots.error().text();
    for (const auto& s : *slots) {
      // If no slot carries the label, no slot is set, and the failure shows up at Authenticate or
      // ListCertificates instead.
      if (s.TokenLabel == token_->label()) client_->SetSlot(s.SlotID);
    }
    ASSERT_TRUE(client_->Authenticate(kPIN));
    auto certs = client_->ListCertificates();
    ASSERT_TRUE(certs) << certs.error().text();
    ASSERT_TRUE(client_->SelectCertificate(certs->front()));
  }
  void TearDown() override {
    // Close runs only when a client was made, and its result is dropped because the outcome of the
    // test is already settled.
    if (client_) (void)client_->Close();
  }
  // Visible signature data whose key and certificate come from the token rather than from the
  // in-memory test PKI.
  SignData TokenData() {
    auto d = signtest::VisibleData("Ion Popescu");
    d.Signer.Key = client_->Signer();
    d.Signer.Certificate = client_->GetCertificate();
    return d;
  }

  std::unique_ptr<testsupport::SoftHsmToken> token_;
  std::unique_ptr<pkcs11::ChipkeyClient> client_;
};

TEST_F(Token, OneShotSigningOnTheToken) {
  for (bool xrefStream : {false, true}) {
    SCOPED_TRACE(xrefStream ? "cross-reference stream" : "classic table");
    std::string input = testpdfs::Make(testpdfs::Options{.form = true});
    if (xrefStream) input = testpdfs::WithObjectStreams(input);
    auto signedPdf = signtest::SignBytes(input, TokenData());
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");
  }
}

TEST_F(Token, TwoPhaseSigningFinishesOnTheToken) {
  std::string input = testpdfs::Make();
  auto r = PdfReader::Open(input);
  ASSERT_TRUE(r);
  auto d = TokenData();
  // Preparation runs without a key, and the key comes back only in FinalizeSign, so the token
  // signs only in the second phase.
  d.Signer.Key = nullptr;
  auto prepared = PrepareSign((*r)->Data(), **r, static_cast<int64_t>(input.size()), d);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The state is rebuilt from its JSON text, so finalisation works on a reconstructed state and
  // not on the object PrepareSign returned.
  auto state = Prepared::FromJSONText(prepared->ToJSON().dump());
  ASSERT_TRUE(state);
  auto signedPdf = FinalizeSign(&*state, TokenData());
  ASSERT_TRUE(signedPdf) << signedPdf.error().text();
  EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");
}

}  // namespace
}  // namespace pdfsign::sign
