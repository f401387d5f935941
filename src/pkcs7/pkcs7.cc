/*
 * Builds a DER-encoded CMS SignedData. A builder is created either with the content or with a
 * digest the caller already computed. Each AddSignerChain call checks the certificate chain, picks
 * the digest and signature algorithms, builds and sorts the signed attributes, signs their SET OF
 * encoding and appends a signerInfo. Finish then encodes the collected certificates and wraps
 * everything in a ContentInfo. The digest algorithm must be set before a signer is added, because
 * addSigner reads it for both the message digest and the signature algorithm.
 * DegenerateCertificate separately produces a certificates-only SignedData with no signer.
 */
#include "pkcs7/pkcs7.h"
#include "pkcs7/x509_fields.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/text.h"

namespace pkcs7 {

using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;

// Each constant lists the arcs of one object identifier; HashForOID and EncryptionOID compare them
// by value.
const ObjectIdentifier OIDData{1, 2, 840, 113549, 1, 7, 1};
const ObjectIdentifier OIDSignedData{1, 2, 840, 113549, 1, 7, 2};
const ObjectIdentifier OIDEnvelopedData{1, 2, 840, 113549, 1, 7, 3};
const ObjectIdentifier OIDEncryptedData{1, 2, 840, 113549, 1, 7, 6};
const ObjectIdentifier OIDAttributeContentType{1, 2, 840, 113549, 1, 9, 3};
const ObjectIdentifier OIDAttributeMessageDigest{1, 2, 840, 113549, 1, 9, 4};
const ObjectIdentifier OIDAttributeSigningTime{1, 2, 840, 113549, 1, 9, 5};
const ObjectIdentifier OIDDigestAlgorithmSHA1{1, 3, 14, 3, 2, 26};
const ObjectIdentifier OIDDigestAlgorithmSHA256{2, 16, 840, 1, 101, 3, 4, 2, 1};
const ObjectIdentifier OIDDigestAlgorithmSHA384{2, 16, 840, 1, 101, 3, 4, 2, 2};
const ObjectIdentifier OIDDigestAlgorithmSHA512{2, 16, 840, 1, 101, 3, 4, 2, 3};
const ObjectIdentifier OIDDigestAlgorithmDSA{1, 2, 840, 10040, 4, 1};
const ObjectIdentifier OIDDigestAlgorithmDSASHA1{1, 2, 840, 10040, 4, 3};
const ObjectIdentifier OIDDigestAlgorithmECDSASHA1{1, 2, 840, 10045, 4, 1};
const ObjectIdentifier OIDDigestAlgorithmECDSASHA256{1, 2, 840, 10045, 4, 3, 2};
const ObjectIdentifier OIDDigestAlgorithmECDSASHA384{1, 2, 840, 10045, 4, 3, 3};
const ObjectIdentifier OIDDigestAlgorithmECDSASHA512{1, 2, 840, 10045, 4, 3, 4};
const ObjectIdentifier OIDEncryptionAlgorithmRSA{1, 2, 840, 113549, 1, 1, 1};
const ObjectIdentifier OIDEncryptionAlgorithmRSASHA1{1, 2, 840, 113549, 1, 1, 5};
const ObjectIdentifier OIDEncryptionAlgorithmRSASHA256{1, 2, 840, 113549, 1, 1, 11};
const ObjectIdentifier OIDEncryptionAlgorithmRSASHA384{1, 2, 840, 113549, 1, 1, 12};
const ObjectIdentifier OIDEncryptionAlgorithmRSASHA512{1, 2, 840, 113549, 1, 1, 13};
const ObjectIdentifier OIDEncryptionAlgorithmECDSAP256{1, 2, 840, 10045, 3, 1, 7};
const ObjectIdentifier OIDEncryptionAlgorithmECDSAP384{1, 3, 132, 0, 34};
const ObjectIdentifier OIDEncryptionAlgorithmECDSAP521{1, 3, 132, 0, 35};
const ObjectIdentifier OIDEncryptionAlgorithmEDDSA25519{1, 3, 101, 112};

// HashForOID returns this for any OID outside its list, and addSigner passes it on unchanged.
const common::Error ErrUnsupportedAlgorithm = common::Error::New(
    "pkcs7: cannot decrypt data: only RSA, DES, DES-EDE3, AES-256-CBC and AES-128-GCM supported");

// The name of the interface a key must implement to sign here.
static constexpr const char* kSignerInterface = "common::Signer";

// Maps a digest or combined signature OID to the hash used for the message digest. ECDSA-with-SHAx
// yields its SHA part, and the two DSA OIDs and the plain RSA encryption OID give SHA-1. Any other
// OID fails, including the RSA-with-SHAx ones.
Result<common::Hash> HashForOID(const ObjectIdentifier& oid) {
  if (oid == OIDDigestAlgorithmSHA1 || oid == OIDDigestAlgorithmECDSASHA1 || oid == OIDDigestAlgorithmDSA ||
      oid == OIDDigestAlgorithmDSASHA1 || oid == OIDEncryptionAlgorithmRSA) {
    return common::Hash::SHA1;
  }
  if (oid == OIDDigestAlgorithmSHA256 || oid == OIDDigestAlgorithmECDSASHA256) return common::Hash::SHA256;
  if (oid == OIDDigestAlgorithmSHA384 || oid == OIDDigestAlgorithmECDSASHA384) return common::Hash::SHA384;
  if (oid == OIDDigestAlgorithmSHA512 || oid == OIDDigestAlgorithmECDSASHA512) return common::Hash::SHA512;
  return Fail(ErrUnsupportedAlgorithm);
}

namespace {

// An attribute encodes as SEQUENCE { type, SET { Value } }. Value is placed inside the SET
// unchanged, so it must already be a complete DER element.
std::string EncodeAttribute(const Attribute& a) { return der::Sequence({der::OID(a.Type), der::TLV(der::kSet, a.Value)}); }

// Attributes in DER SET OF order, by their complete encodings.
std::vector<Attribute> SortAttributes(std::vector<Attribute> attrs) {
  // Each attribute is encoded once, up front, so the sort compares ready strings. Pairs with equal
  // encodings fall back to comparing the index, so duplicates keep their input order.
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) keyed.emplace_back(EncodeAttribute(attrs[i]), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<Attribute> out;
  out.reserve(attrs.size());
  // attrs was taken by value, so moving out of it leaves the caller's vector untouched.
  for (auto& [enc, i] : keyed) out.push_back(std::move(attrs[i]));
  return out;
}

// Writes no enclosing tag. Callers add the [0] or [1] implicit tag, or a universal SET tag, so the
// same bytes serve both the stored signerInfo and the signed SET OF.
std::string ConcatAttributes(const std::vector<Attribute>& attrs) {
  std::string out;
  for (const auto& a : attrs) out += EncodeAttribute(a);
  return out;
}

// Returns EVP_PKEY_NONE for an empty key. EncryptionOID then falls to its default case and reports
// the key as "<nil>".
int KeyType(const common::PublicKey& k) { return k ? EVP_PKEY_get_base_id(k.get()) : EVP_PKEY_NONE; }

std::string KeyTypeName(const common::PublicKey& k) {
  if (!k) return "<nil>";
  const char* n = EVP_PKEY_get0_type_name(k.get());
  return n != nullptr ? n : "unknown";
}

// Writes the fields in SignerInfo order. Each attribute set is omitted entirely when empty and
// otherwise uses a constructed context tag in place of the SET tag. The serial is stored as bare
// content octets and re-wrapped by IntegerContent here, while IssuerName is already a full DER
// Name.
std::string encodeSignerInfo(const signerInfo& si) {
  std::string body = der::Integer(si.Version);
  body += der::Sequence({si.IssuerAndSerialNumber.IssuerName, der::IntegerContent(si.IssuerAndSerialNumber.SerialNumber)});
  body += der::AlgorithmIdentifier(si.DigestAlgorithm);
  if (!si.AuthenticatedAttributes.empty()) body += der::Implicit(0, true, ConcatAttributes(si.AuthenticatedAttributes));
  body += der::AlgorithmIdentifier(si.DigestEncryptionAlgorithm);
  body += der::OctetString(si.EncryptedDigest);
  if (!si.UnauthenticatedAttributes.empty()) {
    body += der::Implicit(1, true, ConcatAttributes(si.UnauthenticatedAttributes));
  }
  return der::TLV(der::kSequence, body);
}

// An empty Content gives SEQUENCE { OID }, the detached form; otherwise Content is an already
// built [0] EXPLICIT element.
std::string encodeContentInfo(const contentInfo& ci) {
  return der::Sequence({der::OID(ci.ContentType), ci.Content});
}

// Digest algorithm identifiers are written in the order addSigner appended them, one per signer,
// with no merging. Certificates and CRLs appear only when non-empty.
std::string encodeSignedData(const signedData& sd) {
  std::string algs;
  for (const auto& oid : sd.DigestAlgorithmIdentifiers) algs += der::AlgorithmIdentifier(oid);
  std::string body = der::Integer(sd.Version);
  body += der::TLV(der::kSet, algs);
  body += encodeContentInfo(sd.ContentInfo);
  if (!sd.Certificates.empty()) body += der::Implicit(0, true, sd.Certificates);
  if (!sd.CRLs.empty()) body += der::Implicit(1, true, sd.CRLs);
  std::string signers;
  for (const auto& si : sd.SignerInfos) signers += encodeSignerInfo(si);
  body += der::TLV(der::kSet, signers);
  return der::TLV(der::kSequence, body);
}

// Calls EVP_PKEY_sign twice: first with a null buffer to learn the maximum length, then to write
// the signature. The string is shrunk afterwards because the produced length can be smaller.
Result<std::string> SignWithDSA(const common::PublicKey& key, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  if (ctx == nullptr) return Fail("pkcs7: DSA sign: no context");
  size_t len = 0;
  std::string sig;
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  bool ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, nullptr, &len, in, digest.size()) > 0;
  if (ok) {
    sig.resize(len);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, digest.size()) > 0;
    sig.resize(len);
  }
  // Freed on success and failure alike, before the result is examined.
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL already encodes the DSA signature as SEQUENCE {r, s}.
  if (!ok) return Fail(Errorf("pkcs7: DSA sign: {}", common::OpenSSLError()));
  return sig;
}

}  // namespace

