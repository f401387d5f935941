// Independent checks of a signed PDF: pdfsig (poppler, trusting the given
// root through its own NSS database), mutool, qpdf --check and openssl cms
// over the signed byte ranges. Each check returns "" when the document
// passes, otherwise what failed with the tool's output.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pdfs/pdfs.h"
#include "testpki/testpki.h"

namespace signcheck {

class Validators {
 public:
  // rootPEM: the trust anchor of the signer's chain.
  explicit Validators(const std::string& rootPEM);

  // All checks for a document with one signature that covers the whole
  // file, made as an incremental update of input.
  std::string All(const std::string& input, const std::string& signedPdf) const;

  std::string Pdfsig(const std::string& pdf) const;
  std::string Mutool(const std::string& pdf) const;
  std::string Qpdf(const std::string& pdf) const;
  std::string OpenSSL(const std::string& pdf) const;

 private:
  testsupport::TempDir dir_;
  std::string nss_;
};

// The last signature's byte range and its CMS (DER, padding removed).
using testpdfs::LastByteRange;
using testpdfs::LastCMS;

// The signature widget of a signed document: its page (counted from 1), its
// /Rect and what its signature dictionary holds.
struct Widget {
  int page = 0;
  std::vector<double> rect;
  bool hasM = false;
  bool hasReason = false;
  std::string reason;
};
Widget FindWidget(const std::string& pdf);

// `openssl cms -cmsout -print` of the last signature.
std::string PrintCMS(const std::string& pdf);

// A small classic-table PDF of the given number of pages; extra bytes go into
// a comment stream so the document reaches at least minBytes.
std::string MakePDF(int pages, size_t minBytes = 0);

}  // namespace signcheck
