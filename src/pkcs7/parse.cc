// Reading SignedData back: enough for an RFC 3161 timestamp token, whose
// signature is checked against the certificate it carries.
#include <ctime>
#include <optional>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "common/text.h"
#include "pkcs7/x509_fields.h"
#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"

namespace pkcs7 {

using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Consumes one AlgorithmIdentifier SEQUENCE from r and returns only its OID. The reader has moved
// past the whole SEQUENCE, parameters included.
Result<ObjectIdentifier> ReadAlgorithmIdentifier(der::Reader& r) {
  auto seq = r.Expect(der::kSequence);
  if (!seq) return Fail(seq.error());
  der::Reader in(seq->content);
  auto oid = in.Expect(der::kOID);
  if (!oid) return Fail(oid.error());
  // Parameters (NULL or anything else) are accepted and ignored.
  return der::ReadOID(*oid);
}

// content is the inside of a [0] or [1] attribute block, made of SEQUENCE { OID, SET }. Each Value
// keeps only the SET's content octets, without its tag and length, so VerifySigner can wrap it
// again with a fresh SET tag.
Result<std::vector<Attribute>> ReadAttributes(std::string_view content) {
  std::vector<Attribute> out;
  der::Reader r(content);
  while (!r.empty()) {
    auto seq = r.Expect(der::kSequence);
    if (!seq) return Fail(seq.error());
    der::Reader in(seq->content);
    auto type = in.Expect(der::kOID);
    if (!type) return Fail(type.error());
    auto oid = der::ReadOID(*type);
    if (!oid) return Fail(oid.error());
    auto set = in.Expect(der::kSet);
    if (!set) return Fail(set.error());
    if (!in.empty()) return Fail("asn1: trailing data in attribute");
    out.push_back({*oid, std::string(set->content)});
  }
  return out;
}

// Fields must come in this order: version, issuerAndSerialNumber, digest algorithm, optional [0]
// signed attributes, signature algorithm, signature OCTET STRING, optional [1] unsigned
// attributes. Nothing may follow.
Result<signerInfo> ReadSignerInfo(const der::Element& e) {
  if (e.tag != der::kSequence) return Fail("asn1: structure error: signer info is not a SEQUENCE");
  der::Reader r(e.content);
  signerInfo si;
  auto version = r.Expect(der::kInteger);
  if (!version) return Fail(version.error());
  auto v = der::ReadSmallInt(*version);
  if (!v) return Fail(v.error());
  si.Version = static_cast<int>(*v);

  auto ias = r.Expect(der::kSequence);
  if (!ias) return Fail(ias.error());
  der::Reader ir(ias->content);
  auto name = ir.Expect(der::kSequence);
  if (!name) return Fail(name.error());
  auto serial = ir.Expect(der::kInteger);
  if (!serial) return Fail(serial.error());
  // The issuer name is kept as its full DER (tag and length included), and the serial as bare
  // content octets. These are the forms VerifySigner compares against NameDER and SerialContent of
  // each certificate.
  si.IssuerAndSerialNumber = {std::string(name->full), std::string(serial->content)};

  auto digest = ReadAlgorithmIdentifier(r);
  if (!digest) return Fail(digest.error());
  si.DigestAlgorithm = *digest;
  // Peek consumes nothing. Tag A0 is the implicitly tagged SET of signed attributes.
  if (r.Peek(der::kContextSpecific | der::kConstructed | 0)) {
    auto attrs = r.Next();
    auto list = ReadAttributes(attrs->content);
    if (!list) return Fail(list.error());
    si.AuthenticatedAttributes = std::move(*list);
  }
  auto enc = ReadAlgorithmIdentifier(r);
  if (!enc) return Fail(enc.error());
  si.DigestEncryptionAlgorithm = *enc;
  auto sig = r.Expect(der::kOctetString);
  if (!sig) return Fail(sig.error());
  si.EncryptedDigest.assign(sig->content);
  // Tag A1 marks the unsigned attributes, such as a countersignature.
  if (r.Peek(der::kContextSpecific | der::kConstructed | 1)) {
    auto attrs = r.Next();
    auto list = ReadAttributes(attrs->content);
    if (!list) return Fail(list.error());
    si.UnauthenticatedAttributes = std::move(*list);
  }
  if (!r.empty()) return Fail("asn1: trailing data in signer info");
  return si;
}

// The encapsulated content: an OCTET STRING, possibly constructed from
// segments; any other type is kept as its complete encoding.
Result<std::string> UnwrapContent(std::string_view explicitContent) {
  // explicitContent is the inside of the [0] wrapper and must be exactly one element.
  auto inner = der::ParseSingle(explicitContent);
  if (!inner) return Fail(inner.error());
  if (inner->tag == der::kOctetString) return std::string(inner->content);
  // A constructed OCTET STRING (0x24) is joined from its segments. ber2der makes the lengths
  // definite but keeps the segmented form, so this case still arises after normalisation.
  if (inner->tag == (der::kOctetString | der::kConstructed)) {
    std::string out;
    der::Reader r(inner->content);
    while (!r.empty()) {
      auto seg = r.Expect(der::kOctetString);
      if (!seg) return Fail(seg.error());
      out.append(seg->content);
    }
    return out;
  }
  // Non-OCTET STRING content is returned as its complete encoding, tag and length included.
  return std::string(inner->full);
}

// p.raw keeps each part as read, while Content, Certificates, CRLs and Signers hold the usable
// forms. Fields are required in SignedData order, with certificates and CRLs optional.
Result<PKCS7> ParseSignedData(std::string_view content) {
  PKCS7 p;
  auto sdElem = der::ParseSingle(content);
  if (!sdElem) return Fail(sdElem.error());
  if (sdElem->tag != der::kSequence) return Fail("asn1: structure error: SignedData is not a SEQUENCE");
  der::Reader r(sdElem->content);
  auto version = r.Expect(der::kInteger);
  if (!version) return Fail(version.error());
  auto v = der::ReadSmallInt(*version);
  if (!v) return Fail(v.error());
  p.raw.Version = static_cast<int>(*v);

  // Every member of the digestAlgorithms SET must be an AlgorithmIdentifier.
  auto algs = r.Expect(der::kSet);
  if (!algs) return Fail(algs.error());
  der::Reader ar(algs->content);
  while (!ar.empty()) {
    auto oid = ReadAlgorithmIdentifier(ar);
    if (!oid) return Fail(oid.error());
    p.raw.DigestAlgorithmIdentifiers.push_back(*oid);
  }

  auto ci = r.Expect(der::kSequence);
  if (!ci) return Fail(ci.error());
  der::Reader cr(ci->content);
  auto ctype = cr.Expect(der::kOID);
  if (!ctype) return Fail(ctype.error());
  auto ctypeOID = der::ReadOID(*ctype);
  if (!ctypeOID) return Fail(ctypeOID.error());
  p.raw.ContentInfo.ContentType = *ctypeOID;
  // The [0] eContent is optional. Without it p.Content stays empty and raw Content is not set.
  if (!cr.empty()) {
    auto explicitContent = cr.Expect(der::kContextSpecific | der::kConstructed | 0);
    if (!explicitContent) return Fail(explicitContent.error());
    p.raw.ContentInfo.Content.assign(explicitContent->full);
    auto unwrapped = UnwrapContent(explicitContent->content);
    if (!unwrapped) return Fail(unwrapped.error());
    p.Content = std::move(*unwrapped);
  }

  // Each certificate in the [0] block is parsed, and one that fails to parse fails the whole
  // SignedData.
  if (r.Peek(der::kContextSpecific | der::kConstructed | 0)) {
    auto certs = r.Next();
    p.raw.Certificates.assign(certs->content);
    der::Reader cert(certs->content);
    while (!cert.empty()) {
      auto one = cert.Next();
      if (!one) return Fail(one.error());
      auto parsed = common::Certificate::ParseDER(one->full);
      if (!parsed) return Fail(parsed.error());
      p.Certificates.push_back(std::move(*parsed));
    }
  }
  // CRLs are stored as their complete encodings without being parsed.
  if (r.Peek(der::kContextSpecific | der::kConstructed | 1)) {
    auto crls = r.Next();
    p.raw.CRLs.assign(crls->content);
    der::Reader cl(crls->content);
    while (!cl.empty()) {
      auto one = cl.Next();
      if (!one) return Fail(one.error());
      p.CRLs.emplace_back(one->full);
    }
  }
  // The signerInfos SET is required, but it may be empty; VerifyWithChain then refuses the
  // message.
  auto signers = r.Expect(der::kSet);
  if (!signers) return Fail(signers.error());
  der::Reader sr(signers->content);
  while (!sr.empty()) {
    auto e = sr.Next();
    if (!e) return Fail(e.error());
    auto si = ReadSignerInfo(*e);
    if (!si) return Fail(si.error());
    // Each signer is kept twice, once in raw and once in Signers.
    p.raw.SignerInfos.push_back(*si);
    p.Signers.push_back(std::move(*si));
  }
  if (!r.empty()) return Fail("asn1: trailing data in SignedData");
  return p;
}

}  // namespace