// Returns the first match. The view points into this signerInfo's storage and stays valid only
// while AuthenticatedAttributes is unchanged; found must not be null.
std::string_view signerInfo::FindSignedAttribute(const ObjectIdentifier& type, bool* found) const {
  for (const auto& a : AuthenticatedAttributes) {
    if (a.Type == type) {
      *found = true;
      return a.Value;
    }
  }
  *found = false;
  return {};
}

// Sorts a copy, so the order of attrs does not matter; the returned Status is always success.
Status SetUnauthenticatedAttributes(signerInfo& si, const std::vector<Attribute>& attrs) {
  si.UnauthenticatedAttributes = SortAttributes(attrs);
  return {};
}

// What signs: a signer object or a bare private key.
struct SignedData::KeyRef {
  // The AddSignerChain overloads set at most one of these two fields. addSigner tries dsaKey first
  // and fails when neither is set.
  std::shared_ptr<common::Signer> signer;
  common::PublicKey dsaKey;  // set only for a bare DSA private key
};

// Keeps data for hashing in addSigner and also embeds it as [0] EXPLICIT OCTET STRING. Detach
// drops only the embedded copy, so the digest is still taken over data.
Result<SignedData> SignedData::NewSignedData(std::string_view data) {
  SignedData s;
  s.sd.Version = 1;
  s.sd.ContentInfo = contentInfo{OIDData, der::Explicit(0, der::OctetString(data))};
  s.data.assign(data);
  s.digestOid = OIDDigestAlgorithmSHA1;
  return s;
}

