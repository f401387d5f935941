// The token client against a real PKCS#11 module: SoftHSM2 with a key and
// certificate hierarchy made by the test.
#include <gtest/gtest.h>

#include "common/log.h"
#include "pkcs11/chain.h"
#include "pkcs11/client.h"
#include "test_util.h"
#include "testpki/testpki.h"

namespace pkcs11 {
namespace {

using testsupport::HttpServer;
using testsupport::SoftHsmToken;
using testsupport::TestPKI;

constexpr char kPIN[] = "246810";

// Each test gets its own HTTP server, PKI and SoftHSM token, so imports and download counts never
// carry over between tests.
class SoftHsm : public ::testing::Test {
 protected:
  // Root only reachable by download; the intermediate is on the token.
  void SetUp() override {
    // The root URL has to exist before the PKI is made, because the intermediate's CA Issuers
    // entry points to it; the body is empty until the root certificate exists.
    server_.Set("/root.cer", 200, "application/pkix-cert", "");
    testsupport::PKIOptions o;
    o.intermediateCAIssuers = {server_.URL("/root.cer")};
    o.leafCAIssuers = {server_.URL("/intermediate.cer")};
    o.caBits = 1024;  // key generation is the slow part; the size does not matter here
    pki_ = TestPKI::Create(o);
    // Now that the root exists, its DER replaces the empty body so the AIA download returns a real
    // certificate.
    server_.Set("/root.cer", 200, "application/pkix-cert", pki_.root.cert.der());
    token_ = std::make_unique<SoftHsmToken>("Semnatura Test", kPIN, "87654321");
  }

  // Loads only the SoftHSM module; a load failure is recorded with its error text and nullptr is
  // returned.
  std::unique_ptr<ChipkeyClient> Client() {
    auto c = NewChipkeyClient({SoftHsmToken::ModulePath()});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }

  // Logs in on the slot of our token.
  std::unique_ptr<ChipkeyClient> LoggedIn() {
    auto c = Client();
    // Slots are matched by token label; if several carry it, the last one set wins.
    auto slots = c->ListChipkeys();
    EXPECT_TRUE(slots.has_value());
    for (const auto& s : *slots) {
      if (s.TokenLabel == token_->label()) c->SetSlot(s.SlotID);
    }
    // A failed login is recorded, but the client is still returned.
    auto st = c->Authenticate(kPIN);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    return c;
  }

