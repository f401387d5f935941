// The level reader: what each signature of a written document reaches, by
// the rules of the PAdES baseline profiles, read from the document's bytes
// alone (the CMS, its timestamp tokens and the DSS), never from what the
// signing run meant to do.
#include "pdfsign/sign/level.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/text.h"
#include "pdfsign/sign/pdf_reader.h"
#include "pdfsign/sign/signatures.h"
#include "pdfsign/revocation/validation.h"
#include "pkcs7/pkcs7.h"
#include "pkcs7/x509_fields.h"

namespace pdfsign::sign {

using Clock = std::chrono::system_clock;

// Legacy is written "none", as is any value outside the listed cases. ParseLevel does not accept
// "none".
std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Legacy: return "none";
    case Level::BB: return "B-B";
    case Level::BT: return "B-T";
    case Level::BLT: return "B-LT";
    case Level::BLTA: return "B-LTA";
  }
  return "none";
}

// The match is exact and case-sensitive, so "b-lt" or "none" gives nullopt.
std::optional<Level> ParseLevel(std::string_view name) {
  for (Level l : {Level::BB, Level::BT, Level::BLT, Level::BLTA}) {
    if (name == LevelName(l)) return l;
  }
  return std::nullopt;
}

// Returns the weakest level among the signatures proper, ignoring document timestamps, by the
// enum's order. It returns Legacy when there are none.
Level LevelReport::Lowest() const {
  std::optional<Level> low;
  for (const auto& s : Signatures) {
    if (s.DocumentTimestamp) continue;
    if (!low || s.Reached < *low) low = s.Reached;
  }
  return low.value_or(Level::Legacy);
}

// Signatures follows the order of the revisions they cover (see ReadRaw), so the last entry that
// is not a document timestamp is the most recently added signature. Null when only document
// timestamps exist.
const SignatureLevel* LevelReport::Newest() const {
  for (auto it = Signatures.rbegin(); it != Signatures.rend(); ++it) {
    if (!it->DocumentTimestamp) return &*it;
  }
  return nullptr;
}

namespace {

const pkcs7::ObjectIdentifier kOIDSigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};
const pkcs7::ObjectIdentifier kOIDSigningCertificate{1, 2, 840, 113549, 1, 9, 16, 2, 12};
const pkcs7::ObjectIdentifier kOIDTimestampToken{1, 2, 840, 113549, 1, 9, 16, 2, 14};

// One signature dictionary as the document holds it.
struct RawSignature {
  std::array<int64_t, 4> br{};
  std::string contents;  // the /Contents string, padding included
  bool docTimestamp = false;
  std::string subFilter;
  bool hasM = false;
  // Returns the offset just past the second signed range, where the revision this signature covers
  // ends.
  int64_t end() const { return br[2] + br[3]; }
};

// A signature timestamp or a document timestamp, checked.
struct Stamp {
  Clock::time_point time;
  common::Certificate signer;
  std::vector<common::Certificate> certs;
};

// The signed bytes of a byte range, when the range is sound: it starts at
// 0 and its gap is exactly the hexadecimal /Contents string.
std::optional<std::string> RangeBytes(std::string_view pdf, const std::array<int64_t, 4>& br) {
  // Example: br [0, 100, 200, 50] in a file of at least 250 bytes needs '<' at 100 and '>' at 199.
  // It yields the first 100 bytes followed by bytes 200 to 249, 150 bytes in all.
  const int64_t len = static_cast<int64_t>(pdf.size());
  if (br[0] != 0 || br[1] <= 0 || br[2] <= br[1] || br[3] < 0 || br[2] + br[3] > len) return std::nullopt;
  if (pdf[static_cast<size_t>(br[1])] != '<' || pdf[static_cast<size_t>(br[2] - 1)] != '>') return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(br[1] + br[3]));
  out.append(pdf.substr(0, static_cast<size_t>(br[1])));
  out.append(pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3])));
  return out;
}

