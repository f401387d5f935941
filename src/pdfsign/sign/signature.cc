// The signature dictionary, its reservation, the CMS that fills it, and the
// signature fields the input already has.
#include <iterator>

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "common/log.h"
#include "common/text.h"
#include "pdfsign/sign/context.h"

namespace pdfsign::sign {

namespace {

// Builds the signature dictionary with a zero-filled /Contents reservation, sizes that
// reservation, and fills it with a CMS or timestamp token once the document bytes are fixed. The
// placeholder embeds SignatureMaxLength zeros, so computeSignatureMaxLength must settle that
// length before the placeholder is written. createSignature hashes the two ByteRange pieces where
// they lie across InputFile and OutputBuffer, and replaceSignature writes the hex into the gap.
// When the hex outgrows the reservation, the base grows and signing starts again through SignPDF,
// while fetchRevocationData's flag keeps a second run from fetching again.
const pkcs7::ObjectIdentifier kOIDSigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};
const pkcs7::ObjectIdentifier kOIDSigningCertificate{1, 2, 840, 113549, 1, 9, 16, 2, 12};
const pkcs7::ObjectIdentifier kOIDTimestampToken{1, 2, 840, 113549, 1, 9, 16, 2, 14};

// The reservation for the signature value, by the hash of the certificate's
// own signature algorithm (a stand-in for the key size the issuer used).
uint32_t SignatureAlgorithmTerm(const common::Certificate& cert) {
  // Unknown algorithms add nothing, so such a certificate relies on the base and the other terms
  // alone.
  switch (X509_get_signature_nid(cert.x509())) {
    case NID_sha1WithRSAEncryption:
    case NID_ecdsa_with_SHA1:
    case NID_dsaWithSHA1:
      return 256;
    case NID_sha256WithRSAEncryption:
    case NID_ecdsa_with_SHA256:
    case NID_dsa_with_SHA256:
      return 512;
    case NID_sha384WithRSAEncryption:
    case NID_ecdsa_with_SHA384:
      return 768;
    case NID_sha512WithRSAEncryption:
    case NID_ecdsa_with_SHA512:
      return 1024;
    default:
      return 0;
  }
}

// The DER length of the issuer name, doubled by the caller because /Contents holds hex; 0 when
// encoding fails, so a bad name only shrinks the estimate.
size_t RawIssuerLength(const common::Certificate& cert) {
  int n = i2d_X509_NAME(X509_get_issuer_name(cert.x509()), nullptr);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// A null result makes createSignaturePlaceholder leave /DigestMethod out.
const char* DigestMethodName(common::Hash h) {
  switch (h) {
    case common::Hash::SHA1: return "SHA1";
    case common::Hash::SHA256: return "SHA256";
    case common::Hash::SHA384: return "SHA384";
    case common::Hash::SHA512: return "SHA512";
    default: return nullptr;
  }
}

}  // namespace

// An empty identifier for any other hash; createSigningCertificateAttribute treats that as a
// failure.
pkcs7::ObjectIdentifier getOIDFromHashAlgorithm(common::Hash h) {
  switch (h) {
    case common::Hash::SHA1: return pkcs7::OIDDigestAlgorithmSHA1;
    case common::Hash::SHA256: return pkcs7::OIDDigestAlgorithmSHA256;
    case common::Hash::SHA384: return pkcs7::OIDDigestAlgorithmSHA384;
    case common::Hash::SHA512: return pkcs7::OIDDigestAlgorithmSHA512;
    default: return {};
  }
}

// Shared by the signature and document-timestamp dictionaries so both name the same builder.
std::string SignContext::createPropBuild() const {
  return " /Prop_Build <<\n   /App << /Name /Orlenta#20PDFSign >>\n >>\n";
}

std::string SignContext::createSignaturePlaceholder() const {
  std::string b;
  auto out = std::back_inserter(b);
  b += "<<\n /Type /Sig\n /Filter /Adobe.PPKLite\n";
  // The SubFilter follows the level: legacy gets PKCS#7 detached, every baseline level gets CAdES
  // detached.
  b += SignData.Level == Level::Legacy ? " /SubFilter /adbe.pkcs7.detached\n" : " /SubFilter /ETSI.CAdES.detached\n";
  b += createPropBuild();
  b += " ";
  b += kByteRangePlaceholder;
  b += " /Contents<";
  // The zeros are the reservation that replaceSignature later overwrites; the ByteRange gap starts
  // at the '<' and covers SignatureMaxLength plus the two brackets.
  b.append(SignatureMaxLength, '0');
  b += ">\n";
  uint32_t kind = SignData.Signature.CertType;
  // Only certification and usage-rights signatures carry a /Reference; approval and timestamp
  // kinds get none.
  if (kind == CertificationSignature || kind == UsageRightsSignature) {
    b += " /Reference [\n << /Type /SigRef\n";
    if (kind == CertificationSignature) {
      b += " /TransformMethod /DocMDP\n /TransformParams <<\n   /Type /TransformParams\n";
      fmt::format_to(out, "   /P {}", SignData.Signature.DocMDPPerm);
      b += "   /V /1.2\n";
    } else {
      b += "   /TransformMethod /UR3\n   /TransformParams <<\n     /Type /TransformParams\n     /V /2.2\n";
    }
    if (const char* m = DigestMethodName(hash())) fmt::format_to(out, "   /DigestMethod /{}\n", m);
    b += "   >>\n >> ]";
  }
  const auto& info = SignData.Signature.Info;
  // Empty info strings are left out rather than written as empty PDF strings.
  if (!info.Name.empty()) b += " /Name " + pdfString(info.Name) + "\n";
  if (!info.Location.empty()) b += " /Location " + pdfString(info.Location) + "\n";
  if (!info.Reason.empty()) b += " /Reason " + pdfString(info.Reason) + "\n";
  if (!info.ContactInfo.empty()) b += " /ContactInfo " + pdfString(info.ContactInfo) + "\n";
  // A baseline signature claims its time in /M only (the CMS carries none),
  // timestamp or not; the legacy form leaves it to the timestamp.
  const bool writeM = SignData.Level != Level::Legacy || SignData.Embed.TSA.URL.empty();
  // A zero date writes no /M even when writeM is true.
  if (writeM && !info.Date.IsZero()) b += " /M " + pdfDateTime(info.Date) + "\n";
  b += ">>\n";
  return b;
}

// A document timestamp carries no /Reference, info entries or /M; its only content is the RFC 3161
// token.
std::string SignContext::createTimestampPlaceholder() const {
  std::string b = "<<\n /Type /DocTimeStamp\n /Filter /Adobe.PPKLite\n /SubFilter /ETSI.RFC3161\n";
  b += createPropBuild();
  b += " ";
  b += kByteRangePlaceholder;
  b += " /Contents<";
  b.append(SignatureMaxLength, '0');
  b += ">\n>>\n";
  return b;
}

// Only direct entries of /AcroForm /Fields with /FT /Sig are recorded, by object number and
// generation; kids of non-signature fields are not visited. A missing form or /Fields array yields
// an empty list, and any exception from reading the objects becomes an InvalidArgument failure.
common::Result<std::vector<ExistingSignature>> SignContext::fetchExistingSignatures() {
  std::vector<ExistingSignature> found;
  try {
    QPDFObjectHandle form = PDFReader->Trailer().getKey("/Root").getKey("/AcroForm");
    if (!form.isDictionary()) return found;
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!fields.isArray()) return found;
    int n = fields.getArrayNItems();
    for (int i = 0; i < n; i++) {
      QPDFObjectHandle f = fields.getArrayItem(i);
      if (!f.isDictionary() || !f.getKey("/FT").isNameAndEquals("/Sig")) continue;
      QPDFObjGen og = f.getObjGen();
      found.push_back(ExistingSignature{static_cast<uint32_t>(og.getObj()), og.getGen()});
    }
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the form fields: {}", e.what()));
  }
  return found;
}

