// The SignedData builder, checked by OpenSSL's own CMS code (the command line
// verifier and its parser), so a structural slip cannot hide behind our own
// reader agreeing with our own writer.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include "ocsp_tsa/ocsp_tsa.h"
#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"
#include "testpki/testpki.h"

namespace pkcs7 {
namespace {

using testsupport::CertKey;
using testsupport::TempDir;
using testsupport::TestPKI;

// Builds the default test PKI once per process through a function-local static, so every RSA case
// shares the same root, intermediate and leaf and pays for key generation only once.
const TestPKI& RSAPKI() {
  static const TestPKI pki = TestPKI::Create();
  return pki;
}

// Same lazily built, shared PKI but with an EC leaf key; the immediately invoked lambda lets the
// options be set inside the static's initialiser.
const TestPKI& ECPKI() {
  static const TestPKI pki = [] {
    testsupport::PKIOptions o;
    o.leafKeyType = testsupport::KeyType::EC;
    return TestPKI::Create(o);
  }();
  return pki;
}

// Records what the builder hands to a token-style signer.
class RecordingSigner : public common::Signer, public common::RawAttributesSigner {
 public:
  // Both operations forward to the wrapped software signer, so the finished signature stays valid
  // while the test inspects what the builder passed in.
  explicit RecordingSigner(std::shared_ptr<common::SoftwareSigner> inner) : inner_(std::move(inner)) {}
  common::PublicKey Public() const override { return inner_->Public(); }
  // Counts plain digest requests; the structure test expects zero, which shows the builder took
  // the raw attributes path when the signer offered it.
  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override {
    ++plainCalls;
    return inner_->Sign(digest, h);
  }
  // Keeps a copy of the exact bytes and hash the builder asked to have signed, replacing any
  // earlier call, so the test can compare them with a re-encoding of the parsed attributes.
  common::Result<std::string> SignRawAttributes(std::string_view data, common::Hash h) override {
    rawData.assign(data);
    rawHash = h;
    return inner_->SignRawAttributes(data, h);
  }
  // Last data passed to SignRawAttributes; stays empty if that method is never called.
  std::string rawData;
  // Starts at SHA1, so a builder that never calls SignRawAttributes, or calls it with the wrong
  // hash, fails the SHA256 expectation.
  common::Hash rawHash = common::Hash::SHA1;
  int plainCalls = 0;

 private:
  std::shared_ptr<common::SoftwareSigner> inner_;
};

// A signer that only offers the plain digest operation.
class DigestOnlySigner : public common::Signer {
 public:
  // Implements only common::Signer and not RawAttributesSigner, so the builder has to hash the
  // signed attributes itself and call Sign with the digest.
  explicit DigestOnlySigner(std::shared_ptr<common::SoftwareSigner> inner) : inner_(std::move(inner)) {}
  common::PublicKey Public() const override { return inner_->Public(); }
  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override {
    return inner_->Sign(digest, h);
  }

 private:
  std::shared_ptr<common::SoftwareSigner> inner_;
};

// Runs `openssl cms -verify` on a detached signature; returns "" on success,
// else what openssl printed.
std::string OpenSSLVerifyDetached(const std::string& der, const std::string& content, const TestPKI& pki) {
  // All inputs openssl needs are written as files in a temporary directory, since the command line
  // tool reads paths rather than memory.
  TempDir dir;
  testsupport::WriteFile(dir.path() / "sig.der", der);
  testsupport::WriteFile(dir.path() / "content.bin", content);
  testsupport::WriteFile(dir.path() / "root.pem", pki.root.certPEM);
  std::string err;
  // -binary stops openssl from translating line endings in the content, so it digests the same
  // bytes the builder did. -purpose any lets the test leaf pass the chain check whatever its key
  // usage. The output goes to /dev/null because only the exit code matters.
  int rc = ocsp_tsa::RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                 (dir.path() / "sig.der").string(), "-content", (dir.path() / "content.bin").string(),
                                 "-CAfile", (dir.path() / "root.pem").string(), "-purpose", "any", "-out",
                                 "/dev/null"},
                                dir.path(), std::chrono::seconds(30), &err);
  // Success is the empty string, so callers can EXPECT_EQ against "" and get openssl's output
  // printed when it fails.
  return rc == 0 ? "" : "openssl cms -verify failed: " + err;
}

