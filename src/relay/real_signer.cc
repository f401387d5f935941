#include "relay/real_signer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "pdfsign/sign/pdf_reader.h"
#include "signing/engine_input.h"

namespace relay {

namespace fs = std::filesystem;
using common::Errorf;
using common::Fail;
using common::W;

namespace {

constexpr double kBoxWidth = signing::kBoxWidth;
constexpr double kBoxHeight = signing::kBoxHeight;

constexpr const char* kWrongCertificate =
    "certificatul de pe token nu e cel al firmei pentru care e cererea (semnarea s-a oprit): tokenul potrivit nu e "
    "conectat sau e al altei firme";

// SHA-256 over several pieces without joining them (the PDF may be large).
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string NameDER(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string CertFingerprint(const common::Certificate& cert) {
  if (cert.empty()) return "";
  Sha256 h;
  h.Add(NameDER(X509_get_subject_name(cert.x509())));
  h.Add(NameDER(X509_get_issuer_name(cert.x509())));
  return common::HexLower(h.Sum());
}

common::Result<std::shared_ptr<RealSigner>> NewRealSigner(std::shared_ptr<common::Signer> signer,
                                                          common::Certificate cert,
                                                          std::vector<common::Certificate> chain,
                                                          pdfsign::revocation::RevocationFunction revocation,
                                                          fs::path cacheDir, RealSignerOptions opts) {
  if (!signer || cert.empty()) return Fail("semnatarul real cere un certificat selectat pe token");
  if (cacheDir.empty()) return Fail("director de cache lipsă");
  auto store = signing::PreparedStore::Open(
      std::move(cacheDir), {.ttl = opts.cacheTTL, .maxCount = opts.maxPrepared, .maxBytes = opts.maxPreparedBytes});
  if (!store) return Fail(Errorf("nu s-a putut crea cache-ul de pregătire: {}", W(store.error())));
  std::shared_ptr<RealSigner> s(new RealSigner());
  s->signer_ = std::move(signer);
  s->cert_ = std::move(cert);
  s->chain_ = std::move(chain);
  s->revocation_ = std::move(revocation);
  s->store_ = std::move(*store);
  s->opts_ = std::move(opts);
  if (!s->opts_.clock) s->opts_.clock = common::ZonedTime::Now;
  return s;
}

std::string RealSigner::CertFingerprint() const { return relay::CertFingerprint(cert_); }

common::Status RealSigner::checkExpectedCert(const SignPayload& p) const {
  if (p.ExpectedCertSHA256.empty()) return common::Ok();
  if (common::ToLowerAscii(p.ExpectedCertSHA256) != CertFingerprint()) {
    return Fail(common::ErrorKind::FailedPrecondition, kWrongCertificate);
  }
  return common::Ok();
}

std::string RealSigner::cacheKey(std::string_view pdf, const SignPayload& p) const {
  Sha256 h;
  h.Add(pdf);
  h.Add(common::Digest(common::Hash::SHA256, cert_.der()));
  h.Add(fmt::format("|p={}|llx={:.3f}|lly={:.3f}|scale={:.4f}|reason={}", p.Page, p.LLX, p.LLY, p.Scale, p.Reason));
  return common::HexLower(h.Sum());
}

fs::path RealSigner::cachePath(const std::string& key) const { return store_->Path(key); }

common::Result<pdfsign::sign::SignData> RealSigner::signData(bool withSigner, const SignPayload& p,
                                                            const common::ZonedTime& now) const {
  // Page 0 or less means 1; a page number past what the engine counts is
  // left for it to refuse as beyond the document.
  const uint32_t page = p.Page <= 0 ? 1 : p.Page > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(p.Page);
  const double scale = p.Scale > 0 ? p.Scale : 1;
  const signing::Request req{
      .Place = {.Page = page,
                .Rect = pdfsign::sign::Rectangle{p.LLX, p.LLY, p.LLX + kBoxWidth * scale, p.LLY + kBoxHeight * scale},
                .Scale = scale},
      .Reason = p.Reason,
      .ExpectedCertSHA256 = p.ExpectedCertSHA256};
  auto d = signing::EngineInput(
      req, {.Certificate = cert_, .Chain = chain_, .Key = withSigner ? signer_ : nullptr, .Revocation = revocation_},
      now);
  if (!d) return Fail(Errorf("fonturile aparenței nu s-au încărcat: {}", W(d.error())));
  return d;
}

common::Result<pdfsign::sign::Prepared> RealSigner::prepare(std::string_view pdf, const SignPayload& p,
                                                           const common::ZonedTime& now) const {
  auto data = signData(false, p, now);
  if (!data) return Fail(data.error());
  auto reader = pdfsign::sign::PdfReader::Open(std::string(pdf));
  if (!reader) return Fail(Errorf("PDF invalid: {}", W(reader.error())));
  auto state = pdfsign::sign::PrepareSign((*reader)->Data(), **reader, static_cast<int64_t>(pdf.size()),
                                          std::move(*data));
  if (!state) return Fail(Errorf("pregătirea documentului a eșuat: {}", W(state.error())));
  return state;
}

common::Result<std::string> RealSigner::HashToSign(std::string_view pdf, const SignPayload& p) {
  std::lock_guard lock(mu_);
  if (auto st = checkExpectedCert(p); !st) return Fail(st.error());
  const std::string key = cacheKey(pdf, p);
  if (auto state = store_->Load(key)) return state->Digest;

  // A consumed state of this key means an earlier completion was cut short
  // and may have produced a signature. The new preparation must not carry
  // that state's digest, or an approval of it (whose request id the gate of
  // a restarted agent no longer remembers) would sign the same document
  // again. Two preparations differ by their signing time, so within the same
  // second of that one the time is moved on by a second.
  const std::optional<std::string> consumed = store_->ConsumedDigest(key);
  common::ZonedTime now = opts_.clock();
  auto state = prepare(pdf, p, now);
  if (state && consumed && state->Digest == *consumed) {
    now.Time += std::chrono::seconds(1);
    state = prepare(pdf, p, now);
    if (state && state->Digest == *consumed) {
      return Fail("pregătirea documentului a eșuat: documentul pregătit coincide cu o pregătire consumată");
    }
  }
  if (!state) return Fail(state.error());
  if (auto st = store_->Store(key, *state); !st) {
    return Fail(Errorf("stocarea pregătirii a eșuat: {}", W(st.error())));
  }
  return state->Digest;
}

common::Result<std::string> RealSigner::Sign(std::string_view pdf, const SignPayload& p,
                                             std::string_view approvedDigest) {
  std::lock_guard lock(mu_);
  if (auto st = checkExpectedCert(p); !st) return Fail(st.error());
  const std::string key = cacheKey(pdf, p);
  auto state = store_->Load(key);
  // The state under the key may be a later preparation than the approved
  // one (that one completed by another request meanwhile): its digest, with
  // another signing time, was approved by no one. Compared under the lock,
  // before the state is taken, so no preparation can slip in between.
  if (!state || state->Digest != approvedDigest) {
    return Fail(common::ErrorKind::NotFound, std::string(kPreparedStateGone));
  }
  auto data = signData(true, p, opts_.clock());
  if (!data) return Fail(data.error());

  // Taking the state by renaming it is what keeps one preparation to one
  // signature: whatever happens from here on, nothing reads this state again
  // unless the engine reports that it produced no signature.
  if (auto st = store_->Consume(key); !st) {
    return Fail(Errorf("pregătirea nu s-a putut consuma (semnarea s-a oprit ca să nu se producă două semnături): {}",
                       W(st.error())));
  }
  auto signedPdf = pdfsign::sign::FinalizeSign(&*state, std::move(*data));
  if (!signedPdf) {
    store_->Restore(key);
    return Fail(signedPdf.error());
  }
  store_->Forget(key);
  return signedPdf;
}

}  // namespace relay