common::Status SignContext::fetchRevocationData() {
  // The flag is set before any check, so every later call in this context returns at once,
  // including after an early exit or a failed fetch.
  if (revocationFetched) return common::Ok();
  revocationFetched = true;
  // A baseline signature keeps its validation data in the document's DSS,
  // fetched after its timestamp, not inside the CMS.
  if (SignData.Level != Level::Legacy) return common::Ok();
  if (!SignData.Embed.RevocationFunction || SignData.Embed.CertificateChains.empty()) return common::Ok();
  StageTimer timer(SignData.OnStage, Stage::Revocation);
  const auto& chain = SignData.Embed.CertificateChains.front();
  // Each certificate of the first chain is paired with the next one as its issuer and the last
  // with none: for [leaf, intermediate, root] the calls are (leaf, intermediate), (intermediate,
  // root), (root, null). Results accumulate into Embed.RevocationData.
  for (size_t i = 0; i < chain.size(); i++) {
    const common::Certificate* issuer = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    if (auto st = SignData.Embed.RevocationFunction(chain[i], issuer, SignData.Embed.RevocationData); !st) {
      return common::Fail(common::Errorf("failed to fetch revocation data: {}", common::W(st.error())));
    }
  }
  return common::Ok();
}

common::Status SignContext::computeSignatureMaxLength() {
  // Recomputed from the base on every call, so a retry with a larger SignatureMaxLengthBase starts
  // clean.
  SignatureMaxLength = SignatureMaxLengthBase;
  if (SignData.Signature.CertType != TimeStampSignature) {
    const auto& cert = SignData.Signer.Certificate;
    if (cert.empty()) return common::Fail("certificate is required");
    SignatureMaxLength += SignatureAlgorithmTerm(cert);
    // Hex doubles each byte; four characters per digest byte leave room for the digest twice, e.g.
    // SHA-256's 32 bytes add 128.
    SignatureMaxLength += static_cast<uint32_t>(common::HashSize(hash()) * 4);
    auto degenerated = pkcs7::DegenerateCertificate(cert.der());
    if (!degenerated) return common::Fail(common::Errorf("failed to degenerate certificate: {}", common::W(degenerated.error())));
    SignatureMaxLength += static_cast<uint32_t>(degenerated->size() * 2);
    SignatureMaxLength += static_cast<uint32_t>(RawIssuerLength(cert) * 2);
    if (!SignData.Embed.CertificateChains.empty()) {
      const auto& chain = SignData.Embed.CertificateChains.front();
      // The chain's first element is skipped because the signer's own certificate was counted just
      // above.
      for (size_t i = 1; i < chain.size(); i++) {
        auto d = pkcs7::DegenerateCertificate(chain[i].der());
        if (!d) return common::Fail(common::Errorf("failed to degenerate certificate in chain: {}", common::W(d.error())));
        SignatureMaxLength += static_cast<uint32_t>(d->size() * 2);
      }
    }
    for (const auto& crl : SignData.Embed.RevocationData.CRL) SignatureMaxLength += static_cast<uint32_t>(crl.size() * 2);
    for (const auto& ocsp : SignData.Embed.RevocationData.OCSP) SignatureMaxLength += static_cast<uint32_t>(ocsp.size() * 2);
  }
  if (!SignData.Embed.TSA.URL.empty()) SignatureMaxLength += kTimestampReservation;
  // PDF/A caps the length of a string; revocation data that would take
  // /Contents past it is stored in the DSS instead, where a validator finds
  // it just as well.
  auto& revocation = SignData.Embed.RevocationData;
  // Only the legacy form keeps revocation data in the CMS, so only it can be moved here, and not
  // when keepRevocationInCMS asks otherwise.
  if (PDFA && !keepRevocationInCMS && SignatureMaxLength > kPDFAMaxContentsHex && SignData.Level == Level::Legacy &&
      (!revocation.CRL.empty() || !revocation.OCSP.empty())) {
    common::log::Printf("[PDF/A] /Contents would need {} characters (limit {}); revocation data goes to the DSS",
                        SignatureMaxLength, kPDFAMaxContentsHex);
    movedRevocation = std::move(revocation);
    revocation = {};
    // The recursion ends after one step: revocation is now empty, so the condition cannot hold
    // again.
    return computeSignatureMaxLength();
  }
  return common::Ok();
}

