// The PDF signature engine: appends one incremental update holding a
// signature field, its widget and appearance and a detached CMS signature,
// in one pass (Sign) or in two phases (PrepareSign, then FinalizeSign).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "pdfsign/fetch/revocation.h"
#include "pdfsign/revocation/revocation.h"
#include "pdfsign/sign/level.h"
#include "pdfsign/sign/pdf_reader.h"
#include "pdfsign/sign/pdf_strings.h"
#include "pdfsign/sign/tsa.h"
#include "appearance/font_set.h"

namespace pdfsign::sign {

// Signature kinds (SignDataSignature::CertType).
inline constexpr uint32_t CertificationSignature = 1;
inline constexpr uint32_t ApprovalSignature = 2;
inline constexpr uint32_t UsageRightsSignature = 3;
inline constexpr uint32_t TimeStampSignature = 4;

// DocMDP permissions (SignDataSignature::DocMDPPerm).
inline constexpr uint32_t DoNotAllowAnyChangesPerms = 1;
inline constexpr uint32_t AllowFillingExistingFormFieldsAndSignaturesPerms = 2;
inline constexpr uint32_t AllowFillingExistingFormFieldsAndSignaturesAndCRUDAnnotationsPerms = 3;

// Widget annotation flags.
inline constexpr int AnnotationFlagPrint = 4;
inline constexpr int AnnotationFlagLocked = 128;

struct SignDataSignatureInfo {
  std::string Name;
  std::string Location;
  std::string Reason;
  std::string ContactInfo;
  SignTime Date;
};

struct SignDataSignature {
  uint32_t CertType = 0;
  uint32_t DocMDPPerm = 0;
  SignDataSignatureInfo Info;
};

// The two TrueType programs of a visible signature and the glyphs its
// drawing used. The programs must stay valid for the signing call.
struct VectorFontSet {
  std::string_view RegularTTF;
  std::string_view BoldTTF;
  appearance::UsedGlyphs UsedRegular;
  appearance::UsedGlyphs UsedBold;
};

// A rectangle in a page's own coordinates (PDF units).
struct Rectangle {
  double LowerLeftX = 0, LowerLeftY = 0, UpperRightX = 0, UpperRightY = 0;
};

// The default box keeps these margins to the right and bottom edges of the
// page as the reader sees it.
inline constexpr double kDefaultRightMargin = 35;
inline constexpr double kDefaultBottomMargin = 50;

struct Appearance {
  bool Visible = false;
  uint32_t Page = 0;  // counted from 1
  // The widget's rectangle, used as given; one lying wholly outside the
  // page's visible box is refused. Absent: a box of DefaultSize at the bottom
  // right of the visible box as the reader sees it, upright whatever the
  // page's /Rotate.
  std::optional<Rectangle> Rect;
  std::array<double, 2> DefaultSize{210, 70};  // width, height as seen
  std::string VectorContent;
  std::optional<VectorFontSet> VectorFonts;
  std::array<double, 2> VectorBBox{0, 0};  // width, height
};

// The stages of one signing run, so a benchmark can tell where the time
// goes. Revocation: fetching OCSP responses and CRLs; Appearance: the widget
// with its drawing and fonts; Build: the rest of the update; TokenSignature:
// the CMS with the signer's signature; Timestamp: asking the authority;
// Write: writing the signed document out.
enum class Stage { Revocation, Appearance, Build, TokenSignature, Timestamp, Write };
std::string_view StageName(Stage s);
// Told how long each stage of a run took (a stage may be told more than
// once when a run retries). Optional; the engine never needs it.
using StageObserver = std::function<void(Stage, std::chrono::nanoseconds)>;

// Who signs: the key (on a token or in software), its certificate, and the
// digest algorithm (SHA-256 when unset).
struct SignerData {
  std::shared_ptr<common::Signer> Key;
  common::Certificate Certificate;
  std::optional<common::Hash> DigestAlgorithm;
};

// What the CMS carries besides the signature value: the signer's chains,
// revocation data (given here, or gathered once per run through
// RevocationFunction) and a timestamp when TSA names an authority.
struct Embedded {
  std::vector<std::vector<common::Certificate>> CertificateChains;
  revocation::InfoArchival RevocationData;
  revocation::RevocationFunction RevocationFunction;
  pdfsign::sign::TSA TSA;
};

// What a caller decides for one signature.
struct SignData {
  // What is signed and what the signature says: its kind, the DocMDP
  // permissions, the name, reason and date.
  SignDataSignature Signature;
  // Legacy keeps the historical PKCS#7 form. A baseline level makes an
  // ETSI.CAdES.detached signature (time in /M, no CMS signing time, no
  // revocation data inside the CMS); B-T and above need Embed.TSA. The
  // long-term levels are added afterwards by Extend.
  pdfsign::sign::Level Level = pdfsign::sign::Level::Legacy;
  SignerData Signer;
  // How it looks.
  pdfsign::sign::Appearance Appearance;
  // What it embeds.
  Embedded Embed;
  StageObserver OnStage;
};

// Two-phase state: the prepared document and the digest its signature will
// carry.
struct Prepared {
  std::string PDF;
  std::vector<int64_t> ByteRange;
  uint32_t SignatureMaxLength = 0;
  std::string Digest;
  revocation::InfoArchival RevocationData;

