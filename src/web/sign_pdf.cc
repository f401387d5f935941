// POST /api/sign-pdf: a page uploads a PDF with its placement options and
// gets it back signed on the token, with a visible signature, an optional
// timestamp and the revocation data of the chain.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "appearance/appearance.h"
#include "appearance/font_set.h"
#include "common/log.h"
#include "common/text.h"
#include "pdfsign/fetch/revocation.h"
#include "pdfsign/sign/sign.h"
#include "web/errors.h"
#include "web/form.h"
#include "web/handler.h"
#include "web/respond.h"
#include "web/sign_pdf.h"
#include "web/status_map.h"

namespace web {

namespace {

constexpr const char* kGrantUsedUp =
    "confirmarea de pe calculator acoperea deja toate documentele; confirmă din nou pentru altele";

constexpr const char* kSelectionChanged = "the selected certificate changed while the document was being signed";

// The signature box the appearance is drawn for; "scale" multiplies it.
constexpr double kBoxWidth = 210;
constexpr double kBoxHeight = 70;

// The whole text must be the number; anything else counts as 0. Infinite
// and NaN values count as 0 too: they would end up as coordinates in the
// document.
double RealField(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  double v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || end != last || !std::isfinite(v)) return 0;
  return v;
}

uint32_t PageField(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v, 10);
  if (first == last || ec != std::errc() || end != last) return 0;
  return v;
}

// A timestamp URL as it may be logged: a password written into the URL
// itself is replaced, the way such URLs are usually redacted.
std::string RedactedURL(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authority = scheme + 3;
  const size_t end = url.find_first_of("/?#", authority);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < authority) return url;
  const size_t colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// The upload. Multipart bodies are read here rather than by ReadForm so the
// file's buffer can be sized from the request's length at once: grown piece
// by piece, a 10 MB document is copied over and over into fresh pages, which
// costs as much as the rest of the upload. Any other body goes to ReadForm.
Form ReadUpload(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) return ReadForm(req, reader, kMaxFormBytes);
  size_t expected = 0;
  const std::string length = req.get_header_value("Content-Length");
  if (auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), expected);
      ec != std::errc() || end != length.data() + length.size() || expected > kMaxFormBytes) {
    expected = 0;
  }
  struct Part {
    std::string name, filename, contentType, content;
  };
  std::vector<Part> parts;
  bool reserved = false;
  size_t total = 0;
  Form form;
  form.complete = reader(
      [&](const httplib::MultipartFormData& header) {
        parts.push_back(Part{header.name, header.filename, header.content_type, {}});
        if (!reserved && header.name == "pdf" && !header.filename.empty()) {
          parts.back().content.reserve(expected);
          reserved = true;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        total += n;
        if (total > kMaxFormBytes || parts.empty()) return false;
        parts.back().content.append(data, n);
        return true;
      });
  // A body cut short or malformed is not acted on, even in part.
  if (!form.complete) return form;
  for (auto& p : parts) {
    if (p.filename.empty()) {
      form.fields.emplace(std::move(p.name), std::move(p.content));
    } else {
      form.files.emplace(std::move(p.name), FormFile{std::move(p.filename), std::move(p.contentType), std::move(p.content)});
    }
  }
  return form;
}

// Answers with the signed document as the input followed by its update,
// sent piece by piece: the two are never joined into a third buffer.
// An observer is told how long sending took, from the first piece to the
// last.
void SendPieces(httplib::Response& res, const char* contentType, std::shared_ptr<const std::string> head,
                std::shared_ptr<const std::string> tail, StageObserver observe) {
  const size_t total = head->size() + tail->size();
  res.set_content_provider(
      total, contentType,
      [head = std::move(head), tail = std::move(tail), total, observe = std::move(observe),
       start = std::optional<std::chrono::steady_clock::time_point>()](
          size_t offset, size_t length, httplib::DataSink& sink) mutable {
        if (!start) start = std::chrono::steady_clock::now();
        // At most a few MiB a call, so a slow reader is fed in steps.
        constexpr size_t kChunk = 4 << 20;
        const std::string_view whole[2] = {*head, *tail};
        size_t skip = offset;
        for (std::string_view piece : whole) {
          if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
          }
          const size_t n = std::min({length, piece.size() - skip, kChunk});
          const bool ok = sink.write(piece.data() + skip, n);
          if (ok && observe && offset + n == total) observe("answer", std::chrono::steady_clock::now() - *start);
          return ok;
        }
        return false;
      });
}

}  // namespace

namespace {

// A token signer that takes the device lock only for the token's own work
// and refuses to sign once the certificate chosen for the request is no
// longer the selected one (a logout or another choice in between).
class DeviceLockedSigner : public common::Signer {
 public:
  DeviceLockedSigner(std::shared_ptr<common::Signer> inner, common::Certificate cert, std::mutex& deviceMu,
                     pkcs11::ChipkeyClientInterface& client)
      : inner_(std::move(inner)), cert_(std::move(cert)), deviceMu_(deviceMu), client_(client) {}

  common::PublicKey Public() const override { return inner_->Public(); }

