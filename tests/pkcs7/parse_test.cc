// Parsing and verifying SignedData, on structures made by OpenSSL's command
// line (as a timestamp authority would) and by our builder, plus the BER
// normaliser on its own.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "ocsp_tsa/ocsp_tsa.h"
#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"
#include "testpki/testpki.h"

namespace pkcs7 {
namespace {

using testsupport::TempDir;
using testsupport::TestPKI;

// One PKI for the whole file, created on first use.
const TestPKI& PKI() {
  static const TestPKI pki = TestPKI::Create();
  return pki;
}

// `openssl cms -sign` with content embedded; stream=true gives BER with
// indefinite lengths.
std::string OpenSSLSigned(const testsupport::CertKey& signer, const std::string& content, bool stream,
                          const std::string& md = "sha256") {
  // -nodetach embeds the content so Parse sees it in Content, and -binary stops line ending
  // translation.
  TempDir dir;
  testsupport::WriteFile(dir.path() / "c.pem", signer.certPEM);
  testsupport::WriteFile(dir.path() / "k.pem", signer.keyPEM);
  testsupport::WriteFile(dir.path() / "data", content);
  std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                                   "-signer", (dir.path() / "c.pem").string(), "-inkey",
                                   (dir.path() / "k.pem").string(), "-in", (dir.path() / "data").string(),
                                   "-out", (dir.path() / "out.der").string()};
  // An empty md adds no -md flag and leaves the digest to openssl's default.
  if (!md.empty()) {
    argv.push_back("-md");
    argv.push_back(md);
  }
  if (stream) argv.push_back("-stream");
  std::string err;
  // A failed run is recorded with openssl's output, but the function still reads out.der so the
  // test continues to its own checks.
  EXPECT_EQ(ocsp_tsa::RunProgram(argv, dir.path(), std::chrono::seconds(30), &err), 0) << err;
  return testsupport::ReadFile(dir.path() / "out.der");
}

// Signs with SHA-256, no parent certificates and the content kept embedded (no Detach), so the
// parsed Content equals the input.
std::string OurSigned(const testsupport::CertKey& signer, const std::string& content, SignerInfoConfig config = {}) {
  auto sd = SignedData::NewSignedData(content);
  sd->SetDigestAlgorithm(OIDDigestAlgorithmSHA256);
  auto st = sd->AddSignerChain(signer.cert, signer.Signer(), {}, config);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  return sd->Finish().value_or("");
}

TEST(Parse, ReadsOpenSSLSignaturesOfEachKeyKindAndVerifiesThem) {
  testsupport::PKIOptions ecOpts;
  ecOpts.leafKeyType = testsupport::KeyType::EC;
  const TestPKI ec = TestPKI::Create(ecOpts);

  struct Case {
    const char* name;
    const testsupport::CertKey* signer;
    std::string md;
    ObjectIdentifier wantSignatureOID;
  };
  // The expected OIDs are what openssl writes: the bare RSA OID for both RSA digests, but the
  // ECDSA-with-hash OID for EC.
  const std::vector<Case> cases = {
      {"rsa sha256", &PKI().leaf, "sha256", OIDEncryptionAlgorithmRSA},
      {"rsa sha1", &PKI().leaf, "sha1", OIDEncryptionAlgorithmRSA},
      {"ecdsa sha384", &ec.leaf, "sha384", OIDDigestAlgorithmECDSASHA384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is signed twice: once as plain DER and once streamed, which makes openssl emit
    // indefinite-length BER.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "BER" : "DER");
      const std::string bytes = OpenSSLSigned(*c.signer, "timestamped content", stream, c.md);
      auto p = Parse(bytes);
      ASSERT_TRUE(p.has_value()) << p.error().text();
      EXPECT_EQ(p->Content, "timestamped content");
      ASSERT_EQ(p->Signers.size(), 1u);
      EXPECT_EQ(p->Signers[0].DigestEncryptionAlgorithm, c.wantSignatureOID);
      auto st = p->Verify();
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
  }
}

// An Ed25519 key signs the message itself; OpenSSL 3.0's CMS cannot make such
// signatures, so the builder makes one and the verifier checks it.
class Ed25519Signer : public common::Signer {
 public:
  // Stores the key used both as the public half and for signing.
  explicit Ed25519Signer(common::PublicKey key) : key_(std::move(key)) {}
  common::PublicKey Public() const override { return key_; }
  // Ignores the Hash argument and signs the given bytes with pure Ed25519, which takes no digest;
  // hence the null md in EVP_DigestSignInit. len starts at the 64-byte Ed25519 signature size and
  // is updated by EVP_DigestSign.
  common::Result<std::string> Sign(std::string_view message, common::Hash) override {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 64;
    std::string sig(len, '\0');
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return common::Fail("ed25519 sign failed");
    sig.resize(len);
    return sig;
  }

 private:
  common::PublicKey key_;
};

// Builds a self-signed Ed25519 certificate by hand: serial 7, validity one hour either side of
// now, subject CN used as issuer too. It is signed with a null md, as Ed25519 requires.
TEST(Parse, Ed25519SignatureRoundTrip) {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &raw), 1);
  EVP_PKEY_CTX_free(kctx);
  common::PublicKey key(raw, EVP_PKEY_free);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ed"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  ASSERT_GT(X509_sign(x, key.get(), nullptr), 0);
  auto cert = common::Certificate::FromX509(x);