// Embeds the content, signs it with the leaf and adds the intermediate and root after it, then
// detaches before Finish. Failures are reported through EXPECT and yield an empty string, so the
// calling test continues and fails on later checks instead of crashing.
std::string Detached(const TestPKI& pki, std::shared_ptr<common::Signer> signer, const ObjectIdentifier& digest,
                     const std::string& content, SignerInfoConfig config = {}) {
  auto sd = SignedData::NewSignedData(content);
  EXPECT_TRUE(sd.has_value());
  sd->SetDigestAlgorithm(digest);
  auto st = sd->AddSignerChain(pki.leaf.cert, std::move(signer), {pki.intermediate.cert, pki.root.cert}, config);
  // The ternary avoids calling error() on a successful result when the message is built.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  sd->Detach();
  auto der = sd->Finish();
  EXPECT_TRUE(der.has_value());
  return der.value_or("");
}

// One table row: whether to use the EC PKI, the digest OID set on the builder, and the signature
// algorithm OID the builder is expected to write into the SignerInfo.
struct AlgorithmCase {
  const char* name;
  bool ec;
  ObjectIdentifier digest;
  ObjectIdentifier expectedSignatureOID;
};

TEST(SignedDataBuilder, DetachedSignatureVerifiesWithOpenSSLForEachKeyAndHash) {
  // For RSA the expected signature OID pairs RSA with the chosen hash; for EC it is the
  // ECDSA-with-hash OID. The rsa-digest-is-rsa-oid row passes the bare RSA OID as the digest and
  // expects it echoed as both digest and signature algorithm.
  const std::vector<AlgorithmCase> cases = {
      {"rsa-sha1", false, OIDDigestAlgorithmSHA1, OIDEncryptionAlgorithmRSASHA1},
      {"rsa-sha256", false, OIDDigestAlgorithmSHA256, OIDEncryptionAlgorithmRSASHA256},
      {"rsa-sha384", false, OIDDigestAlgorithmSHA384, OIDEncryptionAlgorithmRSASHA384},
      {"rsa-sha512", false, OIDDigestAlgorithmSHA512, OIDEncryptionAlgorithmRSASHA512},
      {"rsa-digest-is-rsa-oid", false, OIDEncryptionAlgorithmRSA, OIDEncryptionAlgorithmRSA},
      {"ec-sha256", true, OIDDigestAlgorithmSHA256, OIDDigestAlgorithmECDSASHA256},
      {"ec-sha384", true, OIDDigestAlgorithmSHA384, OIDDigestAlgorithmECDSASHA384},
      {"ec-sha512", true, OIDDigestAlgorithmSHA512, OIDDigestAlgorithmECDSASHA512},
  };
  const std::string content = "%PDF-1.7 byte ranges of a document\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestPKI& pki = c.ec ? ECPKI() : RSAPKI();
    const std::string der = Detached(pki, pki.leaf.Signer(), c.digest, content);
    // The project's own parser checks which OIDs were written, while openssl checks the signature
    // independently below.
    auto parsed = Parse(der);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    ASSERT_EQ(parsed->Signers.size(), 1u);
    EXPECT_EQ(parsed->Signers[0].DigestEncryptionAlgorithm, c.expectedSignatureOID);
    EXPECT_EQ(parsed->Signers[0].DigestAlgorithm, c.digest);
    if (c.digest != OIDEncryptionAlgorithmRSA) {  // OpenSSL does not take this OID as a digest
      EXPECT_EQ(OpenSSLVerifyDetached(der, content, pki), "");
    }
  }
}