common::Result<pkcs7::Attribute> SignContext::createSigningCertificateAttribute() const {
  namespace der = pkcs7::der;
  common::Hash h = hash();
  std::string certHash = common::Digest(h, SignData.Signer.Certificate.der());
  std::string id;
  const bool baseline = SignData.Level != Level::Legacy;
  // A SHA-256 hash, and SHA-1 in the legacy form, are written as the bare hash with the algorithm
  // left implicit; any other hash, SHA-1 in a baseline signature included, names its algorithm.
  // Thus legacy SHA-1 gives the v1 attribute, baseline SHA-1 and SHA-384 give v2 with an
  // algorithm, and SHA-256 gives v2 without one.
  if (h == common::Hash::SHA256 || (h == common::Hash::SHA1 && !baseline)) {
    id = der::Sequence({der::OctetString(certHash)});
  } else {
    pkcs7::ObjectIdentifier oid = getOIDFromHashAlgorithm(h);
    if (oid.empty()) return common::Fail(fmt::format("no object identifier for {}", common::HashName(h)));
    id = der::Sequence({der::Sequence({der::OID(oid)}), der::OctetString(certHash)});
  }
  // Wrapped as a sequence holding a one-element sequence of certificate identifiers.
  std::string value = der::Sequence({der::Sequence({id})});
  // Baseline signatures use signing-certificate-v2 whatever the hash.
  const bool v1 = h == common::Hash::SHA1 && !baseline;
  return pkcs7::Attribute{v1 ? kOIDSigningCertificate : kOIDSigningCertificateV2, value};
}