  auto sd = SignedData::NewSignedData("ed content");
  sd->SetDigestAlgorithm(OIDDigestAlgorithmSHA512);
  ASSERT_TRUE(sd->AddSignerChain(cert, std::make_shared<Ed25519Signer>(key), {}, {}).has_value());
  auto p = Parse(sd->Finish().value());
  ASSERT_TRUE(p.has_value());
  // The builder must label the signature with the EdDSA 25519 OID, even though SHA-512 was set as
  // the digest algorithm.
  EXPECT_EQ(p->Signers[0].DigestEncryptionAlgorithm, OIDEncryptionAlgorithmEDDSA25519);
  auto st = p->Verify();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  // Flipping one bit of the signature must make Verify fail, showing the Ed25519 check actually
  // runs.
  p->Signers[0].EncryptedDigest[0] ^= 1;
  EXPECT_FALSE(p->Verify().has_value());
}

TEST(Parse, IndefiniteLengthFormParsesToTheSameResultAsDER) {
  const std::string ber = OpenSSLSigned(PKI().leaf, "same either way", true);
  auto der = ber2der(ber);
  ASSERT_TRUE(der.has_value());
  // If openssl had produced DER, the comparison below would prove nothing about BER handling.
  ASSERT_NE(*der, ber) << "the fixture must really be BER";
  auto a = Parse(ber);
  auto b = Parse(*der);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Content, b->Content);
  // raw.Certificates holds the certificate bytes as parsed, so equality shows normalisation does
  // not alter them.
  EXPECT_EQ(a->raw.Certificates, b->raw.Certificates);
  ASSERT_EQ(a->Signers.size(), b->Signers.size());
  EXPECT_EQ(a->Signers[0].EncryptedDigest, b->Signers[0].EncryptedDigest);
  EXPECT_EQ(a->Signers[0].AuthenticatedAttributes.size(), b->Signers[0].AuthenticatedAttributes.size());
  // Already DER stays byte for byte the same.
  EXPECT_EQ(ber2der(*der).value(), *der);
}