// No content is stored. digestGiven makes addSigner use messageDigest instead of hashing, and the
// digest's length is checked against the algorithm only when a signer is added.
Result<SignedData> SignedData::NewDetachedFromDigest(std::string messageDigest) {
  if (messageDigest.empty()) return Fail("pkcs7: message digest is empty");
  SignedData s;
  s.sd.Version = 1;
  s.sd.ContentInfo = contentInfo{OIDData, {}};
  s.messageDigest = std::move(messageDigest);
  s.digestGiven = true;
  s.digestOid = OIDDigestAlgorithmSHA1;
  return s;
}

// Clears only the content info. data and messageDigest remain, and the content type stays OIDData,
// so the signature is the same whether this runs before or after AddSignerChain.
void SignedData::Detach() { sd.ContentInfo = contentInfo{OIDData, {}}; }

Status SignedData::AddSignerChain(const common::Certificate& ee, std::shared_ptr<common::Signer> signer,
                                  const std::vector<common::Certificate>& parents, const SignerInfoConfig& config) {
  return addSigner(ee, KeyRef{std::move(signer), nullptr}, parents, config);
}

Status SignedData::AddSignerChain(const common::Certificate& ee, common::PublicKey privateKey,
                                  const std::vector<common::Certificate>& parents, const SignerInfoConfig& config) {
  // A bare DSA key bypasses the Signer interface and is signed by SignWithDSA. A null key leaves
  // both fields empty, and addSigner then reports that the key does not implement the signer
  // interface.
  if (KeyType(privateKey) == EVP_PKEY_DSA) return addSigner(ee, KeyRef{nullptr, std::move(privateKey)}, parents, config);
  std::shared_ptr<common::Signer> signer;
  if (privateKey) signer = std::make_shared<common::SoftwareSigner>(std::move(privateKey));
  return addSigner(ee, KeyRef{std::move(signer), nullptr}, parents, config);
}