common::Result<std::string> SignContext::createSignature() {
  // The signed content is the output without the /Contents gap; both
  // ranges are hashed where they lie, so the document is never copied.
  const auto& br = ByteRangeValues;
  // Checks the first range starts at 0, neither length is negative, the second range does not
  // start before the first ends, and the whole span fits the output: {0, 1000, 9194, 500} needs
  // offset() of at least 9694.
  if (br[0] != 0 || br[1] < 0 || br[2] < br[1] || br[3] < 0 ||
      static_cast<uint64_t>(br[2]) + static_cast<uint64_t>(br[3]) > static_cast<uint64_t>(offset())) {
    return common::Fail("byte range outside the document");
  }
  const std::string digest = DigestRanges(hash(), InputFile, OutputBuffer, br);

  // A document timestamp's /Contents is the authority's token over the document digest itself,
  // with no CMS of the signer's.
  if (SignData.Signature.CertType == TimeStampSignature) {
    auto resp = GetTSAForDigest(SignData.Embed.TSA, hash(), digest);
    if (!resp) return common::Fail(common::Errorf("get timestamp: {}", common::W(resp.error())));
    auto ts = ParseTimestampResponseFor(*resp, digest);
    if (!ts) return common::Fail(common::Errorf("parse timestamp: {}", common::W(ts.error())));
    return ts->RawToken;
  }

  auto sd = pkcs7::SignedData::NewDetachedFromDigest(digest);
  if (!sd) return common::Fail(common::Errorf("new signed data: {}", common::W(sd.error())));
  sd->SetDigestAlgorithm(getOIDFromHashAlgorithm(hash()));

  pkcs7::SignerInfoConfig config;
  if (SignData.Level == Level::Legacy) {
    // The legacy form signs the revocation archival attribute into the CMS, whatever
    // RevocationData holds after any move to the DSS.
    config.ExtraSignedAttributes.push_back(
        pkcs7::Attribute{revocation::OIDRevocationInfoArchival, SignData.Embed.RevocationData.Marshal()});
  } else {
    config.SkipSigningTime = true;
  }
  auto signingCert = createSigningCertificateAttribute();
  if (!signingCert) return common::Fail(common::Errorf("new signed data: {}", common::W(signingCert.error())));
  config.ExtraSignedAttributes.push_back(*signingCert);

  std::vector<common::Certificate> parents;
  // The signer's parents are the first chain without its first element, and only when it has at
  // least two certificates.
  if (!SignData.Embed.CertificateChains.empty() && SignData.Embed.CertificateChains.front().size() >= 2) {
    const auto& chain = SignData.Embed.CertificateChains.front();
    parents.assign(chain.begin() + 1, chain.end());
  }
  if (!SignData.Signer.Key) return common::Fail(common::Errorf("add signer chain: {}", "no signer"));
  {
    StageTimer timer(SignData.OnStage, Stage::TokenSignature);
    if (auto st = sd->AddSignerChain(SignData.Signer.Certificate, SignData.Signer.Key, parents, config); !st) {
      return common::Fail(common::Errorf("add signer chain: {}", common::W(st.error())));
    }
  }

  if (!SignData.Embed.TSA.URL.empty()) {
    auto& signers = sd->GetSignedData().SignerInfos;
    if (signers.empty()) return common::Fail("add signer chain: no signer was added");
    // The timestamp covers the hash of the first signer's signature value, so it must follow
    // AddSignerChain.
    const std::string stampDigest = common::Digest(hash(), signers.front().EncryptedDigest);
    StageTimer timer(SignData.OnStage, Stage::Timestamp);
    auto resp = GetTSAForDigest(SignData.Embed.TSA, hash(), stampDigest);
    if (!resp) return common::Fail(common::Errorf("get timestamp: {}", common::W(resp.error())));
    auto ts = ParseTimestampResponseFor(*resp, stampDigest);
    if (!ts) return common::Fail(common::Errorf("parse timestamp: {}", common::W(ts.error())));
    auto token = pkcs7::Parse(ts->RawToken);
    if (!token) return common::Fail(common::Errorf("parse timestamp token: {}", common::W(token.error())));
    // The token is stored as an unsigned attribute, which leaves the signature value just made
    // unchanged.
    if (auto st = pkcs7::SetUnauthenticatedAttributes(signers.front(), {pkcs7::Attribute{kOIDTimestampToken, ts->RawToken}});
        !st) {
      return common::Fail(common::Errorf("parse timestamp token: {}", common::W(st.error())));
    }
  }
  return sd->Finish();
}

common::Status SignContext::replaceSignature() {
  auto der = createSignature();
  if (!der) return common::Fail(common::Errorf("failed to create signature: {}", common::W(der.error())));
  std::string hex = common::HexLower(*der);
  if (hex.size() > SignatureMaxLength) {
    common::log::Line("Signature too long, retrying with increased buffer size.");
    // The base grows by the overflow plus two, e.g. hex of 9000 against 8192 adds 810, and SignPDF
    // builds the whole update again with the larger reservation.
    SignatureMaxLengthBase += static_cast<uint32_t>(hex.size() - SignatureMaxLength + 2);
    return SignPDF();
  }
  std::string filled = "<" + hex;
  // Padding with '0' keeps the written value exactly SignatureMaxLength long, so no offset after
  // the gap moves.
  filled.append(SignatureMaxLength - hex.size(), '0');
  filled += ">";
  // The gap always lies in the update, after the input.
  OutputBuffer.replace(static_cast<size_t>(ByteRangeValues[1]) - InputFile.size(), filled.size(), filled);
  return common::Ok();
}

}  // namespace pdfsign::sign
