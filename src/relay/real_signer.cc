#include "relay/real_signer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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

// Creates dir and its missing parents with mode 0700.
common::Status MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return common::Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MakePrivateDirs(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  return common::Ok();
}

fs::path WithSuffix(fs::path p, const char* suffix) {
  p += suffix;
  return p;
}

// The digest of a state left consumed by an interrupted completion, if any.
std::optional<std::string> ConsumedDigest(const fs::path& consumed) {
  auto text = common::ReadFile(consumed);
  if (!text) return std::nullopt;
  auto state = pdfsign::sign::Prepared::FromJSONText(*text);
  if (!state) return std::nullopt;
  return state->Digest;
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
  if (auto st = MakePrivateDirs(cacheDir); !st) {
    return Fail(Errorf("nu s-a putut crea cache-ul de pregătire: {}", W(st.error())));
  }
  std::shared_ptr<RealSigner> s(new RealSigner());
  s->signer_ = std::move(signer);
  s->cert_ = std::move(cert);
  s->chain_ = std::move(chain);
  s->revocation_ = std::move(revocation);
  s->cacheDir_ = std::move(cacheDir);
  s->opts_ = std::move(opts);
  if (!s->opts_.clock) s->opts_.clock = common::ZonedTime::Now;
  s->gc();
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

fs::path RealSigner::cachePath(const std::string& key) const { return cacheDir_ / (key + ".json"); }

std::optional<pdfsign::sign::Prepared> RealSigner::loadPrepared(const std::string& key) const {
  auto text = common::ReadFile(cachePath(key));
  if (!text) return std::nullopt;
  auto state = pdfsign::sign::Prepared::FromJSONText(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

common::Status RealSigner::storePrepared(const std::string& key, const pdfsign::sign::Prepared& state) const {
  return common::WriteFileAtomic(cachePath(key), state.ToJSON().dump(), 0600);
}

void RealSigner::gc() const {
  std::error_code ec;
  fs::directory_iterator it(cacheDir_, ec);
  if (ec) return;
  const auto cutoff = fs::file_time_type::clock::now() - opts_.cacheTTL;
  for (const auto& entry : it) {
    std::error_code entryErr;
    const auto mtime = entry.last_write_time(entryErr);
    if (entryErr || mtime >= cutoff) continue;
    fs::remove(entry.path(), entryErr);
  }
}

void RealSigner::enforceBudget(const fs::path& keep) const {
  struct State {
    fs::path path;
    uint64_t size;
    fs::file_time_type when;
  };
  std::vector<State> states;
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(cacheDir_, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // Only states wait for a completion; a consumed one is kept for the age
    // limit, since it tells a new preparation which digest not to repeat.
    if (entry.path().extension() != ".json") continue;
    std::error_code e1, e2;
    const uint64_t size = entry.file_size(e1);
    const auto when = entry.last_write_time(e2);
    if (e1 || e2) continue;
    states.push_back({entry.path(), size, when});
    total += size;
  }
  std::sort(states.begin(), states.end(), [](const State& a, const State& b) { return a.when < b.when; });
  size_t count = states.size();
  for (const auto& st : states) {
    if (count <= opts_.maxPrepared && total <= opts_.maxPreparedBytes) break;
    if (st.path == keep) continue;
    std::error_code e;
    if (!fs::remove(st.path, e) || e) continue;
    count--;
    total -= st.size;
  }
}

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
  if (auto state = loadPrepared(key)) return state->Digest;

  // A consumed state of this key means an earlier completion was cut short
  // and may have produced a signature. The new preparation must not carry
  // that state's digest, or an approval of it (whose request id the gate of
  // a restarted agent no longer remembers) would sign the same document
  // again. Two preparations differ by their signing time, so within the same
  // second of that one the time is moved on by a second.
  const std::optional<std::string> consumed = ConsumedDigest(WithSuffix(cachePath(key), ".consumat"));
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
  if (auto st = storePrepared(key, *state); !st) {
    return Fail(Errorf("stocarea pregătirii a eșuat: {}", W(st.error())));
  }
  enforceBudget(cachePath(key));
  return state->Digest;
}

common::Result<std::string> RealSigner::Sign(std::string_view pdf, const SignPayload& p,
                                             std::string_view approvedDigest) {
  std::lock_guard lock(mu_);
  if (auto st = checkExpectedCert(p); !st) return Fail(st.error());
  const std::string key = cacheKey(pdf, p);
  auto state = loadPrepared(key);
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
  const fs::path path = cachePath(key);
  const fs::path consumed = WithSuffix(path, ".consumat");
  if (::rename(path.c_str(), consumed.c_str()) != 0) {
    common::Error cause = Errorf("rename {}: {}", path.string(), std::strerror(errno));
    return Fail(Errorf("pregătirea nu s-a putut consuma (semnarea s-a oprit ca să nu se producă două semnături): {}",
                       W(cause)));
  }
  auto signedPdf = pdfsign::sign::FinalizeSign(&*state, std::move(*data));
  if (!signedPdf) {
    if (::rename(consumed.c_str(), path.c_str()) != 0) {
      common::log::Printf("[relay] prepared state left consumed after a failed completion: {}", std::strerror(errno));
    }
    return Fail(signedPdf.error());
  }
  (void)::unlink(consumed.c_str());
  return signedPdf;
}

}  // namespace relay