TEST(Parse, StructuralErrors) {
  const std::string good = OurSigned(PKI().leaf, "abc");
  // A ContentInfo naming EnvelopedData with an empty explicit [0] body, which the parser must
  // reject by content type.
  const std::string enveloped = der::Sequence({der::OID(OIDEnvelopedData), der::Explicit(0, der::Sequence({}))});
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Texts must match exactly. "trailing data" appends an encoded NULL after a valid structure. The
  // "not BER at all" input announces five length bytes, which is over the limit, giving the same
  // error as ber2der's "five length bytes" case.
  const std::vector<Case> cases = {
      {"empty", "", "pkcs7: input data is empty"},
      {"other content type", enveloped, "pkcs7: cannot parse data: unimplemented content type"},
      {"trailing data", good + der::Null(), "trailing data"},
      {"not BER at all", "\x30\x85garbage", "ber2der: BER tag length too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.input);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.want);
  }
  // Every strict prefix of a valid structure fails cleanly.
  for (size_t n = 1; n < good.size(); n += 7) {
    // Stepping by 7 samples prefixes across the whole structure; none may parse, crash or read
    // past the end.
    EXPECT_FALSE(Parse(good.substr(0, n)).has_value()) << n;
  }
}

TEST(VerifyWithChain, ErrorTexts) {
  const TestPKI& pki = PKI();
  // Maps a successful Verify to "ok" so success and each error text can be compared as strings.
  auto verifyErr = [](const PKCS7& p) {
    auto st = p.Verify();
    return st ? std::string("ok") : st.error().text();
  };

  // No signers: a certificates-only structure.
  auto degenerate = Parse(DegenerateCertificate(pki.leaf.cert.der()).value());
  ASSERT_TRUE(degenerate.has_value());
  EXPECT_EQ(verifyErr(*degenerate), "pkcs7: Message has no signers");

  // Signer certificate not embedded.
  SignerInfoConfig skip;
  skip.SkipCertificates = true;
  auto noCert = Parse(OurSigned(pki.leaf, "abc", skip));
  ASSERT_TRUE(noCert.has_value());
  EXPECT_EQ(verifyErr(*noCert), "pkcs7: No certificate for signer");

  // Each call builds and parses a fresh signature, so every mutation below starts from an
  // unmodified structure.
  auto fresh = [&] { return Parse(OurSigned(pki.leaf, "abc")).value(); };
  EXPECT_EQ(verifyErr(fresh()), "ok");

  // Content changed after signing: typed detail with both digests.
  PKCS7 changed = fresh();
  // Only Content changes; the signed messageDigest still holds the digest of "abc".
  changed.Content = "abd";
  auto st = changed.Verify();
  ASSERT_FALSE(st.has_value());
  const auto* mismatch = common::As<MessageDigestMismatchError>(st.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->ExpectedDigest, common::Digest(common::Hash::SHA256, "abc"));
  EXPECT_EQ(mismatch->ActualDigest, common::Digest(common::Hash::SHA256, "abd"));
  // The expected text lists each digest as uppercase two-digit hex per byte, under tab-indented
  // Expected and Actual labels.
  std::string want = "pkcs7: Message digest mismatch\n\tExpected: ";
  for (char ch : mismatch->ExpectedDigest) want += fmt::format("{:02X}", static_cast<uint8_t>(ch));
  want += "\n\tActual  : ";
  for (char ch : mismatch->ActualDigest) want += fmt::format("{:02X}", static_cast<uint8_t>(ch));
  EXPECT_EQ(st.error().text(), want);

  // Signed attributes without a message digest.
  PKCS7 noDigest = fresh();
  auto& attrs = noDigest.Signers[0].AuthenticatedAttributes;
  // Signed attributes remain, but without messageDigest, so Verify cannot find the attribute it
  // needs.
  std::erase_if(attrs, [](const Attribute& a) { return a.Type == OIDAttributeMessageDigest; });
  EXPECT_EQ(verifyErr(noDigest), "pkcs7: attribute type not in attributes");

  // A signature value that does not match.
  PKCS7 badSig = fresh();
  // Only the prefix is checked; rfind with position 0 tests starts-with, since detail follows.
  badSig.Signers[0].EncryptedDigest[10] ^= 1;
  EXPECT_EQ(verifyErr(badSig).rfind("pkcs7: signature verification failed", 0), 0u) << verifyErr(badSig);

  PKCS7 badAlg = fresh();
  // An unknown signature algorithm is reported with its OID in dotted form.
  badAlg.Signers[0].DigestEncryptionAlgorithm = ObjectIdentifier{1, 2, 3};
  EXPECT_EQ(verifyErr(badAlg), "pkcs7: unsupported algorithm \"1.2.3\"");
  PKCS7 badDigest = fresh();
  badDigest.Signers[0].DigestAlgorithm = ObjectIdentifier{1, 2, 4};
  badDigest.Signers[0].AuthenticatedAttributes.clear();  // reach the algorithm check
  // The error names the RSA-with-SHA-256 signature OID that the builder wrote for this SHA-256
  // signature.
  EXPECT_EQ(verifyErr(badDigest),
            "pkcs7: unsupported digest \"1.2.4\" for encryption algorithm \"1.2.840.113549.1.1.11\"");
}

// The leaf becomes valid two days from now and expires after three, so a signing time of now lies
// before notBefore.
TEST(VerifyWithChain, SigningTimeMustLieWithinTheCertificate) {
  testsupport::IssueOptions o;
  o.commonName = "Not yet valid";
  o.notBeforeOffset = 2 * 24 * 3600;
  o.notAfterOffset = 3 * 24 * 3600;
  const auto future = testsupport::Issue(o, &PKI().intermediate);
  auto p = Parse(OurSigned(future, "abc"));
  ASSERT_TRUE(p.has_value());
  auto st = p->Verify();
  ASSERT_FALSE(st.has_value());
  const std::string& text = st.error().text();
  EXPECT_EQ(text.rfind("pkcs7: signing time \"", 0), 0u) << text;
  EXPECT_NE(text.find("\" is outside of certificate validity \""), std::string::npos) << text;
  // Only the length is compared because the real times change each run. Three fixed-width RFC 3339
  // UTC times of 20 characters each keep the length constant, so any format change alters it.
  EXPECT_EQ(text.size(), std::string("pkcs7: signing time \"2026-01-01T00:00:00Z\" is outside of certificate "
                                     "validity \"2026-01-01T00:00:00Z\" to \"2026-01-01T00:00:00Z\"")
                             .size())
      << "three RFC 3339 times: " << text;
}

// VerifyWithChain builds the chain from the embedded leaf and intermediate up to the store. A
// store holding this PKI's root succeeds; a store holding only an unrelated root fails with the
// chain error prefix.
TEST(VerifyWithChain, TrustStoreDecidesTheChain) {
  const TestPKI& pki = PKI();
  auto sd = SignedData::NewSignedData("chained");
  sd->SetDigestAlgorithm(OIDDigestAlgorithmSHA256);
  ASSERT_TRUE(sd->AddSignerChain(pki.leaf.cert, pki.leaf.Signer(), {pki.intermediate.cert}, {}).has_value());
  auto p = Parse(sd->Finish().value());
  ASSERT_TRUE(p.has_value());

  X509_STORE* trusted = X509_STORE_new();
  X509_STORE_add_cert(trusted, pki.root.cert.x509());
  auto ok = p->VerifyWithChain(trusted);
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
  X509_STORE_free(trusted);

  const TestPKI stranger = TestPKI::Create();
  X509_STORE* wrong = X509_STORE_new();
  X509_STORE_add_cert(wrong, stranger.root.cert.x509());
  auto bad = p->VerifyWithChain(wrong);
  X509_STORE_free(wrong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("pkcs7: failed to verify certificate chain: ", 0), 0u) << bad.error().text();
}

// Worked trace of the "indefinite sequence" case: the SEQUENCE with 0x80 holds a three-byte OCTET
// STRING, the closing 00 00 is dropped, and the length becomes 3. For "long content gets long
// form", 128 bytes exceed the 127 short-form limit, so the redundant two-byte length becomes 0x81
// 0x80.
TEST(Ber2Der, NormalisesLengths) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short form kept", std::string("\x04\x02hi", 4), std::string("\x04\x02hi", 4)},
      {"long form shortened", std::string("\x04\x81\x02hi", 5), std::string("\x04\x02hi", 4)},
      {"indefinite sequence", std::string("\x30\x80\x04\x01x\x00\x00", 7), std::string("\x30\x03\x04\x01x", 5)},
      {"empty indefinite", std::string("\x30\x80\x00\x00", 4), std::string("\x30\x00", 2)},
      {"nested indefinite",
       std::string("\x30\x80\x31\x80\x02\x01\x05\x00\x00\x00\x00", 11),
       std::string("\x30\x05\x31\x03\x02\x01\x05", 7)},
      {"multi-byte tag copied", std::string("\x5F\x81\x01\x01z", 5), std::string("\x5F\x81\x01\x01z", 5)},
      {"long content gets long form", std::string("\x04\x82\x00\x80", 4) + std::string(128, 'a'),
       std::string("\x04\x81\x80", 3) + std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ber2der(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, c.want);
  }
}

