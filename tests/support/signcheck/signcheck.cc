/*
 * Runs external validators over signed PDF bytes. Each check writes the document to a fresh
 * temporary directory and turns the tool's exit code and output into a list of failure reasons,
 * empty when it passes. The constructor builds an NSS database that trusts the test root for
 * pdfsig, and keeps root.pem in dir_ for the openssl checks. All checks that the update only
 * appends to the input and that the last byte range spans the file, then runs every check on the
 * last signature. Every walks each byte range, so it also handles document timestamps and later
 * updates. FindWidget, PrintCMS and MessageDigest read back parts of a signed document for
 * assertions.
 */
#include "signcheck/signcheck.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdfsign/sign/pdf_reader.h"
#include "pkcs7/pkcs7.h"

namespace signcheck {

namespace {

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search restarts one byte after each match, so overlapping matches count: "aa" occurs 3
  // times in "aaaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

}  // namespace

Validators::Validators(const std::string& rootPEM, bool rootEmbedded) : rootEmbedded_(rootEmbedded) {
  testsupport::WriteFile(dir_.path() / "root.pem", rootPEM);
  auto nss = dir_.path() / "nss";
  std::filesystem::create_directories(nss);
  // The "sql:" prefix selects NSS's SQLite database format in that directory.
  nss_ = "sql:" + nss.string();
  std::string out;
  // The database is created first with an empty password, then the root is added under a fixed
  // nickname. If either step fails, certutil's output goes into the exception.
  if (testpdfs::Run({"certutil", "-N", "-d", nss_, "--empty-password"}, &out) != 0 ||
      testpdfs::Run({"certutil", "-A", "-d", nss_, "-n", "test root", "-t", "CT,C,C", "-i",
                     (dir_.path() / "root.pem").string()},
                    &out) != 0) {
    throw std::runtime_error("certutil: " + out);
  }
}

std::string Validators::Pdfsig(const std::string& pdf, int signatures) const {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"pdfsig", "-nssdir", nss_, file.string()}, &out);
  // When the environment variable named here is set, the document is also copied to that path for
  // manual inspection, whatever the verdict.
  if (const char* keep = std::getenv("CHIPKEY_KEEP_SIGNED")) testsupport::WriteFile(keep, pdf);
  std::string why;
  if (rc != 0) why += fmt::format("exit {}; ", rc);
  if (Count(out, "Signature is Valid.") != signatures) why += "not every signature is valid; ";
  // poppler 22.12 checks the trust of one certificate only once per run: a
  // second signature by the same certificate reports "Unknown issue" (and
  // NSS complains it cannot shut down), while the signature itself is valid.
  int trusted = Count(out, "Certificate is Trusted.");
  // One signature needs exactly one "Trusted" line. Several need at least one, because of the
  // once-per-certificate trust check described above; for example, 3 signatures with 1 trusted
  // line pass.
  if (signatures == 1 ? trusted != 1 : trusted < 1) why += "certificate not trusted; ";
  // Exactly one "Total document signed" line is required, the one for the last signature covering
  // the whole file.
  if (Count(out, "Total document signed") != 1) why += "last signature does not cover the whole document; ";
  return why.empty() ? "" : "pdfsig: " + why + "\n" + out;
}

std::string Validators::Mutool(const std::string& pdf, int signatures) const {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"mutool", "sign", "-v", file.string()}, &out);
  std::string why;
  if (rc != 0) why += fmt::format("exit {}; ", rc);
  // mutool has no trust settings: the test root is reported as a
  // self-signed certificate in the chain, which is expected here.
  // Empty signature fields are listed too, as "not signed".
  if (Count(out, "Verifying signature") - Count(out, "Signature is not signed.") != signatures) {
    why += "wrong number of signatures; ";
  }
  // Each signature must give exactly one expected certificate verdict. Which verdict is expected
  // depends on whether the chains reach the root.
  const int verdicts = rootEmbedded_ ? Count(out, "Certificate error: Self-signed certificate in chain.") +
                                            Count(out, "Certificate is trusted")
                                      : Count(out, "Certificate error: Unknown error.");
  if (verdicts != signatures) {
    why += "unexpected certificate verdict; ";
  }
  if (out.find("Digest error") != std::string::npos || out.find("not valid") != std::string::npos) {
    why += "a digest does not verify; ";
  }
  // The search starts at the last "Verifying signature", so the "unchanged" line must belong to
  // the last signature, not to an earlier one.
  size_t last = out.rfind("Verifying signature");
  if (last == std::string::npos || out.find("The document is unchanged since signing.", last) == std::string::npos) {
    why += "changes reported after the last signature; ";
  }
  return why.empty() ? "" : "mutool: " + why + "\n" + out;
}