// Collects the signature dictionaries reachable from the form's fields.
void CollectFields(QPDFObjectHandle field, std::set<QPDFObjGen>& seen, std::vector<RawSignature>& out, int depth) {
  // Depth is capped at 32 and each indirect field is visited once, so a cyclic or shared /Kids
  // tree still ends. Only a /V with a four-integer /ByteRange and a string /Contents is kept, and
  // anything else is skipped without error.
  if (depth > 32 || !field.isDictionary()) return;
  if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
  QPDFObjectHandle kids = field.getKey("/Kids");
  if (kids.isArray()) {
    for (int i = 0; i < kids.getArrayNItems(); i++) CollectFields(kids.getArrayItem(i), seen, out, depth + 1);
  }
  QPDFObjectHandle v = field.getKey("/V");
  if (!v.isDictionary()) return;
  QPDFObjectHandle br = v.getKey("/ByteRange");
  QPDFObjectHandle contents = v.getKey("/Contents");
  if (!br.isArray() || br.getArrayNItems() != 4 || !contents.isString()) return;
  RawSignature s;
  for (int i = 0; i < 4; i++) {
    QPDFObjectHandle n = br.getArrayItem(i);
    if (!n.isInteger()) return;
    s.br[static_cast<size_t>(i)] = n.getIntValue();
  }
  s.contents = contents.getStringValue();
  QPDFObjectHandle type = v.getKey("/Type");
  QPDFObjectHandle sub = v.getKey("/SubFilter");
  s.subFilter = sub.isName() ? sub.getName() : "";
  // A document timestamp is recognised by either its /Type or its SubFilter.
  s.docTimestamp = (type.isName() && type.getName() == "/DocTimeStamp") || s.subFilter == "/ETSI.RFC3161";
  s.hasM = v.getKey("/M").isString();
  out.push_back(std::move(s));
}

// The token's own checks: its CMS verifies over its TSTInfo, and the
// TSTInfo stamps digest. Returns the time and the authority's certificates.
std::optional<Stamp> CheckToken(std::string_view token, std::string_view data) {
  auto p = pkcs7::Parse(token);
  if (!p || p->Signers.empty() || p->Certificates.empty()) return std::nullopt;
  // The token's CMS signature over the TSTInfo it carries is checked before that TSTInfo is
  // decoded and relied on.
  if (!p->Verify()) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(p->Content.data());
  std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> info(
      d2i_TS_TST_INFO(nullptr, &in, static_cast<long>(p->Content.size())), TS_TST_INFO_free);
  if (!info) return std::nullopt;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  const EVP_MD* md = EVP_get_digestbyobj(alg->algorithm);
  const ASN1_OCTET_STRING* stamped = TS_MSG_IMPRINT_get_msg(imprint);
  if (md == nullptr || stamped == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // data is hashed with the algorithm the token names, and both the length and the bytes must
  // equal the stamped imprint.
  EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
  if (static_cast<int>(n) != ASN1_STRING_length(stamped) || std::memcmp(digest, ASN1_STRING_get0_data(stamped), n) != 0) {
    return std::nullopt;
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &tm) != 1) return std::nullopt;
  Stamp s;
  // timegm reads the broken-down time as UTC.
  s.time = Clock::from_time_t(timegm(&tm));
  s.certs = p->Certificates;
  const auto& si = p->Signers.front();
  // The authority's certificate is the one whose issuer and serial number match the token's
  // signer. When several match, the last one wins, and with no match the token is rejected.
  for (const auto& c : p->Certificates) {
    if (pkcs7::SerialContent(c.x509()) == si.IssuerAndSerialNumber.SerialNumber &&
        pkcs7::NameDER(X509_get_issuer_name(c.x509())) == si.IssuerAndSerialNumber.IssuerName) {
      s.signer = c;
    }
  }
  if (s.signer.empty()) return std::nullopt;
  return s;
}

// The DER of a CMS without the zero padding that fills its reservation.
std::string_view WithoutPadding(std::string_view contents) {
  // Contents that already parse as one DER element are returned whole. Otherwise the outer
  // SEQUENCE header gives the length. Example: 30 82 01 F4 followed by zeros has two length bytes,
  // a length of 500 and a header of 4, so the first 504 bytes are kept. A header this cannot read
  // returns contents unchanged.
  auto e = pkcs7::der::ParseSingle(contents);
  if (e) return contents;
  if (contents.size() < 2 || static_cast<unsigned char>(contents[0]) != 0x30) return contents;
  size_t len = static_cast<unsigned char>(contents[1]);
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || contents.size() < 2 + n) return contents;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<unsigned char>(contents[2 + i]);
    header += n;
  }
  return contents.substr(0, std::min(contents.size(), header + len));
}