  common::Result<std::string> Sign(std::string_view digest, common::Hash h) override {
    std::lock_guard lock(deviceMu_);
    if (auto st = stillSelected(); !st) return common::Fail(st.error());
    return inner_->Sign(digest, h);
  }

 protected:
  // Call with deviceMu_ held.
  common::Status stillSelected() {
    const common::Certificate now = client_.GetCertificate();
    if (!now || now.der() != cert_.der()) {
      return common::Fail(kSelectionChanged);
    }
    return common::Ok();
  }

  std::shared_ptr<common::Signer> inner_;
  common::Certificate cert_;  // the one selected when the request began
  std::mutex& deviceMu_;
  pkcs11::ChipkeyClientInterface& client_;
};

// The same for a signer with a combined hash-and-sign mechanism, so the CMS
// builder still sees that way in.
class DeviceLockedRawSigner : public DeviceLockedSigner, public common::RawAttributesSigner {
 public:
  DeviceLockedRawSigner(std::shared_ptr<common::Signer> inner, common::RawAttributesSigner& raw,
                        common::Certificate cert, std::mutex& deviceMu, pkcs11::ChipkeyClientInterface& client)
      : DeviceLockedSigner(std::move(inner), std::move(cert), deviceMu, client), raw_(raw) {}

  common::Result<std::string> SignRawAttributes(std::string_view data, common::Hash h) override {
    std::lock_guard lock(deviceMu_);
    if (auto st = stillSelected(); !st) return common::Fail(st.error());
    return raw_.SignRawAttributes(data, h);
  }

 private:
  common::RawAttributesSigner& raw_;  // inner_ itself, kept alive by it
};

}  // namespace

std::shared_ptr<common::Signer> DeviceLocked(std::shared_ptr<common::Signer> inner, common::Certificate cert,
                                             std::mutex& deviceMu, pkcs11::ChipkeyClientInterface& client) {
  if (auto* raw = dynamic_cast<common::RawAttributesSigner*>(inner.get())) {
    return std::make_shared<DeviceLockedRawSigner>(std::move(inner), *raw, std::move(cert), deviceMu, client);
  }
  return std::make_shared<DeviceLockedSigner>(std::move(inner), std::move(cert), deviceMu, client);
}

PlacementFields ReadPlacement(const Form& form) {
  PlacementFields p;
  auto real = [&](const char* name, double fallback) {
    return form.Has(name) ? RealField(form.Value(name)) : fallback;
  };
  p.Page = form.Has("page") ? PageField(form.Value("page")) : 1;
  const double scale = form.Has("scale") ? RealField(form.Value("scale")) : 0;
  if (scale > 0) p.Scale = scale;
  // Coordinates given by the caller keep their old meaning, defaults for the
  // missing ones included; without any, the engine places the box itself.
  if (!form.Has("llx") && !form.Has("lly") && !form.Has("urx") && !form.Has("ury")) return p;
  pdfsign::sign::Rectangle r;
  r.LowerLeftX = real("llx", 350);
  r.LowerLeftY = real("lly", 50);
  r.UpperRightX = real("urx", 560);
  r.UpperRightY = real("ury", 120);
  if (scale > 0) {
    r.UpperRightX = r.LowerLeftX + kBoxWidth * scale;
    r.UpperRightY = r.LowerLeftY + kBoxHeight * scale;
  }
  p.Rect = r;
  return p;
}

std::string SignedDisposition(const std::string& uploadedName) {
  // Quoting escapes quotes and backslashes and writes every control
  // character (CR and LF included) as an escape, so a hostile file name can
  // neither end the value nor add a header line.
  return "attachment; filename=" + common::Quote("signed_" + uploadedName);
}