std::string Validators::Qpdf(const std::string& pdf) const {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"qpdf", "--check", file.string()}, &out);
  if (rc != 0 || out.find("No syntax or stream encoding errors found") == std::string::npos) {
    return fmt::format("qpdf --check exit {}:\n{}", rc, out);
  }
  return "";
}

std::string Validators::OpenSSL(const std::string& pdf) const {
  testsupport::TempDir dir;
  // The signed content is the two pieces around the /Contents gap. For example, [0 100 300 50]
  // yields bytes 0 to 99 followed by bytes 300 to 349.
  auto br = LastByteRange(pdf);
  std::string content = pdf.substr(0, static_cast<size_t>(br[1])) +
                        pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
  testsupport::WriteFile(dir.path() / "content.bin", content);
  testsupport::WriteFile(dir.path() / "sig.der", LastCMS(pdf));
  std::string out;
  // -binary stops openssl from converting line endings in the content. -purpose any skips the
  // key-usage purpose check on the signer. The recovered content is discarded.
  int rc = testpdfs::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                          (dir.path() / "sig.der").string(), "-content", (dir.path() / "content.bin").string(),
                          "-CAfile", (dir_.path() / "root.pem").string(), "-purpose", "any", "-out", "/dev/null"},
                         &out);
  if (rc != 0 || out.find("Verification successful") == std::string::npos) {
    return fmt::format("openssl cms -verify exit {}:\n{}", rc, out);
  }
  return "";
}

std::string Validators::All(const std::string& input, const std::string& signedPdf, int signatures) const {
  std::string why;
  // Incremental updates only append, so the input must be a proper prefix of the signed file.
  if (signedPdf.size() <= input.size() || signedPdf.compare(0, input.size(), input) != 0) {
    why += "the bytes before the update differ from the input\n";
  }
  // This returns early because the checks below need a PDF to parse.
  if (!signedPdf.starts_with("%PDF-")) return why + "not a PDF\n";
  auto br = LastByteRange(signedPdf);
  // For a 1000-byte file, the range must start at 0 and br[2] + br[3] must equal 1000.
  if (br[0] != 0 || static_cast<size_t>(br[2] + br[3]) != signedPdf.size()) why += "byte range leaves bytes out\n";
  // All four checks run even after an earlier failure, so every reason is reported together.
  why += Pdfsig(signedPdf, signatures);
  why += Mutool(signedPdf, signatures);
  why += Qpdf(signedPdf);
  why += OpenSSL(signedPdf);
  return why;
}

