// Drives the whole engine from input bytes to a signed document: parse the
// bytes as a PDF, sign them with a visible approval signature (or an
// invisible one, chosen by the first byte) with a software key, and check
// that a successful result starts with the input and carries a byte range
// that covers everything but its /Contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/crypto.h"
#include "common/log.h"
#include "pdfsign/sign/sign.h"
#include "appearance/appearance.h"

namespace {

struct Fixture {
  pdfsign::sign::SignData visible;
  pdfsign::sign::SignData invisible;
  appearance::FontSet fonts;

  Fixture() {
    common::log::Discard();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Ion Popescu"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    common::Certificate cert = common::Certificate::FromX509(x);

    invisible.Signature.CertType = pdfsign::sign::ApprovalSignature;
    invisible.Signer.Key = std::make_shared<common::SoftwareSigner>(common::PublicKey(key, EVP_PKEY_free));
    invisible.Signer.Certificate = cert;
    invisible.Embed.CertificateChains = {{cert}};

    visible = invisible;
    auto loaded = appearance::LoadFontSet();
    if (!loaded) std::abort();
    fonts = *loaded;
    auto& a = visible.Appearance;
    a.Visible = true;
    a.Page = 1;
    a.Rect = pdfsign::sign::Rectangle{300, 80, 510, 150};
    a.VectorContent = appearance::Build("Ion Popescu", fonts);
    a.VectorFonts = pdfsign::sign::VectorFontSet{fonts.RegularTTF, fonts.BoldTTF, fonts.UsedRegular, fonts.UsedBold};
    a.VectorBBox = {210, 70};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::string input(reinterpret_cast<const char*>(data), size);
  bool visible = size == 0 || (data[size / 2] & 1) == 0;
  auto reader = pdfsign::sign::PdfReader::Open(input);
  if (!reader) return 0;
  const std::string& in = (*reader)->Data();
  std::ostringstream out;
  auto st = pdfsign::sign::Sign(in, out, **reader, static_cast<int64_t>(in.size()), visible ? f->visible : f->invisible);
  if (!st) return 0;
  std::string signedPdf = out.str();
  if (signedPdf.size() <= in.size() || signedPdf.compare(0, in.size(), in) != 0) std::abort();
  // The signature dictionary is the update's first object. (The input's own
  // bytes, and the trailer text copied from them, may contain anything.)
  size_t at = signedPdf.find("/ByteRange [", in.size());
  if (at == std::string::npos) std::abort();
  std::istringstream br(signedPdf.substr(at + 12, 60));
  long long a = -1, b = -1, c = -1, d = -1;
  br >> a >> b >> c >> d;
  if (a != 0 || c + d != static_cast<long long>(signedPdf.size()) || b >= c || signedPdf[static_cast<size_t>(b)] != '<' ||
      signedPdf[static_cast<size_t>(c - 1)] != '>') {
    std::abort();
  }
  return 0;
}
