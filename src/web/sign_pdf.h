// The parts of the PDF signing endpoint that depend on the request alone:
// where the signature goes and how the download is named.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "pdfsign/sign/sign.h"
#include "pkcs11/client.h"
#include "signing/request.h"
#include "web/form.h"
#include "web/handler.h"

namespace web {

// The visible signature's page and rectangle read from the form. A field
// that is present but not a number counts as 0; an absent "page" is page 1.
//
// When the form names any of "llx", "lly", "urx", "ury", the rectangle is
// those fields in the page's own coordinates, an absent one taking its old
// default (350, 50, 560, 120), and a "scale" above 0 sizes it from its
// lower-left corner to 210 × 70 times the scale.
//
// When it names none of them, there is no rectangle: the engine places the
// box at the bottom right of the page as the reader sees it (on an upright
// 595-wide page, exactly 350, 50, 560, 120), and a "scale" above 0 only sizes
// that box, to 210 × 70 times the scale.
using PlacementFields = signing::Placement;
PlacementFields ReadPlacement(const Form& form);

// The token signer of one PDF request: it holds deviceMu (the handler's
// device lock) only while the token signs, and refuses to sign once cert is
// no longer the certificate selected on client (a logout or another choice
// in between). Keeps inner's combined mechanism, if any.
std::shared_ptr<common::Signer> DeviceLocked(std::shared_ptr<common::Signer> inner, common::Certificate cert,
                                             std::mutex& deviceMu, pkcs11::ChipkeyClientInterface& client);

// The Content-Disposition value of the signed download of uploadedName.
std::string SignedDisposition(const std::string& uploadedName);

// A scanned contract runs to hundreds of MB; 512 MiB covers what users
// sign while keeping a hostile upload from taking the computer's memory.
inline constexpr size_t kDefaultMaxPDFBytes = size_t(512) << 20;
// Room in an upload for the fields beside the file and the part headers.
inline constexpr size_t kUploadFieldsBytes = size_t(1) << 20;
// PDF bodies held in memory at once: each costs its size until its answer
// is sent, so four 512 MiB documents are the most the agent ever holds.
inline constexpr int kMaxUploadsInFlight = 4;

// The upload of a PDF endpoint (/api/sign-pdf, /api/extend-pdf), read
// straight into the buffer the engine reads: the "pdf" file part's buffer
// is sized from the request's length before the first byte arrives, so a
// large document is written into memory once and never copied to grow. A
// file over maxPDF, or a body over maxBody, is a TooLarge fault.
Form ReadUpload(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxPDF, size_t maxBody);

// The 400 text for an upload that stopped before its end: how much of the
// announced length arrived, or that the form never closed.
std::string CutShortText(const httplib::Request& req, const Form& form);

// Answers with the document as head followed by tail, sent piece by piece
// from where they lie: the two are never joined into a third buffer. slot
// is held until the last byte is sent; an observer, when set, is told how
// long sending took, as stage "answer".
void SendPieces(httplib::Response& res, const char* contentType, std::shared_ptr<const std::string> head,
                std::shared_ptr<const std::string> tail, StageObserver observe, std::shared_ptr<void> slot);

// The 503 to an upload past the slots, with Retry-After.
void RefuseBusy(httplib::Response& res);

// The PDF limit a CHIPKEY_MAX_PDF_BYTES value gives: a positive decimal
// number of bytes, else the default.
size_t MaxPDFBytesFrom(const char* setting);

// The 413 text for a PDF over the limit; it names the limit.
std::string PDFTooLargeText(size_t limit);

// Counts the PDF uploads the agent holds in memory; past the limit a new
// one is refused rather than waited for.
class UploadSlots : public std::enable_shared_from_this<UploadSlots> {
 public:
  explicit UploadSlots(int limit) : limit_(limit) {}
  // A slot held until the returned handle is destroyed, or null when all
  // are taken.
  std::shared_ptr<void> TryTake();

 private:
  const int limit_;
  std::mutex mu_;  // guards used_
  int used_ = 0;
};

}  // namespace web
