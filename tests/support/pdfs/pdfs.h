// Small PDF documents made at test time: a classic-table writer with the
// shapes a signing engine must cope with (nested page trees, content arrays,
// indirect and inline annotations, filled forms, existing signature fields,
// multi-line trailers), plus qpdf-made variants (object and cross-reference
// streams, linearized, encrypted) and an appended incremental update.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testpdfs {

enum class Annots { None, Refs, IndirectArray, Inline };

struct Options {
  std::string version = "1.7";
  // Pages per intermediate /Pages node; one number gives a flat tree.
  std::vector<int> pageTree = {1};
  bool contentsArray = false;     // page 1 draws through three streams
  Annots annots = Annots::None;   // on page 1
  bool form = false;              // a filled text field and a checked box
  int signatureFields = 0;        // empty signature fields, after the form's
  bool multiLineTrailer = true;   // trailer keys on indented lines
  bool withID = true;
  // Highest object number used (unused numbers are written as free entries).
  int highestObject = 0;
  // Generation of page 1's object (a page that was rewritten by an earlier
  // non-incremental save keeps a higher generation).
  int page1Generation = 0;
  std::string title = "Test document";
  std::string catalogExtra;  // more catalog entries, written as given
  // More kids of the root /Pages node after the real ones, written as given
  // (a page listed twice, a loop back to a node); /Count is left as it is.
  std::string extraRootKids;
  // Every page's /MediaBox ("" = none, so it is inherited), more entries of
  // page 1 (a /CropBox, a /Rotate) and of the root /Pages node (inherited
  // attributes), written as given.
  std::string mediaBox = "[0 0 595 842]";
  std::string page1Extra;
  std::string pagesRootExtra;
  // A PDF/A declaration: pdfaid:part (0: none) and pdfaid:conformance in
  // an XMP /Metadata stream, written as elements or as attributes of the
  // rdf:Description, and a PDF/A output intent whose profile has
  // intentComponents colour components (0: no output intent).
  int pdfaPart = 0;
  std::string pdfaConformance = "B";
  bool pdfaAttributes = false;
  int intentComponents = 3;
};

// The XMP packet Make writes for a PDF/A declaration.
std::string PDFAMetadata(int part, const std::string& conformance, bool attributes);

// A classic cross-reference table document.
std::string Make(const Options& o = {});

// Appends one incremental update (a new /Info) in classic table style.
std::string AppendUpdate(const std::string& pdf);

// Runs the qpdf program on pdf with args (input and output appended) and
// returns its output; throws std::runtime_error when qpdf fails.
std::string Qpdf(const std::string& pdf, const std::vector<std::string>& args);

// The variants used across tests.
std::string WithObjectStreams(const std::string& pdf);  // cross-reference stream
std::string Linearized(const std::string& pdf);
std::string Encrypted(const std::string& pdf, const std::string& userPassword = "");

// Runs argv without a shell, capturing stdout+stderr; returns the exit code.
int Run(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds = 60);

// The last signature's /ByteRange, and its CMS DER with the zero padding of
// the reservation removed.
std::array<int64_t, 4> LastByteRange(const std::string& pdf);
std::string LastCMS(const std::string& pdf);

}  // namespace testpdfs
