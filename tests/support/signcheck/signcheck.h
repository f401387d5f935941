// Independent checks of a signed PDF: pdfsig (poppler, trusting the given
// root through its own NSS database), mutool, qpdf --check and openssl cms
// over the signed byte ranges. Each check returns "" when the document
// passes, otherwise what failed with the tool's output. Also what the tests
// read back from a signed document: its widget and its CMS.
#pragma once

#include <string>
#include <vector>

#include "pdfs/pdfs.h"
#include "testpki/testpki.h"

namespace signcheck {

class Validators {
 public:
  // rootPEM: the trust anchor of the signers' chains.
  // rootEmbedded: whether the signers' chains in the documents reach the
  // root. A token usually holds the signer and its issuer only; mutool,
  // which has no trust settings, then reports an unknown certificate error
  // instead of a self-signed certificate in the chain.
  explicit Validators(const std::string& rootPEM, bool rootEmbedded = true);

  // Every check, for a document made as incremental updates of input whose
  // last signature covers the whole file; `signatures` is how many the
  // document holds in all.
  std::string All(const std::string& input, const std::string& signedPdf, int signatures = 1) const;

  // Every check for a document whose last update need not be a signature
  // (a DSS after it): pdfsig, mutool and qpdf, and openssl over every
  // signature (cms -verify) and document timestamp (ts -verify).
  std::string Every(const std::string& pdf, int signatures, int documentTimestamps) const;

  std::string Pdfsig(const std::string& pdf, int signatures = 1) const;
  std::string Mutool(const std::string& pdf, int signatures = 1) const;
  std::string Qpdf(const std::string& pdf) const;
  // The last signature.
  std::string OpenSSL(const std::string& pdf) const;

 private:
  testsupport::TempDir dir_;
  std::string nss_;
  bool rootEmbedded_;
};

// The last signature's byte range and its CMS (DER, padding removed).
using testpdfs::LastByteRange;
using testpdfs::LastCMS;

// The message-digest attribute of the last signature (its bytes; empty when
// there is none).
std::string MessageDigest(const std::string& pdf);

// The signature widget of a signed document: its page (counted from 1), its
// /Rect and what its signature dictionary holds (the last one when there
// are several).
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

}  // namespace signcheck