// The input is converted from BER to DER first, so indefinite and non-minimal lengths from
// real-world signers reach the strict DER reader in canonical form. The outer ContentInfo must be
// one SEQUENCE holding the SignedData OID and a [0] wrapper, with nothing after either.
Result<PKCS7> Parse(std::string_view data) {
  if (data.empty()) return Fail("pkcs7: input data is empty");
  auto normalised = ber2der(data);
  if (!normalised) return Fail(normalised.error());
  der::Reader outer(*normalised);
  auto ci = outer.Next();
  if (!ci) return Fail(ci.error());
  // ber2der converts every top-level object, so bytes after the ContentInfo that are valid BER are
  // caught here, and invalid ones already failed in ber2der.
  if (!outer.empty()) return Fail("trailing data");
  if (ci->tag != der::kSequence) return Fail("asn1: structure error: ContentInfo is not a SEQUENCE");
  der::Reader r(ci->content);
  auto ctype = r.Expect(der::kOID);
  if (!ctype) return Fail(ctype.error());
  auto oid = der::ReadOID(*ctype);
  if (!oid) return Fail(oid.error());
  if (*oid != OIDSignedData) return Fail("pkcs7: cannot parse data: unimplemented content type");
  auto content = r.Expect(der::kContextSpecific | der::kConstructed | 0);
  if (!content) return Fail(content.error());
  if (!r.empty()) return Fail("trailing data");
  return ParseSignedData(content->content);
}