TEST(SignedDataBuilder, StructureMatchesWhatPDFValidatorsExpect) {
  const TestPKI& pki = RSAPKI();
  const std::string content = "signed bytes";
  // Wraps the leaf's signer so the test can see which signing path the builder chose.
  auto rec = std::make_shared<RecordingSigner>(pki.leaf.Signer());
  const std::string der = Detached(pki, rec, OIDDigestAlgorithmSHA256, content);

  // d2i advances the pointer it is given, hence a separate variable instead of passing der.data()
  // directly.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cms, nullptr);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms)), NID_pkcs7_signed);
  EXPECT_EQ(CMS_is_detached(cms), 1) << "signature must be detached";
  // CMS_get1_certs returns a new stack holding certificate references that the caller frees, hence
  // sk_X509_pop_free. The SignerInfo stack from CMS_get0_SignerInfos is borrowed and goes away
  // with cms.
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  // Certificates must keep the order given to AddSignerChain: leaf, then intermediate, then root.
  ASSERT_EQ(sk_X509_num(certs), 3);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 0), pki.leaf.cert.x509()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 1), pki.intermediate.cert.x509()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 2), pki.root.cert.x509()), 0);
  sk_X509_pop_free(certs, X509_free);
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
  ASSERT_EQ(sk_CMS_SignerInfo_num(sis), 1);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, 0);
  EXPECT_EQ(CMS_signed_get_attr_count(si), 3);  // content type, message digest, signing time
  // OpenSSL's attribute count gives -1 for an absent attribute set, so this asserts the unsigned
  // attributes are omitted entirely rather than present and empty.
  EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
  // CMS_SignerInfo_cert_cmp returns 0 when the SignerInfo's signer identifier matches the leaf
  // certificate.
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, pki.leaf.cert.x509()), 0);
  CMS_ContentInfo_free(cms);

  // The token signer got the exact SET OF a verifier hashes, and no plain
  // digest request.
  auto parsed = Parse(der);
  ASSERT_TRUE(parsed.has_value());
  std::string attrs;
  // Rebuilds each attribute as SEQUENCE { type, SET { value } }; wrapping the concatenation in one
  // SET gives the byte string whose hash the signature covers.
  for (const auto& a : parsed->Signers[0].AuthenticatedAttributes) {
    attrs += der::Sequence({der::OID(a.Type), der::TLV(der::kSet, a.Value)});
  }
  EXPECT_EQ(rec->rawData, der::TLV(der::kSet, attrs));
  EXPECT_EQ(rec->rawHash, common::Hash::SHA256);
  EXPECT_EQ(rec->plainCalls, 0);

  bool found = false;
  // The messageDigest value is an OCTET STRING around SHA-256 of the content, compared here in
  // encoded form.
  auto md = parsed->Signers[0].FindSignedAttribute(OIDAttributeMessageDigest, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(md, der::OctetString(common::Digest(common::Hash::SHA256, content)));
}

// DER orders a SET OF by the complete encodings of its members, which this test checks for both
// attribute sets.
TEST(SignedDataBuilder, SignedAttributesAreSortedByTheirEncodings) {
  const TestPKI& pki = RSAPKI();
  SignerInfoConfig config;
  // A long value under a small OID and a short value under a large one: the
  // length byte, not the OID, decides the order.
  config.ExtraSignedAttributes = {
      {ObjectIdentifier{1, 2, 3, 4}, der::OctetString(std::string(300, 'x'))},
      {ObjectIdentifier{2, 5, 29, 99}, der::OctetString("y")},
  };
  config.ExtraUnsignedAttributes = {
      {ObjectIdentifier{1, 2, 3, 9}, der::OctetString(std::string(200, 'u'))},
      {ObjectIdentifier{1, 2, 3, 8}, der::Null()},
  };
  // With DigestOnlySigner, the builder's own hashing of the attributes is what OpenSSL later
  // verifies.
  const std::string der = Detached(pki, std::make_shared<DigestOnlySigner>(pki.leaf.Signer()),
                                   OIDDigestAlgorithmSHA256, "content", config);
  auto parsed = Parse(der);
  ASSERT_TRUE(parsed.has_value());
  const auto& si = parsed->Signers[0];
  // Re-encodes each attribute exactly as it sits in the SET. std::string compares chars as
  // unsigned bytes, so std::is_sorted checks the byte order DER requires.
  auto encodings = [](const std::vector<Attribute>& attrs) {
    std::vector<std::string> out;
    for (const auto& a : attrs) out.push_back(der::Sequence({der::OID(a.Type), der::TLV(der::kSet, a.Value)}));
    return out;
  };
  auto signedEnc = encodings(si.AuthenticatedAttributes);
  // Three default attributes (content type, message digest, signing time) plus the two extras.
  ASSERT_EQ(signedEnc.size(), 5u);
  EXPECT_TRUE(std::is_sorted(signedEnc.begin(), signedEnc.end()));
  // Every attribute encoding starts with 0x30. The 300-byte value pushes its SEQUENCE length into
  // long form, so its second byte is 0x82, while each other attribute's single length byte is
  // below 0x80. The long one therefore compares greatest.
  EXPECT_EQ(si.AuthenticatedAttributes.back().Type, (ObjectIdentifier{1, 2, 3, 4})) << "the long one sorts last";
  ASSERT_EQ(si.UnauthenticatedAttributes.size(), 2u);
  EXPECT_EQ(si.UnauthenticatedAttributes[0].Type, (ObjectIdentifier{1, 2, 3, 8}));
  // A plain digest signer works as well, and the result still verifies.
  EXPECT_EQ(OpenSSLVerifyDetached(der, "content", pki), "");
}

