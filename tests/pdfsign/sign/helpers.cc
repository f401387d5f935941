#include "helpers.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "pdfs/pdfs.h"
#include "appearance/appearance.h"

namespace signtest {

namespace {

struct Shared {
  testsupport::TestPKI pki;
  testsupport::TempDir dir;
  std::string nssdir;
  Shared() : pki(testsupport::TestPKI::Create()) {
    pki.WriteFiles(dir.path());
    auto nss = dir.path() / "nss";
    std::filesystem::create_directories(nss);
    nssdir = "sql:" + nss.string();
    std::string out;
    testpdfs::Run({"certutil", "-N", "-d", nssdir, "--empty-password"}, &out);
    testpdfs::Run({"certutil", "-A", "-d", nssdir, "-n", "chipkey test root", "-t", "CT,C,C", "-i",
                   (dir.path() / "root.pem").string()},
                  &out);
  }
};

Shared& S() {
  static Shared s;
  return s;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

}  // namespace

const testsupport::TestPKI& PKI() { return S().pki; }
const std::filesystem::path& Dir() { return S().dir.path(); }

pdfsign::sign::SignData ApprovalData() {
  const auto& pki = PKI();
  pdfsign::sign::SignData d;
  d.Signature.CertType = pdfsign::sign::ApprovalSignature;
  d.Signature.Info.Name = pki.leaf.cert.CommonName();
  d.Signature.Info.Reason = "Aprobare";
  d.Signature.Info.Location = "București";
  d.Signature.Info.Date = pdfsign::sign::SignTime::Now();
  d.Signer.Key = pki.leaf.Signer();
  d.Signer.DigestAlgorithm = common::Hash::SHA256;
  d.Signer.Certificate = pki.leaf.cert;
  d.Embed.CertificateChains = {{pki.leaf.cert, pki.intermediate.cert, pki.root.cert}};
  return d;
}

pdfsign::sign::SignData VisibleData(const std::string& name, uint32_t page) {
  auto d = ApprovalData();
  auto fonts = appearance::LoadFontSet();
  if (!fonts) throw std::runtime_error("fonts: " + fonts.error().text());
  d.Appearance.Visible = true;
  d.Appearance.Page = page;
  d.Appearance.Rect = pdfsign::sign::Rectangle{300, 80, 510, 150};
  d.Appearance.VectorContent = appearance::Build(name, *fonts);
  d.Appearance.VectorFonts =
      pdfsign::sign::VectorFontSet{fonts->RegularTTF, fonts->BoldTTF, fonts->UsedRegular, fonts->UsedBold};
  d.Appearance.VectorBBox = {210, 70};
  return d;
}

common::Result<std::string> SignBytes(const std::string& input, pdfsign::sign::SignData data) {
  auto reader = pdfsign::sign::PdfReader::Open(input);
  if (!reader) return common::Fail(reader.error());
  std::ostringstream out;
  const std::string& in = (*reader)->Data();
  if (auto st = pdfsign::sign::Sign(in, out, **reader, static_cast<int64_t>(in.size()), std::move(data)); !st) {
    return common::Fail(st.error());
  }
  return out.str();
}

std::string CheckPdfsig(const std::string& pdf, int signatures) {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"pdfsig", "-nssdir", S().nssdir, file.string()}, &out);
  if (const char* keep = std::getenv("CHIPKEY_KEEP_SIGNED")) testsupport::WriteFile(keep, pdf);
  std::string why;
  if (rc != 0) why += fmt::format("pdfsig exit {}; ", rc);
  if (Count(out, "Signature is Valid.") != signatures) why += "not every signature is valid; ";
  // poppler 22.12 checks the trust of one certificate only once per run: a
  // second signature by the same certificate reports "Unknown issue" (and
  // NSS complains it cannot shut down), while the signature itself is valid.
  int trusted = Count(out, "Certificate is Trusted.");
  if (signatures == 1 ? trusted != 1 : trusted < 1) why += "certificate not trusted; ";
  if (Count(out, "Total document signed") != 1) why += "last signature does not cover the whole document; ";
  return why.empty() ? "" : "pdfsig: " + why + "\n" + out;
}

std::string CheckMutool(const std::string& pdf, int signatures) {
  testsupport::TempDir dir;
  auto file = dir.path() / "signed.pdf";
  testsupport::WriteFile(file, pdf);
  std::string out;
  int rc = testpdfs::Run({"mutool", "sign", "-v", file.string()}, &out);
  std::string why;
  if (rc != 0) why += fmt::format("mutool exit {}; ", rc);
  // mutool has no trust settings: the test root is reported as a
  // self-signed certificate in the chain, which is expected here.
  // Empty signature fields are listed too, as "not signed".
  if (Count(out, "Verifying signature") - Count(out, "Signature is not signed.") != signatures) {
    why += "wrong number of signatures; ";
  }
  if (Count(out, "Certificate error: Self-signed certificate in chain.") + Count(out, "Certificate is trusted") != signatures) {
    why += "unexpected certificate verdict; ";
  }
  if (out.find("Digest error") != std::string::npos || out.find("not valid") != std::string::npos) {
    why += "a digest does not verify; ";
  }
  size_t last = out.rfind("Verifying signature");
  if (last == std::string::npos || out.find("The document is unchanged since signing.", last) == std::string::npos) {
    why += "changes reported after the last signature; ";
  }
  return why.empty() ? "" : "mutool: " + why + "\n" + out;
}

std::string CheckQpdf(const std::string& pdf) {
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

std::string CheckOpenSSL(const std::string& pdf) {
  testsupport::TempDir dir;
  auto br = LastByteRange(pdf);
  std::string content = pdf.substr(0, static_cast<size_t>(br[1])) + pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
  testsupport::WriteFile(dir.path() / "content.bin", content);
  testsupport::WriteFile(dir.path() / "sig.der", LastCMS(pdf));
  std::string out;
  int rc = testpdfs::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir.path() / "sig.der").string(),
                          "-content", (dir.path() / "content.bin").string(), "-CAfile", (Dir() / "root.pem").string(),
                          "-purpose", "any", "-out", "/dev/null"},
                         &out);
  if (rc != 0 || out.find("Verification successful") == std::string::npos) {
    return fmt::format("openssl cms -verify exit {}:\n{}", rc, out);
  }
  return "";
}

std::string Validate(const std::string& input, const std::string& signedPdf, int signatures) {
  std::string why;
  if (signedPdf.size() <= input.size() || signedPdf.compare(0, input.size(), input) != 0) {
    why += "the bytes before the update differ from the input\n";
  }
  why += CheckPdfsig(signedPdf, signatures);
  why += CheckMutool(signedPdf, signatures);
  why += CheckQpdf(signedPdf);
  why += CheckOpenSSL(signedPdf);
  return why;
}

}  // namespace signtest
