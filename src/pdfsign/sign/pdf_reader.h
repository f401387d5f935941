// The parsed input document: qpdf for objects, plus our own scan of the
// file's tail for what an incremental update must continue from (the last
// cross-reference section, its kind and the trailer's exact bytes).
//
// The reader is strict on purpose: a signature over a document that only a
// repairing reader can make sense of would cover bytes no viewer agrees on,
// so such inputs are refused instead of silently reconstructed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "common/error.h"

namespace pdfsign::sign {

enum class XrefKind { Table, Stream };

// "table" or "stream", as the update writer names them.
const char* XrefKindName(XrefKind k);

class PdfReader {
 public:
  // Parses data, which the reader shares so qpdf's view of it stays valid.
  static common::Result<std::shared_ptr<PdfReader>> Open(std::shared_ptr<const std::string> data);
  static common::Result<std::shared_ptr<PdfReader>> Open(std::string data);

  PdfReader(const PdfReader&) = delete;
  PdfReader& operator=(const PdfReader&) = delete;

  const std::string& Data() const { return *data_; }
  QPDF& Doc() { return *qpdf_; }
  // The newest trailer (for a cross-reference stream, its dictionary).
  QPDFObjectHandle Trailer() { return qpdf_->getTrailer(); }

  XrefKind Kind() const { return kind_; }
  // Offset of the last cross-reference section: the value after the final
  // startxref.
  int64_t XrefStart() const { return xrefStart_; }
  // Number of cross-reference items of the document (the trailer's /Size).
  int64_t ItemCount() const { return itemCount_; }
  // Table inputs only: from the keyword trailer through the keyword
  // startxref and the one byte after it.
  const std::string& TrailerSpan() const { return trailerSpan_; }
  // The three characters after "%PDF-".
  const std::string& Version() const { return version_; }
  // Highest object number among in-use cross-reference entries (0 if none).
  uint32_t HighestObjectNumber() const { return highest_; }
  size_t InUseCount() const { return inUse_; }

 private:
  PdfReader() = default;
  common::Status Parse();
  common::Status ScanTail();

  std::shared_ptr<const std::string> data_;
  std::unique_ptr<QPDF> qpdf_;
  XrefKind kind_ = XrefKind::Table;
  int64_t xrefStart_ = 0;
  int64_t itemCount_ = 0;
  std::string trailerSpan_;
  std::string version_;
  uint32_t highest_ = 0;
  size_t inUse_ = 0;
};

}  // namespace pdfsign::sign