// A length's leading zero byte is rejected when the next byte is below 0x80, or when it is the
// only length byte. The 0x00 0x80 length in the success table is accepted. A four-byte length with
// its top bit set is reported as negative.
TEST(Ber2Der, ErrorTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "ber2der: input ber is empty"},
      {"primitive indefinite", std::string("\x04\x80\x00\x00", 4),
       "ber2der: Indefinite form tag must have constructed encoding"},
      {"five length bytes", std::string("\x04\x85\x00\x00\x00\x00\x01", 7), "ber2der: BER tag length too long"},
      {"negative four-byte length", std::string("\x04\x84\x80\x00\x00\x00", 6), "ber2der: BER tag length is negative"},
      {"leading zero, one byte", std::string("\x04\x81\x00", 3), "ber2der: BER tag length has leading zero"},
      {"leading zero, small next", std::string("\x04\x82\x00\x05", 4), "ber2der: BER tag length has leading zero"},
      {"length beyond data", std::string("\x04\x05hi", 4), "ber2der: BER tag length is more than available data"},
      {"tag runs off the end", std::string("\x1F\x81", 2),
       "ber2der: cannot move offset forward, end of ber data reached"},
      {"no length byte", std::string("\x04", 1), "ber2der: cannot move offset forward, end of ber data reached"},
      {"long length cut short", std::string("\x04\x82\x01", 3),
       "ber2der: cannot move offset forward, end of ber data reached"},
      {"missing end of contents", std::string("\x30\x80\x04\x01x", 5), "ber2der: Invalid BER format"},
      {"child beyond parent", std::string("\x30\x02\x04\x05hello", 9),
       "ber2der: BER tag length is more than available data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ber2der(c.in);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.want);
  }
  // Hostile nesting ends in an error instead of exhausting the stack.
  std::string deep;
  // 100000 nested indefinite SEQUENCE headers with no end-of-contents markers; ber2der must return
  // an error rather than recurse until the stack runs out.
  for (int i = 0; i < 100000; ++i) deep += std::string("\x30\x80", 2);
  EXPECT_FALSE(ber2der(deep).has_value());
}

}  // namespace
}  // namespace pkcs7