  // {"pdf", "byte_range", "signature_max_length", "digest", "revocation_data"}
  // in that order; byte strings as base64 (null when empty).
  nlohmann::ordered_json ToJSON() const;
  static common::Result<Prepared> FromJSON(const nlohmann::json& j);
  static common::Result<Prepared> FromJSONText(std::string_view text);
};

// Signs input (parsed as reader) and writes the signed document to output.
// Nothing is written on failure.
common::Status Sign(std::string_view input, std::ostream& output, PdfReader& reader, int64_t size,
                    SignData signData);

// Signs input like Sign and returns the update alone: the signed document
// is input followed by the result, so a caller can write or send the two
// pieces without joining them.
common::Result<std::string> SignedUpdate(std::string_view input, PdfReader& reader, int64_t size,
                                         SignData signData);

// The DocMDP permission (1 to 3) of the document's certification, from
// /Perms /DocMDP in its catalog; 0 when it is not certified.
common::Result<uint32_t> CertificationPermission(PdfReader& reader);

// Builds the complete update with an empty, zero-filled signature.
common::Result<Prepared> PrepareSign(std::string_view input, PdfReader& reader, int64_t size,
                                     SignData signData);

// Signs a prepared document; the result has the prepared document's length.
common::Result<std::string> FinalizeSign(const Prepared* prepared, SignData signData);

// Gathers the validation data of chains starting at starts (the signer and
// its timestamp authority), pool holding the certificates at hand.
using ValidationFunction = std::function<fetch::ValidationData(const std::vector<common::Certificate>& starts,
                                                               const std::vector<common::Certificate>& pool)>;

// What Extend adds to a signed document.
struct ExtendData {
  Level Target = Level::BLT;  // B-LT or B-LTA; lower levels add nothing
  pdfsign::sign::TSA TSA;     // for B-LTA's document timestamp
  // Unset: a fetch::ValidationCollector of the call's own, so each
  // certificate is fetched once for the whole document.
  ValidationFunction Collect;
  StageObserver OnStage;
};

// The updates that take every signature of pdf to Target: one with a DSS
// holding each signature's (and each document timestamp's) validation
// data, VRI entries included, then for B-LTA a document timestamp over it.
// The extended document is pdf followed by the result. Data that cannot be
// found is left out; MeasureLevels on the result names it.
common::Result<std::string> Extend(std::string_view pdf, ExtendData options);

// The DSS update alone, for entries of (/Contents value, its data).
common::Result<std::string> AppendDSS(std::string_view pdf, PdfReader& reader,
                                      const std::vector<std::pair<std::string, fetch::ValidationData>>& entries);

}  // namespace pdfsign::sign
