// CMS (PKCS #7) SignedData: the builder that produces a PDF signature's
// detached signature, the certificates-only structure used to size the
// reservation, and the parser/verifier that a returned RFC 3161 timestamp
// token goes through. Everything written is DER; BER input is normalised to
// DER before it is parsed.
//
// Only hashing, key operations and X.509 parsing come from OpenSSL; the ASN.1
// structures are assembled here with der.h so their exact bytes (attribute
// order, implicit tags, absent parameters) are under our control.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509_vfy.h>

#include "common/crypto.h"
#include "common/error.h"
#include "pkcs7/der.h"

namespace pkcs7 {

using der::ObjectIdentifier;

extern const ObjectIdentifier OIDData;
extern const ObjectIdentifier OIDSignedData;
extern const ObjectIdentifier OIDEnvelopedData;
extern const ObjectIdentifier OIDEncryptedData;
extern const ObjectIdentifier OIDAttributeContentType;
extern const ObjectIdentifier OIDAttributeMessageDigest;
extern const ObjectIdentifier OIDAttributeSigningTime;
extern const ObjectIdentifier OIDDigestAlgorithmSHA1;
extern const ObjectIdentifier OIDDigestAlgorithmSHA256;
extern const ObjectIdentifier OIDDigestAlgorithmSHA384;
extern const ObjectIdentifier OIDDigestAlgorithmSHA512;
extern const ObjectIdentifier OIDDigestAlgorithmDSA;
extern const ObjectIdentifier OIDDigestAlgorithmDSASHA1;
extern const ObjectIdentifier OIDDigestAlgorithmECDSASHA1;
extern const ObjectIdentifier OIDDigestAlgorithmECDSASHA256;
extern const ObjectIdentifier OIDDigestAlgorithmECDSASHA384;
extern const ObjectIdentifier OIDDigestAlgorithmECDSASHA512;
extern const ObjectIdentifier OIDEncryptionAlgorithmRSA;
extern const ObjectIdentifier OIDEncryptionAlgorithmRSASHA1;
extern const ObjectIdentifier OIDEncryptionAlgorithmRSASHA256;
extern const ObjectIdentifier OIDEncryptionAlgorithmRSASHA384;
extern const ObjectIdentifier OIDEncryptionAlgorithmRSASHA512;
extern const ObjectIdentifier OIDEncryptionAlgorithmECDSAP256;
extern const ObjectIdentifier OIDEncryptionAlgorithmECDSAP384;
extern const ObjectIdentifier OIDEncryptionAlgorithmECDSAP521;
extern const ObjectIdentifier OIDEncryptionAlgorithmEDDSA25519;

// Sentinel for a digest OID the builder cannot hash with. Its text is the
// historical one of this package and does not describe the cause well;
// callers match it with common::Is.
extern const common::Error ErrUnsupportedAlgorithm;

// An attribute supplied by a caller: Value is the complete DER encoding of
// the one value (an OID, an OCTET STRING, a time, a record...), copied as is.
// In a parsed signerInfo, Value holds the content of the attribute's SET,
// which for the usual single-valued attribute is that value's encoding.
struct Attribute {
  ObjectIdentifier Type;
  std::string Value;
};

struct SignerInfoConfig {
  std::vector<Attribute> ExtraSignedAttributes;
  std::vector<Attribute> ExtraUnsignedAttributes;
  bool SkipCertificates = false;
  // No signing-time attribute: a signature whose time is claimed elsewhere
  // (the PDF's /M, a timestamp) must not carry a second, unproven one.
  bool SkipSigningTime = false;
};

struct issuerAndSerial {
  std::string IssuerName;    // raw DER Name
  std::string SerialNumber;  // content octets of the INTEGER
};

struct signerInfo {
  int Version = 1;
  issuerAndSerial IssuerAndSerialNumber;
  ObjectIdentifier DigestAlgorithm;
  std::vector<Attribute> AuthenticatedAttributes;  // in encoding order
  ObjectIdentifier DigestEncryptionAlgorithm;
  std::string EncryptedDigest;
  std::vector<Attribute> UnauthenticatedAttributes;  // in encoding order