struct Measured {
  Level level = Level::Legacy;
  std::vector<std::string> missing;
  std::optional<Stamp> stamp;  // the signature timestamp, once B-T holds
  std::vector<common::Certificate> cmsCerts;
  common::Certificate signer;
};

// B-B and B-T for one signature.
Measured MeasureBasic(std::string_view pdf, const RawSignature& s) {
  Measured m;
  // Each check below that stops early leaves the level at Legacy with one missing item.
  if (s.subFilter != "/ETSI.CAdES.detached") {
    m.missing.push_back("the SubFilter ETSI.CAdES.detached");
    return m;
  }
  auto signedBytes = RangeBytes(pdf, s.br);
  if (!signedBytes) {
    m.missing.push_back("a byte range that covers the document");
    return m;
  }
  auto p = pkcs7::Parse(WithoutPadding(s.contents));
  if (!p || p->Signers.size() != 1 || !p->Content.empty()) {
    m.missing.push_back("a detached CMS with one signer");
    return m;
  }
  // The CMS is detached, so the range bytes are supplied as its content before Verify.
  p->Content = std::move(*signedBytes);
  if (!p->Verify()) {
    m.missing.push_back("a CMS signature that verifies over the byte range");
    return m;
  }
  const auto& si = p->Signers.front();
  for (const auto& c : p->Certificates) {
    if (pkcs7::SerialContent(c.x509()) == si.IssuerAndSerialNumber.SerialNumber &&
        pkcs7::NameDER(X509_get_issuer_name(c.x509())) == si.IssuerAndSerialNumber.IssuerName) {
      m.signer = c;
    }
  }
  m.cmsCerts = p->Certificates;
  bool found = false;
  std::string_view sc = si.FindSignedAttribute(kOIDSigningCertificateV2, &found);
  bool v1 = false;
  if (!found) {
    sc = si.FindSignedAttribute(kOIDSigningCertificate, &found);
    v1 = found;
  }
  // The certificate hash inside must be the signer's.
  if (!found || m.signer.empty()) {
    m.missing.push_back("a signing-certificate-v2 attribute");
  } else {
    // The check accepts the signer certificate's SHA-256 hash (SHA-1 for the older attribute) or
    // its hash under the signer's digest algorithm. Either hash may appear anywhere in the
    // attribute's bytes.
    auto h = pkcs7::HashForOID(si.DigestAlgorithm);
    const std::string certHash = common::Digest(v1 ? common::Hash::SHA1 : common::Hash::SHA256, m.signer.der());
    const std::string other = h ? common::Digest(*h, m.signer.der()) : std::string();
    if (sc.find(certHash) == std::string_view::npos && (other.empty() || sc.find(other) == std::string_view::npos)) {
      m.missing.push_back("a signing-certificate-v2 attribute naming the signer");
    }
  }
  si.FindSignedAttribute(pkcs7::OIDAttributeSigningTime, &found);
  // A signing-time attribute is listed as a B-B gap, so its presence blocks B-B.
  if (found) m.missing.push_back("no signing-time attribute in the CMS");
  si.FindSignedAttribute(pkcs7::OIDAttributeContentType, &found);
  if (!found) m.missing.push_back("a content-type attribute");
  if (!s.hasM) m.missing.push_back("the signing time in /M");
  // All attribute and /M problems are gathered before returning, so one report lists them
  // together.
  if (!m.missing.empty()) return m;
  m.level = Level::BB;

  // The token must stamp the signature value itself. With several token attributes, the last one's
  // check decides, even when an earlier one passed.
  for (const auto& a : si.UnauthenticatedAttributes) {
    if (a.Type != kOIDTimestampToken) continue;
    m.stamp = CheckToken(a.Value, si.EncryptedDigest);
  }
  if (!m.stamp) {
    m.missing.push_back("a signature timestamp");
    return m;
  }
  m.level = Level::BT;
  return m;
}

// The document's DSS as of one revision: its certificates, OCSP responses
// and CRLs.
struct DSSContents {
  bool present = false;
  std::vector<common::Certificate> certs;
  std::vector<std::string> ocsps, crls;
};