// Unsigned attributes are outside what the signature covers, so they can be replaced after
// AddSignerChain and before Finish while the result still verifies in OpenSSL.
TEST(SignedDataBuilder, UnsignedAttributesCanBeReplacedAfterSigning) {
  const TestPKI& pki = RSAPKI();
  auto sd = SignedData::NewSignedData("doc");
  sd->SetDigestAlgorithm(OIDDigestAlgorithmSHA256);
  ASSERT_TRUE(sd->AddSignerChain(pki.leaf.cert, pki.leaf.Signer(), {pki.intermediate.cert}, {}).has_value());
  sd->Detach();
  // A mutable reference into the builder's SignerInfo list; at(0) throws instead of reading past
  // an empty list.
  auto& si = sd->GetSignedData().SignerInfos.at(0);
  const ObjectIdentifier tokenOID{1, 2, 840, 113549, 1, 9, 16, 2, 14};
  // Replaces the whole unsigned set, so exactly one attribute is found after parsing.
  ASSERT_TRUE(SetUnauthenticatedAttributes(si, {{tokenOID, der::Sequence({der::Integer(7)})}}).has_value());
  auto der = sd->Finish();
  ASSERT_TRUE(der.has_value());
  auto parsed = Parse(*der);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Signers[0].UnauthenticatedAttributes.size(), 1u);
  EXPECT_EQ(parsed->Signers[0].UnauthenticatedAttributes[0].Type, tokenOID);
  // Only the leaf and one intermediate were supplied, giving two certificates; openssl still
  // verifies because -CAfile provides the root.
  EXPECT_EQ(parsed->Certificates.size(), 2u);
  EXPECT_EQ(OpenSSLVerifyDetached(*der, "doc", pki), "");
}