namespace {

// Picks the signature algorithm OID from the key type and the digest OID. RSA maps each SHA digest
// to its RSA-with-SHA OID and anything else to plain RSA. EC needs one of the four SHA digests,
// and Ed25519 ignores the digest. Example: an RSA key with OIDDigestAlgorithmSHA256 yields
// OIDEncryptionAlgorithmRSASHA256.
Result<ObjectIdentifier> EncryptionOID(const ObjectIdentifier& digestOid, const common::PublicKey& pub) {
  switch (KeyType(pub)) {
    case EVP_PKEY_RSA:
      if (digestOid == OIDEncryptionAlgorithmRSA) return OIDEncryptionAlgorithmRSA;
      if (digestOid == OIDDigestAlgorithmSHA1) return OIDEncryptionAlgorithmRSASHA1;
      if (digestOid == OIDDigestAlgorithmSHA256) return OIDEncryptionAlgorithmRSASHA256;
      if (digestOid == OIDDigestAlgorithmSHA384) return OIDEncryptionAlgorithmRSASHA384;
      if (digestOid == OIDDigestAlgorithmSHA512) return OIDEncryptionAlgorithmRSASHA512;
      return OIDEncryptionAlgorithmRSA;
    case EVP_PKEY_EC:
      if (digestOid == OIDDigestAlgorithmSHA1) return OIDDigestAlgorithmECDSASHA1;
      if (digestOid == OIDDigestAlgorithmSHA256) return OIDDigestAlgorithmECDSASHA256;
      if (digestOid == OIDDigestAlgorithmSHA384) return OIDDigestAlgorithmECDSASHA384;
      if (digestOid == OIDDigestAlgorithmSHA512) return OIDDigestAlgorithmECDSASHA512;
      return Fail(Errorf("pkcs7: cannot convert ECDSA to oid, unknown digest {}", common::Quote(digestOid.String())));
    case EVP_PKEY_ED25519:
      return OIDEncryptionAlgorithmEDDSA25519;
    default:
      return Fail(Errorf("pkcs7: cannot convert encryption algorithm to oid, unknown key type {}", KeyTypeName(pub)));
  }
}

}  // namespace

