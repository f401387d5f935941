// Signs PDF files with a software key, as a whole process, so its wall time
// and peak memory can be compared with the floor of the same work any tool
// must do (read, hash, write) and with other signing tools.
//
//   chipkey-engine-bench sign   IN OUT KEY.pem CERT.pem [--visible]
//   chipkey-engine-bench floor  IN OUT
//   chipkey-engine-bench repeat IN KEY.pem CERT.pem N    (in-process, visible)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/crypto.h"
#include "pdfsign/sign/sign.h"
#include "appearance/appearance.h"

namespace {

using pdfsign::sign::SignData;

// Reads the whole file as binary into out, sized first from the end offset; returns false when the
// file cannot be opened or the read comes up short.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  out.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(in);
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "chipkey-engine-bench: %s\n", msg.c_str());
  return 1;
}

// On failure, sets why and returns false; d is written only after the key and the certificate have
// both parsed, so a failed call leaves it untouched.
bool LoadKey(const std::string& keyPath, const std::string& certPath, SignData& d, std::string& why) {
  std::string keyPEM, certPEM;
  if (!ReadFile(keyPath, keyPEM) || !ReadFile(certPath, certPEM)) {
    why = "cannot read key or certificate";
    return false;
  }
  auto signer = common::SoftwareSigner::FromPEM(keyPEM);
  if (!signer) {
    why = signer.error().text();
    return false;
  }
  // The certificate is parsed from an in-memory BIO over certPEM, which is freed as soon as the
  // parse is done.
  BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) {
    why = "certificate is not PEM";
    return false;
  }
  d.Signature.CertType = pdfsign::sign::ApprovalSignature;
  d.Signer.Key = *signer;
  d.Signer.Certificate = common::Certificate::FromX509(x);
  // The embedded chain holds the signer's own certificate alone, with no intermediates.
  d.Embed.CertificateChains = {{d.Signer.Certificate}};
  d.Signer.DigestAlgorithm = common::Hash::SHA256;
  return true;
}

// Makes the signature visible on page 1 with a vector appearance built from the certificate's
// common name, so it must run after LoadKey has filled d.Signer.Certificate.
bool AddAppearance(SignData& d, std::string& why) {
  auto fonts = appearance::LoadFontSet();
  if (!fonts) {
    why = fonts.error().text();
    return false;
  }
  d.Appearance.Visible = true;
  d.Appearance.Page = 1;
  // The rectangle from (300, 80) to (510, 150) is 210 by 70 units, the same size as the VectorBBox
  // set below.
  d.Appearance.Rect = pdfsign::sign::Rectangle{300, 80, 510, 150};
  d.Appearance.VectorContent = appearance::Build(d.Signer.Certificate.CommonName(), *fonts);
  d.Appearance.VectorFonts =
      pdfsign::sign::VectorFontSet{fonts->RegularTTF, fonts->BoldTTF, fonts->UsedRegular, fonts->UsedBold};
  d.Appearance.VectorBBox = {210, 70};
  return true;
}

int SignOnce(const std::string& in, const std::string& out, const std::string& key, const std::string& cert,
             bool visible) {
  std::string input;
  if (!ReadFile(in, input)) return Fail("cannot read " + in);
  SignData d;
  std::string why;
  if (!LoadKey(key, cert, d, why)) return Fail(why);
  if (visible && !AddAppearance(d, why)) return Fail(why);
  // The input is moved into the reader, so from here on only the reader's Data() holds the bytes,
  // and its size is passed as the document length.
  auto reader = pdfsign::sign::PdfReader::Open(std::move(input));
  if (!reader) return Fail(reader.error().text());
  // The output file is opened only after the input, key, appearance and PDF have all loaded, so a
  // failure before this point creates no file.
  std::ofstream output(out, std::ios::binary);
  const std::string& data = (*reader)->Data();
  auto st = pdfsign::sign::Sign(data, output, **reader, static_cast<int64_t>(data.size()), std::move(d));
  if (!st) return Fail(st.error().text());
  return 0;
}

// What any signing tool must do at least: read the input, hash it, write an
// output of the same size.
int Floor(const std::string& in, const std::string& out) {
  std::string input;
  if (!ReadFile(in, input)) return Fail("cannot read " + in);
  // The digest's only use is the 32-byte size check below, so the hashing is part of the work
  // timed while the output stays a plain copy of the input.
  std::string digest = common::Digest(common::Hash::SHA256, input);
  std::ofstream output(out, std::ios::binary);
  output.write(input.data(), static_cast<std::streamsize>(input.size()));
  return (output && digest.size() == 32) ? 0 : Fail("cannot write " + out);
}

// Loads the key once, outside the timing, then signs n + 1 times into memory, each round with its
// own copy of base, its own appearance and its own reader; the first round is dropped, so n times
// remain.
int Repeat(const std::string& in, const std::string& key, const std::string& cert, int n) {
  std::string input;
  if (!ReadFile(in, input)) return Fail("cannot read " + in);
  SignData base;
  std::string why;
  if (!LoadKey(key, cert, base, why)) return Fail(why);
  std::vector<double> ms;
  for (int i = 0; i < n + 1; i++) {
    auto start = std::chrono::steady_clock::now();
    SignData d = base;
    if (!AddAppearance(d, why)) return Fail(why);
    auto reader = pdfsign::sign::PdfReader::Open(input);
    if (!reader) return Fail(reader.error().text());
    std::ostringstream out;
    const std::string& data = (*reader)->Data();
    auto st = pdfsign::sign::Sign(data, out, **reader, static_cast<int64_t>(data.size()), std::move(d));
    if (!st) return Fail(st.error().text());
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) ms.push_back(took);  // the first run fills the font cache
  }
  // The median is the element at index size / 2 of the sorted list; for n = 4 that is index 2, the
  // upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("signatures=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", n, ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}

}  // namespace

// Sign needs at least five arguments, and the appearance is on only when the sixth is exactly
// --visible; floor needs exactly three and repeat exactly five. Any other input prints the usage
// and returns 2, apart from the 1 that Fail returns.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 5 && a[0] == "sign") return SignOnce(a[1], a[2], a[3], a[4], a.size() > 5 && a[5] == "--visible");
  if (a.size() == 3 && a[0] == "floor") return Floor(a[1], a[2]);
  if (a.size() == 5 && a[0] == "repeat") return Repeat(a[1], a[2], a[3], std::stoi(a[4]));
  std::fprintf(stderr,
               "usage: chipkey-engine-bench sign IN OUT KEY CERT [--visible]\n"
               "       chipkey-engine-bench floor IN OUT\n"
               "       chipkey-engine-bench repeat IN KEY CERT N\n");
  return 2;
}
