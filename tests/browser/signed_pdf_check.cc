/*
 * Checks a signed PDF with four outside tools: pdfsig against an NSS database that trusts the test
 * root, mutool, qpdf --check and openssl cms. Each returns an empty string on success, or the
 * reasons followed by the tool's output. The constructor has to run first: it writes the root PEM
 * and builds the NSS database in the Validators' own directory, which both Pdfsig and OpenSSL
 * read. All first checks the incremental update and the byte range, then joins the four results.
 * FindWidget and PrintCMS read the signature back for tests, and MakePDF builds a small PDF with a
 * hand-written cross-reference table.
 */
#include "signed_pdf_check.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdfs/pdfs.h"
#include "pdfsign/sign/pdf_reader.h"

namespace signcheck {

namespace {

// The search resumes at p + 1, so overlapping matches count: "aaa" holds "aa" twice.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

}  // namespace

Validators::Validators(const std::string& rootPEM) {
  testsupport::WriteFile(dir_.path() / "root.pem", rootPEM);
  auto nss = dir_.path() / "nss";
  std::filesystem::create_directories(nss);
  // The "sql:" prefix selects NSS's SQLite database format. certutil -N creates the database with
  // an empty password, and -A adds the root trusted as a CA; either failure throws with the tool's
  // output.
  nss_ = "sql:" + nss.string();
  std::string out;
  if (testpdfs::Run({"certutil", "-N", "-d", nss_, "--empty-password"}, &out) != 0 ||
      testpdfs::Run({"certutil", "-A", "-d", nss_, "-n", "test root", "-t", "CT,C,C", "-i",
                     (dir_.path() / "root.pem").string()},
                    &out) != 0) {
    throw std::runtime_error("certutil: " + out);
  }
}

std::string Validators::Pdfsig(const std::string& pdf) const {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"pdfsig", "-nssdir", nss_, file.string()}, &out);
  std::string why;
  if (rc != 0) why += fmt::format("exit {}; ", rc);
  // Each line must appear exactly once, so a second signature fails these checks just as a missing
  // one does.
  if (Count(out, "Signature is Valid.") != 1) why += "signature not valid; ";
  if (Count(out, "Certificate is Trusted.") != 1) why += "certificate not trusted; ";
  if (Count(out, "Total document signed") != 1) why += "signature does not cover the whole document; ";
  return why.empty() ? "" : "pdfsig: " + why + "\n" + out;
}

std::string Validators::Mutool(const std::string& pdf) const {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"mutool", "sign", "-v", file.string()}, &out);
  std::string why;
  if (rc != 0) why += fmt::format("exit {}; ", rc);
  if (Count(out, "Verifying signature") != 1) why += "not exactly one signature; ";
  // mutool has no trust settings: the test root shows up as a self-signed
  // certificate in the chain.
  if (out.find("Digest error") != std::string::npos || out.find("not valid") != std::string::npos) {
    why += "digest does not verify; ";
  }
  if (out.find("The document is unchanged since signing.") == std::string::npos) why += "changed after signing; ";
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
  auto br = LastByteRange(pdf);
  // For a ByteRange [a b c d], the signed bytes are the first b bytes plus d bytes from offset c.
  // For example, [0 1000 1500 200] covers bytes 0 to 999 and 1500 to 1699, leaving out the gap
  // that holds the signature.
  std::string content = pdf.substr(0, static_cast<size_t>(br[1])) +
                        pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
  testsupport::WriteFile(dir.path() / "content.bin", content);
  testsupport::WriteFile(dir.path() / "sig.der", LastCMS(pdf));
  std::string out;
  int rc = testpdfs::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                          (dir.path() / "sig.der").string(), "-content", (dir.path() / "content.bin").string(),
                          "-CAfile", (dir_.path() / "root.pem").string(), "-purpose", "any", "-out", "/dev/null"},
                         &out);
  if (rc != 0 || out.find("Verification successful") == std::string::npos) {
    return fmt::format("openssl cms -verify exit {}:\n{}", rc, out);
  }
  return "";
}

std::string Validators::All(const std::string& input, const std::string& signedPdf) const {
  std::string why;
  // An incremental update only appends, so the input must be a strict prefix of the signed file.
  if (signedPdf.size() <= input.size() || signedPdf.compare(0, input.size(), input) != 0) {
    why += "the bytes before the update differ from the input\n";
  }
  if (signedPdf.size() >= 5 && signedPdf.starts_with("%PDF-")) {
    auto br = LastByteRange(signedPdf);
    // The range must start at byte 0 and its second part must end at the last byte, so nothing
    // outside the signature gap goes unsigned.
    if (br[0] != 0 || static_cast<size_t>(br[2] + br[3]) != signedPdf.size()) why += "byte range leaves bytes out\n";
  } else {
    // Output that is not a PDF returns at once, with the earlier reasons and without running any
    // tool.
    return why + "not a PDF\n";
  }
  why += Pdfsig(signedPdf);
  why += Mutool(signedPdf);
  why += Qpdf(signedPdf);
  why += OpenSSL(signedPdf);
  return why;
}

// Scans every page's /Annots for fields whose /FT is /Sig and records the 1-based page, /Rect, and
// whether /V has /M and /Reason. It throws if the PDF does not parse.
Widget FindWidget(const std::string& pdf) {
  auto reader = pdfsign::sign::PdfReader::Open(pdf);
  if (!reader) throw std::runtime_error("signed output does not parse: " + reader.error().text());
  Widget w;
  auto pages = QPDFPageDocumentHelper((*reader)->Doc()).getAllPages();
  for (size_t i = 0; i < pages.size(); ++i) {
    auto annots = pages[i].getObjectHandle().getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& a : annots.aitems()) {
      if (!a.getKey("/FT").isNameAndEquals("/Sig")) continue;
      w.page = static_cast<int>(i) + 1;
      for (auto& n : a.getKey("/Rect").aitems()) w.rect.push_back(n.getNumericValue());
      auto v = a.getKey("/V");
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
  // The exit code is ignored; callers only search the printed text.
  testpdfs::Run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir.path() / "sig.der").string()},
                &out);
  return out;
}

// Objects are numbered 1 for the catalog, 2 for the page tree, 3 for the content stream and 4
// onward for pages, so two pages give Kids "4 0 R 5 0 R". Only the first page gets contents.
std::string MakePDF(int pages, size_t minBytes) {
  std::vector<std::string> objs;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + i);
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  // Page 1 draws one line of text; the stream is padded with comment lines
  // up to the size asked for.
  std::string content = "BT /F1 24 Tf 72 720 Td (Contract de test) Tj ET\n";
  // Each padding line is 100 bytes: '%', 98 'x' and a newline. The stream therefore grows in steps
  // of 100 and can pass minBytes by up to 99 bytes.
  std::string line(99, 'x');
  line[0] = '%';
  line += '\n';
  while (content.size() < minBytes) content += line;
  objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  for (int i = 0; i < pages; ++i) {
    objs.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 << /Type /Font "
        "/Subtype /Type1 /BaseFont /Helvetica >> >> >>{} >>",
        i == 0 ? " /Contents 3 0 R" : ""));
  }
  std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const size_t xref = pdf.size();
  // The table starts with the free entry for object 0, hence objs.size() + 1 entries. Each entry
  // has a 10-digit offset taken from the list recorded while writing the objects.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  // startxref gives the byte offset where the xref keyword was written.
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return pdf;
}

}  // namespace signcheck