  // The attribute's value (the SET content), or "" with found=false.
  std::string_view FindSignedAttribute(const ObjectIdentifier& type, bool* found) const;
};

// Replaces the signer's unsigned attributes by attrs, in DER order (the
// timestamp token is added this way once the signature exists).
common::Status SetUnauthenticatedAttributes(signerInfo& si, const std::vector<Attribute>& attrs);

struct contentInfo {
  ObjectIdentifier ContentType;
  std::string Content;  // complete DER of the [0] EXPLICIT content; "" = absent
};

struct signedData {
  int Version = 1;
  std::vector<ObjectIdentifier> DigestAlgorithmIdentifiers;
  contentInfo ContentInfo;
  std::string Certificates;  // concatenated DER certificates
  std::string CRLs;          // concatenated DER CRLs (never written)
  std::vector<signerInfo> SignerInfos;
};

// The builder.
class SignedData {
 public:
  // data is the content to sign; the content info carries it as an OCTET
  // STRING until Detach() removes it.
  static common::Result<SignedData> NewSignedData(std::string_view data);

  // A detached signature over content the caller has already hashed with
  // the digest algorithm set before AddSignerChain. The content is never
  // handed over, so a very large document is not copied for the signature;
  // the result is the same as NewSignedData(content) followed by Detach().
  static common::Result<SignedData> NewDetachedFromDigest(std::string messageDigest);

  // digestOid; SHA-1 until changed.
  void SetDigestAlgorithm(const ObjectIdentifier& d) { digestOid = d; }
  const ObjectIdentifier& DigestAlgorithm() const { return digestOid; }

  // Adds one signer. parents are the issuers of ee in order (may be empty).
  // The signer may also implement common::RawAttributesSigner.
  common::Status AddSignerChain(const common::Certificate& ee, std::shared_ptr<common::Signer> signer,
                                const std::vector<common::Certificate>& parents,
                                const SignerInfoConfig& config);
  // The same with a bare OpenSSL private key: DSA keys sign here, other key
  // kinds sign through a software signer.
  common::Status AddSignerChain(const common::Certificate& ee, common::PublicKey privateKey,
                                const std::vector<common::Certificate>& parents,
                                const SignerInfoConfig& config);

  // Makes the signature detached: the content info becomes {data}.
  void Detach();

  signedData& GetSignedData() { return sd; }
  const signedData& GetSignedData() const { return sd; }
  const std::string& MessageDigest() const { return messageDigest; }

  // The DER ContentInfo {signedData, [0] SignedData}.
  common::Result<std::string> Finish();

 private:
  struct KeyRef;
  common::Status addSigner(const common::Certificate& ee, const KeyRef& key,
                           const std::vector<common::Certificate>& parents,
                           const SignerInfoConfig& config);
  static common::Result<std::string> signAttributes(const std::vector<Attribute>& attrs, const KeyRef& key,
                                                    common::Hash hash);

  signedData sd;
  std::vector<common::Certificate> certs;
  std::string data;
  std::string messageDigest;
  bool digestGiven = false;  // messageDigest came from the caller
  ObjectIdentifier digestOid;
  ObjectIdentifier encryptionOid;
};

// DER of a certificates-only SignedData carrying certDER.
common::Result<std::string> DegenerateCertificate(std::string_view certDER);

// Reported when the message digest attribute does not match the content.
class MessageDigestMismatchError : public common::ErrorDetail {
 public:
  std::string ExpectedDigest;
  std::string ActualDigest;
};

// A parsed SignedData.
class PKCS7 {
 public:
  std::string Content;  // encapsulated content; "" when detached
  std::vector<common::Certificate> Certificates;
  std::vector<std::string> CRLs;  // raw DER CertificateLists
  std::vector<signerInfo> Signers;
  signedData raw;

  // Verifies every signer; truststore may be null (no chain verification).
  common::Status VerifyWithChain(X509_STORE* truststore) const;
  common::Status Verify() const { return VerifyWithChain(nullptr); }
};

common::Result<PKCS7> Parse(std::string_view data);

// Normalises BER (indefinite lengths, non-minimal lengths) to DER.
common::Result<std::string> ber2der(std::string_view ber);

// The hash of a digest OID (see the builder), or ErrUnsupportedAlgorithm.
common::Result<common::Hash> HashForOID(const ObjectIdentifier& oid);

}  // namespace pkcs7