// Creates DSA parameters, a key and a self-signed certificate with the openssl command line.
// Generating 2048-bit parameters can be slow, hence the 120-second limit on that step.
TEST(SignedDataBuilder, BareDSAKeySigns) {
  TempDir dir;
  const std::string params = (dir.path() / "dsa.param").string();
  const std::string key = (dir.path() / "dsa.key").string();
  ASSERT_EQ(ocsp_tsa::RunProgram({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                  "dsa_paramgen_bits:2048", "-out", params},
                                 dir.path(), std::chrono::seconds(120)),
            0);
  ASSERT_EQ(ocsp_tsa::RunProgram({"openssl", "genpkey", "-paramfile", params, "-out", key}, dir.path(),
                                 std::chrono::seconds(60)),
            0);
  const std::string cert = (dir.path() / "dsa.pem").string();
  ASSERT_EQ(ocsp_tsa::RunProgram({"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=DSA Signer",
                                  "-days", "2", "-sha256", "-out", cert},
                                 dir.path(), std::chrono::seconds(30)),
            0);
  std::string keyPEM = testsupport::ReadFile(key);
  BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  // The loaded private key is kept in the common::PublicKey EVP_PKEY wrapper and given to
  // AddSignerChain directly, without a Signer object.
  common::PublicKey priv(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  std::string certPEM = testsupport::ReadFile(cert);
  bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  auto c = common::Certificate::FromX509(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);

  auto sd = SignedData::NewSignedData("dsa content");
  sd->SetDigestAlgorithm(OIDDigestAlgorithmSHA256);
  // No parents, so only the self-signed certificate is embedded.
  ASSERT_TRUE(sd->AddSignerChain(c, priv, {}, {}).has_value());
  auto der = sd->Finish();
  ASSERT_TRUE(der.has_value());
  auto parsed = Parse(*der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Signers[0].DigestEncryptionAlgorithm, OIDDigestAlgorithmDSA);
  EXPECT_EQ(parsed->Content, "dsa content");
  // The project's own Verify checks the DSA signature; no openssl command line run is made here.
  auto st = parsed->Verify();
  EXPECT_TRUE(st.has_value()) << st.error().text();
}

// Besides the error text, every failure must leave no SignerInfo and no digest algorithm entry
// behind, so a failed AddSignerChain does not taint the structure.
TEST(SignedDataBuilder, RefusesWhatItCannotSign) {
  const TestPKI& pki = RSAPKI();
  // A second, independent PKI whose certificates did not issue this PKI's leaf or intermediate.
  const TestPKI other = TestPKI::Create();
  struct Case {
    const char* name;
    ObjectIdentifier digest;
    std::shared_ptr<common::Signer> signer;
    std::vector<common::Certificate> parents;
    std::string wantPrefix;
  };
  // Texts are compared by prefix, since the chain errors append further detail after the colon.
  const std::vector<Case> cases = {
      {"parent did not sign", OIDDigestAlgorithmSHA256, pki.leaf.Signer(), {other.intermediate.cert},
       "pkcs7: certificate signature from parent is invalid: "},
      {"second parent did not sign the first", OIDDigestAlgorithmSHA256, pki.leaf.Signer(),
       {pki.intermediate.cert, other.root.cert}, "pkcs7: certificate signature from parent is invalid: "},
      {"unknown digest", ObjectIdentifier{1, 2, 3}, pki.leaf.Signer(), {},
       "pkcs7: cannot decrypt data: only RSA, DES, DES-EDE3, AES-256-CBC and AES-128-GCM supported"},
      {"no signer", OIDDigestAlgorithmSHA256, nullptr, {}, "pkcs7: key does not implement common::Signer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = SignedData::NewSignedData("x");
    sd->SetDigestAlgorithm(c.digest);
    auto st = sd->AddSignerChain(pki.leaf.cert, c.signer, c.parents, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text().substr(0, c.wantPrefix.size()), c.wantPrefix) << st.error().text();
    // Nothing of the failed signer is left behind.
    EXPECT_TRUE(sd->GetSignedData().SignerInfos.empty());
    EXPECT_TRUE(sd->GetSignedData().DigestAlgorithmIdentifiers.empty());
  }
  // The unknown digest failure is also typed: common::Is finds ErrUnsupportedAlgorithm in the
  // error, so callers can branch without matching text.
  auto sd = SignedData::NewSignedData("x");
  sd->SetDigestAlgorithm(ObjectIdentifier{1, 2, 3});
  auto st = sd->AddSignerChain(pki.leaf.cert, pki.leaf.Signer(), {}, {});
  EXPECT_TRUE(common::Is(st.error(), ErrUnsupportedAlgorithm));
}

// A certificates-only SignedData: one embedded certificate, no signers. OpenSSL's PKCS7 parser
// must accept it.
TEST(DegenerateCertificate, IsACertificatesOnlySignedDataOpenSSLReads) {
  const TestPKI& pki = RSAPKI();
  auto der = DegenerateCertificate(pki.leaf.cert.der());
  ASSERT_TRUE(der.has_value());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ::PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(p7, nullptr);
  ASSERT_TRUE(PKCS7_type_is_signed(p7));
  // p7->d.sign is valid only after PKCS7_type_is_signed has been asserted above.
  ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(p7->d.sign->cert, 0), pki.leaf.cert.x509()), 0);
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 0);
  PKCS7_free(p7);
  // Its length is what the reservation arithmetic relies on: the
  // certificate plus a fixed wrapper.
  auto parsed = Parse(*der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Signers.empty());
  EXPECT_NE(der->find(std::string("\xA1\x00", 2)), std::string::npos) << "empty CRL set present";
  // Input that is not a DER certificate is refused rather than wrapped.
  EXPECT_FALSE(DegenerateCertificate("not der").has_value());
}

}  // namespace
}  // namespace pkcs7