// Streams are decoded with qpdf_dl_generalized. Array items that are not streams are skipped, and
// certificates that do not parse are dropped. Any exception marks the DSS as absent.
DSSContents ReadDSS(PdfReader& reader) {
  DSSContents d;
  try {
    QPDFObjectHandle dss = reader.Trailer().getKey("/Root").getKey("/DSS");
    if (!dss.isDictionary()) return d;
    d.present = true;
    auto streams = [&](const char* key, auto&& each) {
      QPDFObjectHandle a = dss.getKey(key);
      if (!a.isArray()) return;
      for (int i = 0; i < a.getArrayNItems(); i++) {
        QPDFObjectHandle s = a.getArrayItem(i);
        if (!s.isStream()) continue;
        auto data = s.getStreamData(qpdf_dl_generalized);
        each(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
      }
    };
    streams("/Certs", [&](std::string der) {
      if (auto c = common::Certificate::ParseDER(der)) d.certs.push_back(std::move(*c));
    });
    streams("/OCSPs", [&](std::string der) { d.ocsps.push_back(std::move(der)); });
    streams("/CRLs", [&](std::string der) { d.crls.push_back(std::move(der)); });
  } catch (const std::exception&) {
    d.present = false;
  }
  return d;
}

// B-LT for one signature whose B-T holds, against the DSS of one revision.
std::vector<std::string> MissingForLT(const Measured& m, const DSSContents& dss) {
  // m.stamp must be set, which holds once B-T is reached. Chains may be built from the CMS's, the
  // token's and the DSS's certificates, while OCSP responses and CRLs come from the DSS alone.
  if (!dss.present) return {"a DSS (document security store)"};
  std::vector<common::Certificate> pool = m.cmsCerts;
  pool.insert(pool.end(), m.stamp->certs.begin(), m.stamp->certs.end());
  pool.insert(pool.end(), dss.certs.begin(), dss.certs.end());
  revocation::ValidationEvidence evidence{pool, dss.ocsps, dss.crls};
  // The data must have been produced after the time the timestamp proves:
  // older data says nothing about the key at that time.
  return revocation::MissingValidationData({m.signer, m.stamp->signer}, evidence, m.stamp->time);
}

// The signer's certificate among a CMS's certificates.
common::Certificate SignerOf(const pkcs7::PKCS7& p) {
  // The first matching certificate is returned, or an empty one when none matches.
  if (p.Signers.empty()) return {};
  const auto& si = p.Signers.front();
  for (const auto& c : p.Certificates) {
    if (pkcs7::SerialContent(c.x509()) == si.IssuerAndSerialNumber.SerialNumber &&
        pkcs7::NameDER(X509_get_issuer_name(c.x509())) == si.IssuerAndSerialNumber.IssuerName) {
      return c;
    }
  }
  return {};
}

common::Result<std::vector<RawSignature>> ReadRaw(PdfReader& reader) {
  std::vector<RawSignature> raw;
  try {
    QPDFObjectHandle form = reader.Trailer().getKey("/Root").getKey("/AcroForm");
    QPDFObjectHandle fields = form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull();
    std::set<QPDFObjGen> seen;
    if (fields.isArray()) {
      for (int i = 0; i < fields.getArrayNItems(); i++) CollectFields(fields.getArrayItem(i), seen, raw, 0);
    }
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the signatures: {}", e.what()));
  }
  // Sorting by end puts signatures in the order of the revisions they cover, oldest first.
  // stable_sort keeps field order for equal ends.
  std::stable_sort(raw.begin(), raw.end(), [](const RawSignature& a, const RawSignature& b) { return a.end() < b.end(); });
  return raw;
}

}  // namespace