Status SignedData::addSigner(const common::Certificate& ee, const KeyRef& key,
                             const std::vector<common::Certificate>& parents, const SignerInfoConfig& config) {
  if (ee.empty()) return Fail("pkcs7: signer certificate is missing");
  // 1. Issuer and serial; the chain must really chain.
  issuerAndSerial ias;
  // Holds the INTEGER's content octets, which encodeSignerInfo re-wraps.
  ias.SerialNumber = SerialContent(ee.x509());
  // parents[0] must verify ee, parents[1] must verify parents[0], and so on. The issuer name is
  // then taken from the first parent's subject rather than from ee's issuer field.
  if (!parents.empty()) {
    const common::Certificate* child = &ee;
    for (const auto& parent : parents) {
      common::PublicKey pub = parent.publicKey();
      if (!pub || X509_verify(child->x509(), pub.get()) != 1) {
        return Fail(Errorf("pkcs7: certificate signature from parent is invalid: {}",
                           common::OpenSSLError("signature does not verify")));
      }
      child = &parent;
    }
    ias.IssuerName = NameDER(X509_get_subject_name(parents.front().x509()));
  } else {
    ias.IssuerName = NameDER(X509_get_issuer_name(ee.x509()));
  }

  // 2-3. Digest algorithm and message digest.
  auto hash = HashForOID(digestOid);
  // Nothing has changed yet at this point, so an unsupported digestOid leaves the builder as it
  // was.
  if (!hash) return Fail(hash.error());

  // 4. Signature algorithm, from the key.
  if (key.dsaKey) {
    // The plain DSA algorithm OID is used whatever digestOid is. encryptionOid is a member, so it
    // holds the algorithm of the most recent signer.
    encryptionOid = OIDDigestAlgorithmDSA;
  } else {
    if (!key.signer) return Fail(Errorf("pkcs7: key does not implement {}", kSignerInterface));
    auto oid = EncryptionOID(digestOid, key.signer->Public());
    if (!oid) return Fail(oid.error());
    encryptionOid = *oid;
  }
  if (!digestGiven) {
    // Recomputed for each signer from the stored data, so it follows whichever digestOid is set
    // when the signer is added.
    messageDigest = common::Digest(*hash, data);
  } else if (messageDigest.size() != common::HashSize(*hash)) {
    // A digest of another algorithm would yield a signature no verifier
    // can ever match against the content.
    return Fail(Errorf("pkcs7: message digest has {} bytes, {} needs {}", messageDigest.size(),
                       common::HashName(*hash), common::HashSize(*hash)));
  }

  // 5-6. Signed attributes, sorted by encoding.
  std::vector<Attribute> signedAttrs;
  // The content type comes from the content info, which both constructors set to OIDData. The
  // message digest is the hash of the content, not of these attributes.
  signedAttrs.push_back({OIDAttributeContentType, der::OID(sd.ContentInfo.ContentType)});
  signedAttrs.push_back({OIDAttributeMessageDigest, der::OctetString(messageDigest)});
  if (!config.SkipSigningTime) {
    // Uses the current system clock, so two runs give different attributes and therefore different
    // signatures.
    signedAttrs.push_back({OIDAttributeSigningTime, der::UTCTime(std::chrono::system_clock::now())});
  }
  // Extra attributes are appended without any check, so one with the type of a built-in attribute
  // yields two entries.
  for (const auto& a : config.ExtraSignedAttributes) signedAttrs.push_back(a);
  // Sorting must come before signing. The signature covers the SET OF bytes in exactly this order,
  // and encodeSignerInfo later writes this same vector, so signer and verifier see identical
  // bytes.
  signedAttrs = SortAttributes(std::move(signedAttrs));

  // 7. Signature.
  auto signature = signAttributes(signedAttrs, key, *hash);
  // On failure the signer list, the digest identifiers and the certificates are all left
  // untouched.
  if (!signature) return Fail(signature.error());

  // 8-9. Only a complete signer changes the structure.
  sd.DigestAlgorithmIdentifiers.push_back(digestOid);
  signerInfo si;
  si.Version = 1;
  si.IssuerAndSerialNumber = std::move(ias);
  si.DigestAlgorithm = digestOid;
  si.AuthenticatedAttributes = std::move(signedAttrs);
  si.DigestEncryptionAlgorithm = encryptionOid;
  si.EncryptedDigest = std::move(*signature);
  // Sorted the same way as the signed attributes; SetUnauthenticatedAttributes can replace them
  // later.
  si.UnauthenticatedAttributes = SortAttributes(config.ExtraUnsignedAttributes);
  sd.SignerInfos.push_back(std::move(si));
  // Certificates are only collected here and encoded in Finish. ee comes first, then its parents
  // in the given order; certificates shared by several signers are added again.
  if (!config.SkipCertificates) {
    certs.push_back(ee);
    certs.insert(certs.end(), parents.begin(), parents.end());
  }
  return {};
}