// ---- Verification ----

namespace {

using Clock = std::chrono::system_clock;

// Formats a time as UTC for error messages only; seconds fractions are lost.
std::string RFC3339(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ASN1_TIME_to_tm returns 1 on success. The fields are UTC and are turned into a time point with
// timegm.
Result<Clock::time_point> ASN1TimeToPoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Fail("pkcs7: invalid certificate time");
  return Clock::from_time_t(timegm(&tm));
}

// The hash of a signer's digest algorithm as a verifier understands it. Some
// timestamp authorities write the signature algorithm there
// (ecdsa-with-SHA256, sha256WithRSAEncryption...); its hash is the one meant.
std::optional<common::Hash> DigestHash(const ObjectIdentifier& oid) {
  // Both plain hash OIDs and combined signature OIDs map to their hash, so a digest field holding
  // sha256WithRSAEncryption still gives SHA256.
  if (oid == OIDDigestAlgorithmSHA1 || oid == OIDEncryptionAlgorithmRSASHA1 || oid == OIDDigestAlgorithmECDSASHA1) {
    return common::Hash::SHA1;
  }
  if (oid == OIDDigestAlgorithmSHA256 || oid == OIDEncryptionAlgorithmRSASHA256 ||
      oid == OIDDigestAlgorithmECDSASHA256) {
    return common::Hash::SHA256;
  }
  if (oid == OIDDigestAlgorithmSHA384 || oid == OIDEncryptionAlgorithmRSASHA384 ||
      oid == OIDDigestAlgorithmECDSASHA384) {
    return common::Hash::SHA384;
  }
  if (oid == OIDDigestAlgorithmSHA512 || oid == OIDEncryptionAlgorithmRSASHA512 ||
      oid == OIDDigestAlgorithmECDSASHA512) {
    return common::Hash::SHA512;
  }
  return std::nullopt;
}

// For example, the bytes 0A FF give "0AFF". Used to print expected and actual digests.
std::string HexUpper(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02X}", static_cast<uint8_t>(c));
  return out;
}

enum class Scheme { RSA, ECDSA, DSA, Ed25519 };
struct SignatureAlgorithm {
  Scheme scheme;
  std::optional<common::Hash> hash;  // none for Ed25519
};