void ChipkeyHandler::SignPDF(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& body) {
  const StageObserver observe = stageObserver();
  auto stageStart = std::chrono::steady_clock::now();
  // Tells the observer how long the stage that ends now took.
  auto stageDone = [&](std::string_view stage) {
    const auto now = std::chrono::steady_clock::now();
    if (observe) observe(stage, now - stageStart);
    stageStart = now;
  };

  // The upload is read before the device lock is taken, so a slow client
  // cannot hold the token away from every other page while it sends.
  Form form = ReadUpload(req, body);
  stageDone("upload");
  if (!form.complete) res.set_header("Connection", "close");

  // The device lock covers the session, the grant and what the token is
  // asked for; it is taken again only around the token's signature, so the
  // network calls of signing (issuer certificates, OCSP, CRL, timestamp)
  // never hold the token away from other pages.
  std::shared_ptr<common::Signer> signer;
  common::Certificate cert;
  std::vector<common::Certificate> chain;
  {
    std::lock_guard lock(deviceMu_);
    auto session = getSession(req);
    if (!session) return WriteJSON(res, 401, ErrorBody(kSessionNotActive));
    // Spent from here on, even when a later step fails: a grant covers
    // attempts, not successes. Signing does not count as activity, so the
    // idle timeout keeps running from the login, the certificate choice or
    // the confirmation.
    bool granted = true;
    (void)sessions_->Update(session->ID, [&](Session& s) {
      s.LastAccessed = session->LastAccessed;
      granted = s.ConsumeSignature();
    });
    if (!granted) return WriteJSON(res, 403, ErrorBody(kGrantUsedUp));

    common::log::Printf("[SignPDF] request received ip={} ua={}", req.remote_addr,
                        common::Quote(req.get_header_value("User-Agent")));

    signer = client_->GetSigner();
    cert = client_->GetCertificate();
    if (!signer || !cert) {
      return WriteJSON(res, 400, ErrorBody("No certificate selected - please select a certificate first"));
    }
  }
  // The client lists the token's certificates under its own lock and may
  // then wait seconds for issuer downloads.
  chain = client_->GetCertificateChain();
  if (!chain.empty() && chain.front() != cert) {
    // Another choice came in between: this chain is not the signing
    // certificate's.
    return WriteJSON(res, 409, ErrorBody(kSelectionChanged));
  }

  auto file = form.files.find("pdf");
  if (file == form.files.end()) return WriteJSON(res, 400, ErrorBody("PDF file is required (form field: pdf)"));
  const std::string fileName = file->second.filename;
  common::log::Printf("[SignPDF] file name={}", common::Quote(fileName));
  // The form already holds the whole upload in memory; it is moved, not
  // copied, so a large document is held once.
  auto pdfBytes = std::make_shared<const std::string>(std::move(file->second.content));

  const PlacementFields place = ReadPlacement(form);

  stageStart = std::chrono::steady_clock::now();
  auto fonts = appearance::LoadFontSet();
  if (!fonts) return WriteJSON(res, 500, ErrorBody(fmt::format("Failed to load fonts: {}", fonts.error())));
  const std::string name = cert.CommonName();
  std::string content = appearance::Build(name, *fonts);
  stageDone("fonts");

  // Like every other field, the default applies only when the field is
  // absent: a page can turn the timestamp off by sending it empty.
  std::string tsaURL;
  if (form.Has("tsa_url")) {
    tsaURL = form.Value("tsa_url");
  } else if (const char* env = std::getenv("CHIPKEY_TSA_URL")) {
    tsaURL = env;
  }

  pdfsign::sign::SignData data;
  data.Signature.CertType = pdfsign::sign::ApprovalSignature;
  data.Signer.DigestAlgorithm = common::Hash::SHA256;
  data.Signature.Info.Name = name;
  data.Signature.Info.Reason = form.Value("reason");
  data.Signature.Info.Date = pdfsign::sign::SignTime::Now();
  data.Signer.Key = DeviceLocked(signer, cert, deviceMu_, *client_);
  data.Signer.Certificate = cert;
  const size_t chainLen = chain.size();
  data.Embed.CertificateChains = {std::move(chain)};
  data.Embed.TSA = pdfsign::sign::TSA{tsaURL, form.Value("tsa_username"), form.Value("tsa_password")};
  data.Embed.RevocationFunction = pdfsign::fetch::embedRevocationBestEffort;
  data.Appearance.Visible = true;
  data.Appearance.Page = place.Page;
  data.Appearance.Rect = place.Rect;
  data.Appearance.DefaultSize = {kBoxWidth * place.Scale, kBoxHeight * place.Scale};
  data.Appearance.VectorContent = std::move(content);
  data.Appearance.VectorFonts =
      pdfsign::sign::VectorFontSet{fonts->RegularTTF, fonts->BoldTTF, fonts->UsedRegular, fonts->UsedBold};
  data.Appearance.VectorBBox = {kBoxWidth, kBoxHeight};
  if (observe) {
    data.OnStage = [observe](pdfsign::sign::Stage stage, std::chrono::nanoseconds took) {
      observe(pdfsign::sign::StageName(stage), took);
    };
  }

  common::log::Printf("[SignPDF] pades upgrades: chain_len={} tsa={}", chainLen,
                      common::Quote(RedactedURL(tsaURL)));

  stageStart = std::chrono::steady_clock::now();
  auto reader = pdfsign::sign::PdfReader::Open(pdfBytes);
  if (!reader) {
    return WriteJSON(res, HttpStatus(reader.error()), ErrorBody(fmt::format("Invalid PDF file: {}", reader.error())));
  }
  stageDone("read");

  auto update =
      pdfsign::sign::SignedUpdate(*pdfBytes, **reader, static_cast<int64_t>(pdfBytes->size()), std::move(data));
  if (!update) {
    const common::Error& err = update.error();
    common::log::Printf("[SignPDF] sign failed file={} err={}", common::Quote(fileName), err);
    emit(events::NowEvent("pdf", fileName, name, false, err.text()));
    return WriteJSON(res, HttpStatus(err), pkcs11ErrorResponse(err, fmt::format("Failed to sign PDF: {}", err)));
  }
  const size_t total = pdfBytes->size() + update->size();
  common::log::Printf("[SignPDF] sign success file={} output_bytes={}", common::Quote(fileName), total);
  emit(events::NowEvent("pdf", fileName, name, true, ""));
  res.status = 200;
  res.set_header("Content-Disposition", SignedDisposition(fileName));
  SendPieces(res, "application/pdf", std::move(pdfBytes), std::make_shared<const std::string>(std::move(*update)),
             observe);
}

}  // namespace web