common::Result<std::vector<SignatureParts>> ReadSignatureParts(PdfReader& reader) {
  auto raw = ReadRaw(reader);
  if (!raw) return common::Fail(raw.error());
  std::vector<SignatureParts> out;
  for (const auto& s : *raw) {
    SignatureParts parts;
    parts.Contents = s.contents;
    parts.DocumentTimestamp = s.docTimestamp;
    auto p = pkcs7::Parse(WithoutPadding(s.contents));
    if (!p) continue;  // nothing this agent can gather data for
    parts.Signer = SignerOf(*p);
    parts.Certs = p->Certificates;
    if (!s.docTimestamp && !p->Signers.empty()) {
      // With several token attributes, the last one that parses supplies StampSigner and
      // StampCerts.
      for (const auto& a : p->Signers.front().UnauthenticatedAttributes) {
        if (a.Type != kOIDTimestampToken) continue;
        if (auto token = pkcs7::Parse(a.Value)) {
          parts.StampSigner = SignerOf(*token);
          parts.StampCerts = token->Certificates;
        }
      }
    }
    out.push_back(std::move(parts));
  }
  return out;
}

common::Result<LevelReport> MeasureLevels(std::string_view pdf, Level target) {
  auto reader = PdfReader::Open(std::string(pdf));
  if (!reader) return common::Fail(reader.error());
  auto rawSigs = ReadRaw(**reader);
  if (!rawSigs) return common::Fail(rawSigs.error());
  const std::vector<RawSignature>& raw = *rawSigs;

  // Document timestamps that verify, with the revision each covers.
  struct DocStamp {
    int64_t end;
    Stamp stamp;
  };
  // Only document timestamps whose range is sound and whose token checks out over it count. end
  // marks the revision each one covers.
  std::vector<DocStamp> docStamps;
  for (const auto& s : raw) {
    if (!s.docTimestamp) continue;
    auto bytes = RangeBytes(pdf, s.br);
    if (!bytes) continue;
    if (auto st = CheckToken(WithoutPadding(s.contents), *bytes)) docStamps.push_back({s.end(), std::move(*st)});
  }

  const DSSContents whole = ReadDSS(**reader);
  std::map<int64_t, DSSContents> revisions;  // the DSS of each document-timestamped revision
  for (const auto& d : docStamps) {
    if (revisions.count(d.end) != 0) continue;
    // A revision's DSS is read by reopening the document cut at the timestamp's end. A prefix that
    // does not open counts as having no DSS.
    auto prefix = PdfReader::Open(std::string(pdf.substr(0, static_cast<size_t>(d.end))));
    revisions[d.end] = prefix ? ReadDSS(**prefix) : DSSContents{};
  }

  LevelReport report;
  for (const auto& s : raw) {
    SignatureLevel out;
    out.ContentsOffset = s.br[1];
    out.DocumentTimestamp = s.docTimestamp;
    if (s.docTimestamp) {
      out.Reached = Level::Legacy;
      report.Signatures.push_back(std::move(out));
      continue;
    }
    Measured m = MeasureBasic(pdf, s);
    // A document timestamp made after the signature proves its time too.
    if (m.level == Level::BB) {
      // docStamps follow raw's order, so the earliest document timestamp after this signature is
      // used. Only a signature that reached B-B but lacks its own timestamp is raised this way.
      for (const auto& d : docStamps) {
        if (d.end <= s.end()) continue;
        m.stamp = d.stamp;
        m.level = Level::BT;
        m.missing.clear();
        break;
      }
    }
    // B-LT is measured against the whole document's DSS, and only when the target asks for it. A
    // B-T target therefore never reports B-LT gaps.
    if (m.level == Level::BT && target >= Level::BLT) {
      auto missing = MissingForLT(m, whole);
      if (missing.empty()) {
        m.level = Level::BLT;
      } else {
        m.missing = std::move(missing);
      }
    }
    if (m.level == Level::BLT && target >= Level::BLTA) {
      bool lta = false;
      // B-LTA needs a later document timestamp whose own revision already held complete validation
      // data. revisions has an entry for each docStamp end.
      for (const auto& d : docStamps) {
        if (d.end <= s.end()) continue;
        if (MissingForLT(m, revisions[d.end]).empty()) {
          lta = true;
          break;
        }
      }
      if (lta) {
        m.level = Level::BLTA;
      } else {
        m.missing.push_back("a document timestamp over the validation data");
      }
    }
    // Once the target is reached, gaps toward higher levels are not reported.
    if (m.level >= target) m.missing.clear();
    out.Reached = m.level;
    out.Missing = std::move(m.missing);
    report.Signatures.push_back(std::move(out));
  }
  return report;
}

}  // namespace pdfsign::sign