  HttpServer server_;
  TestPKI pki_;
  std::unique_ptr<SoftHsmToken> token_;
};

// The listing must hand back label, model and manufacturer without padding, and ModuleIndex 0
// since only one module was loaded.
TEST_F(SoftHsm, ListsTheTokenSlotWithCleanedTexts) {
  auto c = Client();
  auto slots = c->ListChipkeys();
  ASSERT_TRUE(slots.has_value()) << slots.error().text();
  const SlotInfo* ours = nullptr;
  for (const auto& s : *slots) {
    if (s.TokenLabel == "Semnatura Test") ours = &s;
  }
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(ours->HasToken);
  EXPECT_EQ(ours->ModuleIndex, 0);
  EXPECT_EQ(ours->TokenModel, "SoftHSM v2");
  EXPECT_EQ(ours->TokenManufacturer, "SoftHSM project");
  EXPECT_FALSE(ours->TokenSerialNumber.empty());
  EXPECT_FALSE(ours->PINLocked);
  auto j = ToJSON(*ours);
  EXPECT_EQ(j["token_label"], "Semnatura Test");
  // A pin_locked flag that is false is expected to be left out of the JSON.
  EXPECT_FALSE(j.contains("pin_locked"));
}

TEST_F(SoftHsm, WrongPINIsRejectedAndRightPINLogsIn) {
  token_->Import(pki_.leaf, "Semnatura", "\x01");
  auto c = Client();
  auto slots = c->ListChipkeys();
  ASSERT_TRUE(slots.has_value());
  for (const auto& s : *slots) {
    if (s.TokenLabel == token_->label()) c->SetSlot(s.SlotID);
  }
  // A wrong PIN must map to ErrPINIncorrect, carry the token's CKR code in the text and leave no
  // open session.
  auto bad = c->Authenticate("000000");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(common::Is(bad.error(), ErrPINIncorrect));
  EXPECT_EQ(bad.error().text(), "PIN greșit: pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_FALSE(c->HasSession());

  ASSERT_TRUE(c->Authenticate(kPIN).has_value());
  EXPECT_TRUE(c->HasSession());
  EXPECT_EQ(c->TokenLabel(), "Semnatura Test");
}

TEST_F(SoftHsm, CertificateChainCompletesWithOneCachedDownload) {
  // Both leaf and intermediate are placed on the token; the intermediate gets no private key, yet
  // both show up as certificates.
  token_->Import(pki_.leaf, "Semnatura", "\x01\x02");
  token_->Import(pki_.intermediate, "CA", "\x09", {.privateKey = false});
  auto c = LoggedIn();

  auto certs = c->ListCertificates();
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  ASSERT_EQ(certs->size(), 2u);
  const CertificateInfo* leaf = nullptr;
  for (const auto& ci : *certs) {
    if (ci.Cert == pki_.leaf.cert) leaf = &ci;
  }
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->Label, "Semnatura");
  EXPECT_EQ(leaf->ID, std::string("\x01\x02"));
  // The listing reports zero as the leaf's private-key handle.
  EXPECT_EQ(leaf->PrivateKeyHandle, 0u);

  ASSERT_TRUE(c->SelectCertificate(*leaf).has_value());
  EXPECT_EQ(c->GetCertificate(), pki_.leaf.cert);
  ASSERT_NE(c->GetSigner(), nullptr);

  common::log::Capture logs;
  // Leaf and intermediate come from the token; only the root has to be fetched through the
  // intermediate's AIA URL, once, and the fetch is logged with its URL and subject.
  auto chain = c->GetCertificateChain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], pki_.leaf.cert);
  EXPECT_EQ(chain[1], pki_.intermediate.cert);
  EXPECT_EQ(chain[2], pki_.root.cert);
  EXPECT_EQ(server_.Hits("/root.cer"), 1);
  EXPECT_TRUE(logs.Contains("[pkcs11] AIA fetched \"" + server_.URL("/root.cer") +
                            "\" (subject=\"Chipkey Test Root CA\")"))
      << logs.Text();

  // A second chain request must reuse the cached root instead of downloading it again.
  EXPECT_EQ(c->GetCertificateChain().size(), 3u);
  EXPECT_EQ(server_.Hits("/root.cer"), 1) << "the second chain must come from the cache";
  EXPECT_EQ(server_.Hits("/intermediate.cer"), 0) << "the token's own intermediate needs no download";
}

TEST_F(SoftHsm, SignaturesVerifyAgainstTheCertificateKey) {
  token_->Import(pki_.leaf, "Semnatura", "\x01");
  auto c = LoggedIn();
  auto certs = c->ListCertificates();
  ASSERT_TRUE(certs.has_value());
  ASSERT_TRUE(c->SelectCertificate(certs->front()).has_value());
  auto signer = c->Signer();
  common::PublicKey pub = pki_.leaf.cert.publicKey();

  // Sign takes a digest the test has already computed, while SignRawAttributes is given the data
  // itself, so the two are checked with VerifyDigest and VerifyData in turn.
  for (auto h : {common::Hash::SHA1, common::Hash::SHA256, common::Hash::SHA384, common::Hash::SHA512}) {
    std::string digest = common::Digest(h, "document bytes");
    auto sig = signer->Sign(digest, h);
    ASSERT_TRUE(sig.has_value()) << common::HashName(h) << ": " << sig.error().text();
    EXPECT_TRUE(pkcs11_test::VerifyDigest(pub, h, digest, *sig)) << common::HashName(h);
    // After a successful signature the signer's preferred raw mechanism is expected to be plain
    // CKM_RSA_X_509.
    EXPECT_EQ(signer->preferredRawMech(), static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X_509));

    auto raw = signer->SignRawAttributes("signed attributes", h);
    ASSERT_TRUE(raw.has_value()) << common::HashName(h) << ": " << raw.error().text();
    EXPECT_TRUE(pkcs11_test::VerifyData(pub, h, "signed attributes", *raw)) << common::HashName(h);
  }

  // SignData is verified as a SHA-256 signature over the data.
  auto data = c->SignData("raw data from the portal");
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(pkcs11_test::VerifyData(pub, common::Hash::SHA256, "raw data from the portal", *data));
}

