// The working context of one signing run and the operations that build the
// incremental update. One context is used by one thread for one run; a retry
// rebuilds everything inside the same context.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

#include "common/error.h"
#include "pdfsign/sign/pdf_reader.h"
#include "pdfsign/sign/pdfa.h"
#include "pdfsign/sign/sign.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {

struct xrefEntry {
  uint32_t ID = 0;
  int64_t Offset = 0;
  int Generation = 0;
  bool Free = false;
};

struct CatalogData {
  uint32_t ObjectId = 0;
  std::string RootString;  // "12 0 R"
};

struct VisualSignData {
  uint32_t pageObjectId = 0;
  int pageGeneration = 0;
  uint32_t objectId = 0;
};

// A signature field already in the input; the new field's name counts them.
struct ExistingSignature {
  uint32_t objectId = 0;
  int generation = 0;
};

// The reservation for one-shot signing, and the extra room preparation
// leaves so a finalisation with slightly larger values still fits.
inline constexpr uint32_t kOneShotSignatureMaxLengthBase = 1024;
inline constexpr uint32_t preparePaddingBytes = 8192;
inline constexpr uint32_t kPrepareSignatureMaxLengthBase = kOneShotSignatureMaxLengthBase + 2 * preparePaddingBytes;
inline constexpr uint32_t kTimestampReservation = 18000;
inline constexpr size_t kByteRangePlaceholderLength = 46;
inline constexpr std::string_view kByteRangePlaceholder = "/ByteRange[0 ********** ********** **********]";

