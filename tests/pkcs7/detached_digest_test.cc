// A detached signature built from a digest the caller computed must be the
// very bytes the content-carrying builder produces once detached: PDF
// validators only ever see the result, and the engine switched from one to
// the other to avoid copying large documents.
#include <gtest/gtest.h>

#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"
#include "testpki/testpki.h"

namespace pkcs7 {
namespace {

using testsupport::TestPKI;

// Built once and shared by all cases, so both build paths sign with the same leaf key and
// certificate.
const TestPKI& PKI() {
  static const TestPKI pki = TestPKI::Create();
  return pki;
}

// Everything both build paths take, so each case feeds identical inputs to both.
struct BuildInput {
  ObjectIdentifier digestOid;
  std::vector<common::Certificate> parents;
  SignerInfoConfig config;
};

// The reference path: content is embedded, signed, then detached. Errors are returned rather than
// asserted, so the test prints them.
common::Result<std::string> ViaContent(const BuildInput& in, std::string_view content) {
  auto sd = SignedData::NewSignedData(content);
  if (!sd) return common::Fail(sd.error());
  sd->SetDigestAlgorithm(in.digestOid);
  if (auto st = sd->AddSignerChain(PKI().leaf.cert, PKI().leaf.Signer(), in.parents, in.config); !st) {
    return common::Fail(st.error());
  }
  sd->Detach();
  return sd->Finish();
}

// Hashes the content with the Hash that HashForOID maps from the digest OID, then builds from that
// digest alone. No Detach call is needed because the structure never held the content.
common::Result<std::string> ViaDigest(const BuildInput& in, std::string_view content) {
  auto hash = HashForOID(in.digestOid);
  if (!hash) return common::Fail(hash.error());
  auto sd = SignedData::NewDetachedFromDigest(common::Digest(*hash, content));
  if (!sd) return common::Fail(sd.error());
  sd->SetDigestAlgorithm(in.digestOid);
  if (auto st = sd->AddSignerChain(PKI().leaf.cert, PKI().leaf.Signer(), in.parents, in.config); !st) {
    return common::Fail(st.error());
  }
  return sd->Finish();
}

// Returns the first signer's encoded signingTime value. An unparsable input or a missing signer
// gives an empty string.
std::string SigningTime(const std::string& der) {
  auto p = Parse(der);
  if (!p || p->Signers.empty()) return "";
  bool found = false;
  return std::string(p->Signers[0].FindSignedAttribute(OIDAttributeSigningTime, &found));
}

TEST(DetachedFromDigest, IsByteIdenticalToDetachingTheContentBuilder) {
  const TestPKI& pki = PKI();
  SignerInfoConfig extras;
  extras.ExtraSignedAttributes.push_back({ObjectIdentifier{1, 2, 3, 4}, der::OctetString("signed extra")});
  extras.ExtraUnsignedAttributes.push_back({ObjectIdentifier{1, 2, 3, 5}, der::OctetString("unsigned extra")});
  SignerInfoConfig noCerts;
  noCerts.SkipCertificates = true;
  struct Case {
    const char* name;
    BuildInput in;
  };
  const std::vector<Case> cases = {
      {"sha1, no chain", {OIDDigestAlgorithmSHA1, {}, {}}},
      {"sha256, chain", {OIDDigestAlgorithmSHA256, {pki.intermediate.cert, pki.root.cert}, {}}},
      {"sha384, chain and extra attributes", {OIDDigestAlgorithmSHA384, {pki.intermediate.cert}, extras}},
      {"sha512, no certificates", {OIDDigestAlgorithmSHA512, {}, noCerts}},
      {"digest named by the RSA oid", {OIDEncryptionAlgorithmRSA, {}, {}}},
  };
  // Binary content with bytes a text path would mangle.
  std::string content = "%PDF-1.7\n";
  // i*7+3 is truncated to char, wrapping modulo 256. Because 7 shares no factor with 256, every
  // byte value appears, including 0x00, CR and LF.
  for (int i = 0; i < 4096; ++i) content.push_back(static_cast<char>(i * 7 + 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RSA PKCS#1 v1.5 is deterministic, so only the signing time (whole
    // seconds) can tell two builds apart: retry the rare pair that straddles
    // a second.
    std::string a, b;
    // If all three attempts straddle a second boundary, EXPECT_EQ below still fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto ra = ViaContent(c.in, content);
      auto rb = ViaDigest(c.in, content);
      ASSERT_TRUE(ra.has_value()) << ra.error().text();
      ASSERT_TRUE(rb.has_value()) << rb.error().text();
      a = *ra;
      b = *rb;
      if (SigningTime(a) == SigningTime(b)) break;
    }
    // Keeps two failed parses, which both give "", from comparing equal and passing unnoticed.
    ASSERT_FALSE(SigningTime(a).empty());
    EXPECT_EQ(a, b);
  }
}

// NewDetachedFromDigest accepts any non-empty digest. A size that does not match the chosen
// algorithm, for example 20 SHA-1 bytes against SHA-256's 32, is caught only at AddSignerChain,
// and no SignerInfo is left behind.
TEST(DetachedFromDigest, RefusesADigestOfTheWrongSize) {
  struct Case {
    const char* name;
    std::string digest;
    ObjectIdentifier digestOid;
  };
  const std::vector<Case> cases = {
      {"sha1 digest for sha256", common::Digest(common::Hash::SHA1, "x"), OIDDigestAlgorithmSHA256},
      {"sha512 digest for sha256", common::Digest(common::Hash::SHA512, "x"), OIDDigestAlgorithmSHA256},
      {"sha256 digest for sha1", common::Digest(common::Hash::SHA256, "x"), OIDDigestAlgorithmSHA1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = SignedData::NewDetachedFromDigest(c.digest);
    ASSERT_TRUE(sd.has_value());
    sd->SetDigestAlgorithm(c.digestOid);
    auto st = sd->AddSignerChain(PKI().leaf.cert, PKI().leaf.Signer(), {}, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("message digest has"), std::string::npos) << st.error().text();
    EXPECT_TRUE(sd->GetSignedData().SignerInfos.empty());
  }
  // An empty digest is refused at construction.
  EXPECT_FALSE(SignedData::NewDetachedFromDigest("").has_value());
}

}  // namespace
}  // namespace pkcs7
