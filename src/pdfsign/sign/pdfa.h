// PDF/A (ISO 19005): what a document declares in its XMP metadata, and the
// rules an incremental signature update can break, checked on the written
// bytes. The engine keeps those rules when the input declares PDF/A; the
// checker tells whether it managed, so a caller never has to assume it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pdfsign/sign/pdf_reader.h"

namespace pdfsign::sign {

// pdfaid:part and pdfaid:conformance, as declared.
struct PDFAClaim {
  int Part = 0;             // 1 to 4
  std::string Conformance;  // "A", "B", "U" (uppercase); empty when not given
  // "PDF/A-1B", "PDF/A-2U", "PDF/A-4".
  std::string Name() const;
  bool operator==(const PDFAClaim&) const = default;
};

// The claim in an XMP packet: the properties of the PDF/A identification
// schema, under whatever prefix the packet binds to its namespace, written
// as elements or as attributes. Nothing when no valid part is declared.
std::optional<PDFAClaim> ParsePDFAClaim(std::string_view xmp);

// The claim of the document's own metadata stream (the catalog's
// /Metadata); nothing when there is none or it declares no PDF/A part.
std::optional<PDFAClaim> DeclaredPDFA(PdfReader& reader);

// The longest string a part allows, in bytes: 65535 for PDF/A-1 (PDF 1.4's
// limits), 32767 for the later parts.
size_t PDFAStringLimit(int part);

// A signature's /Contents is kept to 32767 bytes (65534 hexadecimal
// characters) in every part: the tightest of the limits validators apply
// to it.
inline constexpr uint32_t kPDFAMaxContentsHex = 65534;

// The number of colour components of the document's PDF/A output intent
// (its DestOutputProfile's /N: 1 gray, 3 RGB, 4 CMYK); 0 when it has none.
int OutputIntentComponents(PdfReader& reader);

// content with its RGB colour operators ("r g b rg", "r g b RG") turned
// into the device space of an output intent with components components
// (CMYK or gray); unchanged for RGB or for an unknown space. PDF/A allows a
// device colour only in the space of its output intent.
std::string ColoursForIntent(std::string_view content, int components);

// The rules of claim that the updates after inputSize bytes of pdf break,
// one short text each; empty when every rule holds. Only what the updates
// wrote is judged: the input's own faults are not the signature's. The
// error is a document that cannot be read at all.
common::Result<std::vector<std::string>> CheckPDFAUpdate(std::string_view pdf, size_t inputSize,
                                                         const PDFAClaim& claim);

}  // namespace pdfsign::sign