// Measures one stage of a run and tells the observer, if any, when it ends.
class StageTimer {
 public:
  StageTimer(const StageObserver& observer, Stage stage)
      : observer_(observer), stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() {
    if (observer_) observer_(stage_, elapsed());
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  const StageObserver& observer_;
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

class SignContext {
 public:
  std::string_view InputFile;
  std::ostream* OutputFile = nullptr;
  // The update only: the signed document is InputFile followed by these
  // bytes. The input is never copied, so a large document is held once.
  std::string OutputBuffer;
  // What the caller decided; the first build fills in the defaults.
  pdfsign::sign::SignData SignData;
  uint32_t SignatureObjectId = 0;
  pdfsign::sign::CatalogData CatalogData;
  pdfsign::sign::VisualSignData VisualSignData;
  PdfReader* PDFReader = nullptr;
  int64_t NewXrefStart = 0;
  std::array<int64_t, 4> ByteRangeValues{};
  uint32_t SignatureMaxLength = 0;
  uint32_t SignatureMaxLengthBase = 0;
  std::vector<ExistingSignature> existingSignatures;
  uint32_t lastXrefID = 0;
  std::vector<xrefEntry> newXrefEntries;
  std::vector<xrefEntry> updatedXrefEntries;
  bool outputWritten = false;
  // Revocation data is fetched once per run, before the first build, and
  // kept when a retry rebuilds the update with a larger reservation.
  bool revocationFetched = false;
  // What the input declares of PDF/A: the update then keeps the rules a
  // signature can break (see pdfa.h).
  std::optional<PDFAClaim> PDFA;
  // Revocation data that would have taken /Contents past PDF/A's string
  // limit: it goes to a DSS update after the signature instead of the CMS.
  revocation::InfoArchival movedRevocation;
  bool movedRevocationStored = false;
  // Two-phase preparation has no later step that could write the DSS: its
  // revocation data stays in the CMS.
  bool keepRevocationInCMS = false;

  // --- Objects and the update's skeleton (writer.cc) ---
  common::Result<uint32_t> getLastObjectIDFromXref();
  common::Result<uint32_t> addObject(std::string_view body);
  common::Status updateObject(uint32_t id, int generation, std::string_view body);
  common::Status writeObject(uint32_t id, int generation, std::string_view body);
  common::Status writeXref();
  common::Status writeIncrXrefTable();
  common::Status writeXrefStream();
  // Appends the input trailer's keys that the new stream dictionary does not
  // write itself (/Info first of all).
  common::Status copyTrailerKeys(std::string& dict);
  common::Status writeTrailer();
  // The kind of cross-reference section this update writes: the input's,
  // except that PDF/A-1 (PDF 1.4) knows only classic tables.
  XrefKind updateXrefKind() const;
  // "[<hex><hex>]" for the new trailer: the input's identifiers; for PDF/A,
  // which needs a non-empty pair, new ones when the input has none.
  std::string trailerID() const;
  // A classic trailer written from the input's parsed trailer (the input
  // ends in a cross-reference stream, whose dictionary is no trailer text).
  common::Status writeClassicTrailer();
  // Stores revocation data moved out of the CMS in a DSS update.
  common::Status storeMovedRevocation();
  common::Status updateByteRange();
  // The new /Size: the input's items plus the new objects plus one.
  int64_t newSize() const;

  // --- Catalog (catalog.cc) ---
  common::Result<std::string> createCatalog();

  // --- Signature dictionary and CMS (signature.cc) ---
  std::string createPropBuild() const;
  std::string createSignaturePlaceholder() const;
  std::string createTimestampPlaceholder() const;
  common::Result<std::vector<ExistingSignature>> fetchExistingSignatures();
  common::Status fetchRevocationData();
  common::Status computeSignatureMaxLength();
  common::Result<pkcs7::Attribute> createSigningCertificateAttribute() const;
  common::Result<std::string> createSignature();
  common::Status replaceSignature();

  // --- Widget and page (visual.cc) ---
  // rect absent: the default placement on the page (DefaultPlacement).
  common::Result<std::string> createVisualSignature(bool visible, uint32_t pageNumber,
                                                    const std::optional<Rectangle>& rect);
  // rotate: the page's /Rotate, which the appearance is turned against.
  common::Result<std::string> createAppearance(double llx, double lly, double urx, double ury, int rotate = 0);
  common::Result<std::string> createIncPageUpdate(uint32_t pageNumber, uint32_t annotationId);

  // --- Vector appearance (vector_appearance.cc) ---
  // width and height as the reader sees them; rotate as for createAppearance.
  common::Result<std::string> createVectorAppearance(double width, double height, int rotate = 0);

  // --- Builds (sign.cc) ---
  common::Status buildPreparedDocument();
  common::Status SignPDF();

  common::Hash hash() const { return SignData.Signer.DigestAlgorithm.value_or(common::Hash::SHA256); }

  // The position in the signed document after the last byte written so far.
  int64_t offset() const { return static_cast<int64_t>(InputFile.size() + OutputBuffer.size()); }

 private:
  int retries_ = 0;
};

// Writes one value of a dictionary owned by an indirect object: references
// stay references, direct values are written out.
common::Result<std::string> serializeCatalogEntry(QPDFObjectHandle value);

// Walks the page tree depth first, counting leaves, for page number n (from 1).
common::Result<QPDFObjectHandle> findPageByNumber(QPDFObjectHandle pages, uint32_t n);

// What a reader shows of a page: the CropBox clipped to the MediaBox (the
// MediaBox when there is no usable CropBox; US Letter when there is no usable
// MediaBox either), shown turned clockwise by Rotate (0, 90, 180 or 270).
// Both may be inherited from the page's ancestors.
struct PageView {
  Rectangle Box;
  int Rotate = 0;
};
PageView VisiblePage(QPDFObjectHandle page);

// A width × height box, as the reader sees it, at the bottom right of the
// shown page with the default margins, in the page's own coordinates.
Rectangle DefaultPlacement(const PageView& view, double width, double height);

// The form XObject /Matrix that shows a width × height appearance upright on
// a page with the given /Rotate.
std::string AppearanceMatrix(int rotate, double width, double height);

// The digest OID of an engine hash; empty for a hash without one.
pkcs7::ObjectIdentifier getOIDFromHashAlgorithm(common::Hash h);

// The hash over the two byte ranges of the document made of head followed
// by tail, read in place. The ranges must lie within the two pieces.
std::string DigestRanges(common::Hash h, std::string_view head, std::string_view tail,
                         const std::array<int64_t, 4>& br);

// "n g R".
std::string Reference(QPDFObjectHandle h);

// zlib at the default level.
common::Result<std::string> Deflate(std::string_view data);

}  // namespace pdfsign::sign