// Signs the DER SET OF the sorted signed attributes.
Result<std::string> SignedData::signAttributes(const std::vector<Attribute>& attrs, const KeyRef& keyRef,
                                               common::Hash hash) {
  const KeyRef* key = &keyRef;
  // The signature covers the attributes tagged as a universal SET, not the [0] implicit form
  // stored in the signerInfo.
  const std::string setOf = der::TLV(der::kSet, ConcatAttributes(attrs));
  if (key->dsaKey) return SignWithDSA(key->dsaKey, common::Digest(hash, setOf));
  if (!key->signer) return Fail(Errorf("pkcs7: private key does not implement {}", kSignerInterface));
  // A token hashes and signs in one mechanism: hand it the bytes themselves.
  if (auto* raw = dynamic_cast<common::RawAttributesSigner*>(key->signer.get())) {
    return raw->SignRawAttributes(setOf, hash);
  }
  // Ed25519 signs the message, not a digest of it.
  if (KeyType(key->signer->Public()) == EVP_PKEY_ED25519) return key->signer->Sign(setOf, hash);
  // Every other signer receives the digest of the SET OF, with hash naming the algorithm that
  // produced it.
  return key->signer->Sign(common::Digest(hash, setOf), hash);
}

// Rebuilds sd.Certificates from certs on every call, so signers added after an earlier Finish
// still appear. An empty list omits the [0] field; this method never returns an error.
Result<std::string> SignedData::Finish() {
  std::string certBytes;
  for (const auto& c : certs) certBytes += c.der();
  sd.Certificates = std::move(certBytes);
  const std::string inner = encodeSignedData(sd);
  return der::Sequence({der::OID(OIDSignedData), der::Explicit(0, inner)});
}

Result<std::string> DegenerateCertificate(std::string_view certDER) {
  // Only checks that the input parses as one DER element tagged SEQUENCE; the bytes are then
  // copied unchanged into the [0] certificates field.
  if (auto parsed = der::ParseSingle(certDER); !parsed || parsed->tag != der::kSequence) {
    return Fail(Errorf("pkcs7: invalid certificate: {}", parsed ? "not a SEQUENCE" : parsed.error().text()));
  }
  // Writes version 1, an empty digest algorithm SET, a content info holding only the data OID, the
  // certificate, an empty [1] CRL field and an empty signerInfos SET.
  std::string body = der::Integer(1);
  body += der::TLV(der::kSet, "");
  body += der::Sequence({der::OID(OIDData)});
  body += der::Implicit(0, true, certDER);
  body += der::Implicit(1, true, "");
  body += der::TLV(der::kSet, "");
  return der::Sequence({der::OID(OIDSignedData), der::Explicit(0, der::TLV(der::kSequence, body))});
}

}  // namespace pkcs7