// ECDSA-with-hash OIDs and Ed25519 fix the hash on their own, so digestOid is ignored for them.
// Plain or hashed RSA, DSA and curve-named ECDSA take their hash from digestOid, and DSA allows
// only SHA1 or SHA256. For example, rsaEncryption with a sha256 digest gives RSA/SHA256.
Result<SignatureAlgorithm> SignatureAlgorithmFor(const ObjectIdentifier& sigOid, const ObjectIdentifier& digestOid) {
  if (sigOid == OIDDigestAlgorithmECDSASHA1) return SignatureAlgorithm{Scheme::ECDSA, common::Hash::SHA1};
  if (sigOid == OIDDigestAlgorithmECDSASHA256) return SignatureAlgorithm{Scheme::ECDSA, common::Hash::SHA256};
  if (sigOid == OIDDigestAlgorithmECDSASHA384) return SignatureAlgorithm{Scheme::ECDSA, common::Hash::SHA384};
  if (sigOid == OIDDigestAlgorithmECDSASHA512) return SignatureAlgorithm{Scheme::ECDSA, common::Hash::SHA512};
  if (sigOid == OIDEncryptionAlgorithmEDDSA25519) return SignatureAlgorithm{Scheme::Ed25519, std::nullopt};
  auto unsupportedDigest = [&] {
    return Fail(Errorf("pkcs7: unsupported digest {} for encryption algorithm {}", common::Quote(digestOid.String()),
                       common::Quote(sigOid.String())));
  };
  const auto h = DigestHash(digestOid);
  if (sigOid == OIDEncryptionAlgorithmRSA || sigOid == OIDEncryptionAlgorithmRSASHA1 ||
      sigOid == OIDEncryptionAlgorithmRSASHA256 || sigOid == OIDEncryptionAlgorithmRSASHA384 ||
      sigOid == OIDEncryptionAlgorithmRSASHA512) {
    if (!h) return unsupportedDigest();
    return SignatureAlgorithm{Scheme::RSA, h};
  }
  if (sigOid == OIDDigestAlgorithmDSA || sigOid == OIDDigestAlgorithmDSASHA1) {
    if (!h || (*h != common::Hash::SHA1 && *h != common::Hash::SHA256)) return unsupportedDigest();
    return SignatureAlgorithm{Scheme::DSA, h};
  }
  if (sigOid == OIDEncryptionAlgorithmECDSAP256 || sigOid == OIDEncryptionAlgorithmECDSAP384 ||
      sigOid == OIDEncryptionAlgorithmECDSAP521) {
    if (!h) return unsupportedDigest();
    return SignatureAlgorithm{Scheme::ECDSA, h};
  }
  return Fail(Errorf("pkcs7: unsupported algorithm {}", common::Quote(sigOid.String())));
}

// The certificate's key type must match the scheme before anything is verified. md stays null for
// Ed25519, which signs the message itself rather than a digest. RSA padding is forced to PKCS#1
// v1.5.
Status CheckSignature(const common::Certificate& cert, const SignatureAlgorithm& alg, std::string_view signed_,
                      std::string_view signature) {
  common::PublicKey pub = cert.publicKey();
  if (!pub) return Fail("pkcs7: certificate has no usable public key");
  const int type = EVP_PKEY_get_base_id(pub.get());
  const bool matches = (alg.scheme == Scheme::RSA && type == EVP_PKEY_RSA) ||
                       (alg.scheme == Scheme::ECDSA && type == EVP_PKEY_EC) ||
                       (alg.scheme == Scheme::DSA && type == EVP_PKEY_DSA) ||
                       (alg.scheme == Scheme::Ed25519 && type == EVP_PKEY_ED25519);
  if (!matches) return Fail("pkcs7: signature algorithm does not match the certificate's key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = alg.hash ? common::HashMD(*alg.hash) : nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, pub.get()) > 0;
  if (ok && type == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  // EVP_DigestVerify returns 1 only for a valid signature. pctx belongs to ctx and is freed along
  // with it.
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Any OpenSSL error text is appended to the message; if there is none, only the prefix is
    // shown.
    std::string why = common::OpenSSLError();
    return Fail(Errorf("pkcs7: signature verification failed{}{}", why.empty() ? "" : ": ", why));
  }
  return {};
}

// pool certificates serve as untrusted intermediates and store supplies the trust anchors. The
// chain is checked as of at, not the current time. sk_X509_free frees only the stack, not the
// certificates, so pool keeps ownership.
Status VerifyChain(const common::Certificate& ee, const std::vector<common::Certificate>& pool, X509_STORE* store,
                   Clock::time_point at) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : pool) sk_X509_push(untrusted, c.x509());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, ee.x509(), untrusted) == 1;
  if (ok) {
    X509_STORE_CTX_set_time(ctx, 0, Clock::to_time_t(at));
    ok = X509_verify_cert(ctx) == 1;
  }
  // The error text is read before ctx is freed, since the error code lives in ctx.
  std::string why = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  if (!ok) return Fail(Errorf("pkcs7: failed to verify certificate chain: {}", why));
  return {};
}