std::string Validators::Every(const std::string& pdf, int signatures, int documentTimestamps) const {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string why;
  std::string out;
  int rc = testpdfs::Run({"pdfsig", "-nssdir", nss_, file.string()}, &out);
  if (rc != 0) why += fmt::format("pdfsig exit {}; ", rc);
  // poppler 22.12 cannot validate a document timestamp ("Unimplemented
  // Feature"), and mutool 1.21 lists it as not signed: both check the
  // signatures only, and openssl ts -verify below checks the timestamps.
  if (Count(out, "Signature is Valid.") != signatures || Count(out, "Signature Validation:") != signatures + documentTimestamps) {
    why += "pdfsig: not every signature is valid; ";
  }
  // The pdfsig output is attached only when one of its checks failed.
  if (!why.empty()) why += "\n" + out;
  std::string mu;
  rc = testpdfs::Run({"mutool", "sign", "-v", file.string()}, &mu);
  // mutool must list every signature and timestamp field. Timestamps are listed as "not signed",
  // so total minus not-signed must equal the number of signatures.
  if (rc != 0 || mu.find("Digest error") != std::string::npos || mu.find("not valid") != std::string::npos ||
      Count(mu, "Verifying signature") != signatures + documentTimestamps ||
      Count(mu, "Verifying signature") - Count(mu, "Signature is not signed.") != signatures) {
    why += "mutool: a signature does not verify\n" + mu;
  }
  why += Qpdf(pdf);
  // Each byte range in the file, in order; its gap is the /Contents.
  for (size_t at = pdf.find("/ByteRange ["); at != std::string::npos; at = pdf.find("/ByteRange [", at + 1)) {
    std::array<int64_t, 4> br{};
    // The read skips the 12 characters of "/ByteRange [" and parses four integers from the next 60
    // characters.
    std::istringstream in(pdf.substr(at + 12, 60));
    in >> br[0] >> br[1] >> br[2] >> br[3];
    // Cutting the file where this range ends makes LastCMS return this signature's /Contents, not
    // that of a later one.
    const std::string prefix = pdf.substr(0, static_cast<size_t>(br[2] + br[3]));
    const std::string der = LastCMS(prefix);
    const std::string content = pdf.substr(0, static_cast<size_t>(br[1])) +
                                pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
    testsupport::WriteFile(dir.path() / "content.bin", content);
    testsupport::WriteFile(dir.path() / "sig.der", der);
    const bool stamp = pdf.rfind("/ETSI.RFC3161", at) != std::string::npos &&
                       pdf.rfind("/ETSI.RFC3161", at) > pdf.rfind("/Type /Sig\n", at) + 0;
    std::string o;
    // A timestamp token is checked with openssl ts -verify against the content. Anything else is
    // checked as a CMS signature, as in OpenSSL().
    if (stamp) {
      rc = testpdfs::Run({"openssl", "ts", "-verify", "-token_in", "-in", (dir.path() / "sig.der").string(), "-data",
                          (dir.path() / "content.bin").string(), "-CAfile", (dir_.path() / "root.pem").string()},
                         &o);
      if (rc != 0 || o.find("Verification: OK") == std::string::npos) why += "openssl ts -verify:\n" + o;
    } else {
      rc = testpdfs::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                          (dir.path() / "sig.der").string(), "-content", (dir.path() / "content.bin").string(),
                          "-CAfile", (dir_.path() / "root.pem").string(), "-purpose", "any", "-out", "/dev/null"},
                         &o);
      if (rc != 0 || o.find("Verification successful") == std::string::npos) why += "openssl cms -verify:\n" + o;
    }
  }
  return why;
}

Widget FindWidget(const std::string& pdf) {
  // The document is parsed with the reader under test, and a parse failure throws with its
  // message.
  auto reader = pdfsign::sign::PdfReader::Open(pdf);
  if (!reader) throw std::runtime_error("signed output does not parse: " + reader.error().text());
  Widget w;
  auto pages = QPDFPageDocumentHelper((*reader)->Doc()).getAllPages();
  for (size_t i = 0; i < pages.size(); ++i) {
    auto annots = pages[i].getObjectHandle().getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& a : annots.aitems()) {
      if (!a.getKey("/FT").isNameAndEquals("/Sig")) continue;
      // The widget is reset for each signature field, so the result is the last such field across
      // all pages in page order.
      w = Widget{};
      w.page = static_cast<int>(i) + 1;
      for (auto& n : a.getKey("/Rect").aitems()) w.rect.push_back(n.getNumericValue());
      auto v = a.getKey("/V");
      // /M and /Reason are looked up in the field's /V signature dictionary, not in the widget
      // itself.
      w.hasM = v.hasKey("/M");
      w.hasReason = v.hasKey("/Reason");
      if (w.hasReason) w.reason = v.getKey("/Reason").getUTF8Value();
    }
  }
  return w;
}

std::string PrintCMS(const std::string& pdf) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "sig.der", LastCMS(pdf));
  std::string out;
  // The exit status is ignored, and the output is returned as is, error text included.
  testpdfs::Run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir.path() / "sig.der").string()},
                &out);
  return out;
}

std::string MessageDigest(const std::string& pdf) {
  auto parsed = pkcs7::Parse(LastCMS(pdf));
  // Returns "" when the CMS does not parse or has no signer; only the first signer is read.
  if (!parsed || parsed->Signers.empty()) return "";
  bool found = false;
  std::string_view v = parsed->Signers[0].FindSignedAttribute(pkcs7::OIDAttributeMessageDigest, &found);
  if (!found || v.size() < 2) return "";
  // Skips two bytes, the tag and a one-byte length. That holds for digests under 128 bytes, such
  // as SHA-256's 32.
  return std::string(v.substr(2));  // OCTET STRING header
}

}  // namespace signcheck