TEST_F(SoftHsm, KeyWithoutCertificateIsPairedWithAnExternalCertificate) {
  // Only the key is imported, so listing finds no certificate and an outside certificate must be
  // paired with it.
  token_->Import(pki_.leaf, "Cheie", "\x07", {.certificate = false});
  auto c = LoggedIn();
  auto listed = c->ListCertificates();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "no certificates found on smart card");

  // Of the two offered certificates only the leaf fits the token's key; the result takes the key's
  // label and ID, keeps certificate handle 0 since no certificate object exists, and holds a real
  // private-key handle.
  auto matched = c->MatchExternalCertificates({pki_.intermediate.cert, pki_.leaf.cert});
  ASSERT_TRUE(matched.has_value()) << matched.error().text();
  ASSERT_EQ(matched->size(), 1u);
  EXPECT_EQ((*matched)[0].Cert, pki_.leaf.cert);
  EXPECT_EQ((*matched)[0].Label, "Cheie");
  EXPECT_EQ((*matched)[0].ID, "\x07");
  EXPECT_EQ((*matched)[0].Handle, 0u);
  EXPECT_NE((*matched)[0].PrivateKeyHandle, 0u);

  ASSERT_TRUE(c->SelectCertificate((*matched)[0]).has_value());
  auto sig = c->SignData("x");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(pkcs11_test::VerifyData(pki_.leaf.cert.publicKey(), common::Hash::SHA256, "x", *sig));

  // With no match, the error counts the offered certificates and the private keys found on the
  // token.
  auto none = c->MatchExternalCertificates({pki_.root.cert});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "niciunul dintre cele 1 certificate Windows nu corespunde celor 1 chei private de pe token");
}

TEST_F(SoftHsm, LogoutForgetsTheSelectionAndCloseReleasesModules) {
  token_->Import(pki_.leaf, "Semnatura", "\x01");
  auto c = LoggedIn();
  ASSERT_TRUE(c->SelectCertificate(c->ListCertificates()->front()).has_value());
  // Logout must drop the selected certificate, signer and chain, and after it every call that
  // needs a login fails.
  ASSERT_TRUE(c->Logout().has_value());
  EXPECT_TRUE(c->GetCertificate().empty());
  EXPECT_EQ(c->GetSigner(), nullptr);
  EXPECT_TRUE(c->GetCertificateChain().empty());
  // Both calls run while the initializer list is built, before the loop checks them.
  for (auto [name, result] : {std::pair{"ListCertificates", c->ListCertificates().has_value()},
                              {"SignData", c->SignData("x").has_value()}}) {
    EXPECT_FALSE(result) << name;
  }
  EXPECT_EQ(c->SignData("x").error().text(), "not authenticated - call Authenticate first");

  // After Close no module stays loaded, so listing slots fails and reports zero libraries.
  ASSERT_TRUE(c->Close().has_value());
  auto slots = c->ListChipkeys();
  ASSERT_FALSE(slots.has_value());
  EXPECT_EQ(slots.error().text(), "no smart card slots found across 0 loaded librar(ies)");
}

}  // namespace
}  // namespace pkcs11