// The signer's certificate is found by issuer name plus serial. Without signed attributes, the
// signature covers Content directly and the chain is checked at the current time. With them, the
// message-digest attribute must equal the hash of Content. A signing-time attribute, if present,
// must fall within the certificate's validity and becomes the chain-check time. The signature then
// covers the attributes re-encoded under a SET tag.
Status VerifySigner(const PKCS7& p, const signerInfo& si, X509_STORE* store) {
  const common::Certificate* cert = nullptr;
  for (const auto& c : p.Certificates) {
    if (SerialContent(c.x509()) == si.IssuerAndSerialNumber.SerialNumber &&
        NameDER(X509_get_issuer_name(c.x509())) == si.IssuerAndSerialNumber.IssuerName) {
      cert = &c;
      break;
    }
  }
  if (cert == nullptr) return Fail("pkcs7: No certificate for signer");

  std::string signedBytes = p.Content;
  Clock::time_point signingTime = Clock::now();
  if (!si.AuthenticatedAttributes.empty()) {
    bool found = false;
    // found is set to tell whether the attribute exists; the returned view is its value.
    std::string_view mdValue = si.FindSignedAttribute(OIDAttributeMessageDigest, &found);
    if (!found) return Fail("pkcs7: attribute type not in attributes");
    // The digest attribute's value must be exactly one OCTET STRING.
    auto md = der::ParseSingle(mdValue);
    if (!md || md->tag != der::kOctetString) return Fail("pkcs7: message digest attribute is not an OCTET STRING");
    const auto h = DigestHash(si.DigestAlgorithm);
    if (!h) {
      return Fail(Errorf("pkcs7: unsupported digest {} for encryption algorithm {}",
                         common::Quote(si.DigestAlgorithm.String()),
                         common::Quote(si.DigestEncryptionAlgorithm.String())));
    }
    const std::string actual = common::Digest(*h, p.Content);
    if (actual != md->content) {
      // The detail carries both digests so a caller can inspect the mismatch beyond the text.
      auto detail = std::make_shared<MessageDigestMismatchError>();
      detail->ExpectedDigest.assign(md->content);
      detail->ActualDigest = actual;
      return Fail(common::Error::Make(
          fmt::format("pkcs7: Message digest mismatch\n\tExpected: {}\n\tActual  : {}",
                      HexUpper(detail->ExpectedDigest), HexUpper(actual)),
          {}, detail));
    }
    std::string_view timeValue = si.FindSignedAttribute(OIDAttributeSigningTime, &found);
    if (found) {
      auto te = der::ParseSingle(timeValue);
      if (!te) return Fail(te.error());
      auto t = der::ReadTime(*te);
      if (!t) return Fail(t.error());
      auto notBefore = ASN1TimeToPoint(X509_get0_notBefore(cert->x509()));
      auto notAfter = ASN1TimeToPoint(X509_get0_notAfter(cert->x509()));
      if (!notBefore) return Fail(notBefore.error());
      if (!notAfter) return Fail(notAfter.error());
      if (*t < *notBefore || *t > *notAfter) {
        return Fail(Errorf("pkcs7: signing time {} is outside of certificate validity {} to {}",
                           common::Quote(RFC3339(*t)), common::Quote(RFC3339(*notBefore)),
                           common::Quote(RFC3339(*notAfter))));
      }
      signingTime = *t;
    }
    // Each attribute is rebuilt from its parsed type and value in the order it was read. The outer
    // SET tag replaces the implicit [0] tag, since the signature covers that form.
    signedBytes.clear();
    for (const auto& a : si.AuthenticatedAttributes) {
      signedBytes += der::Sequence({der::OID(a.Type), der::TLV(der::kSet, a.Value)});
    }
    signedBytes = der::TLV(der::kSet, signedBytes);
  }
  // A null store skips the chain check, and only the signature is verified.
  if (store != nullptr) {
    if (auto st = VerifyChain(*cert, p.Certificates, store, signingTime); !st) return st;
  }
  auto alg = SignatureAlgorithmFor(si.DigestEncryptionAlgorithm, si.DigestAlgorithm);
  if (!alg) return Fail(alg.error());
  return CheckSignature(*cert, *alg, signedBytes, si.EncryptedDigest);
}

}  // namespace

// Signers are verified in order and the first failure is returned.
Status PKCS7::VerifyWithChain(X509_STORE* truststore) const {
  if (Signers.empty()) return Fail("pkcs7: Message has no signers");
  for (const auto& si : Signers) {
    if (auto st = VerifySigner(*this, si, truststore); !st) return st;
  }
  return {};
}

}  // namespace pkcs7
