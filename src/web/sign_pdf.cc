// POST /api/sign-pdf: a page uploads a PDF with its placement options and
// gets it back signed on the token, with a visible signature, an optional
// timestamp and the revocation data of the chain.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "pdfsign/fetch/revocation.h"
#include "pdfsign/sign/sign.h"
#include "signing/engine_input.h"
#include "signing/guarded_signer.h"
#include "web/errors.h"
#include "web/form.h"
#include "web/handler.h"
#include "web/long_term.h"
#include "web/pdfa_answer.h"
#include "web/respond.h"
#include "web/sign_pdf.h"
#include "web/status_map.h"

namespace web {

namespace {

constexpr const char* kTooManyUploads =
    "too many documents are being uploaded at once; try again when one of them is done";

constexpr const char* kGrantUsedUp =
    "confirmarea de pe calculator acoperea deja toate documentele; confirmă din nou pentru altele";

// The name as the user would read it: hidden characters spelled out.
std::string NotConfirmedText(std::string_view name) {
  return fmt::format(
      "documentul „{}” nu este printre cele confirmate pe calculator sau a fost deja semnat; cere din nou "
      "confirmarea pentru el",
      common::VisibleText(name));
}

constexpr const char* kSelectionChanged = "the selected certificate changed while the document was being signed";

// The signature box the appearance is drawn for; "scale" multiplies it.
constexpr double kBoxWidth = signing::kBoxWidth;
constexpr double kBoxHeight = signing::kBoxHeight;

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

}  // namespace

// The upload, read straight into the buffer the engine reads: the file
// part's buffer is sized from the request's length before the first byte
// arrives, so a large document is written into memory once and never
// copied to grow.
Form ReadUpload(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxPDF, size_t maxBody) {
  const uint64_t expected = std::min<uint64_t>(ContentLength(req).value_or(0), maxBody);
  bool reserved = false;
  Form form = ReadForm(req, reader, maxBody, [&](FormPart& part) {
    if (reserved || part.name != "pdf" || part.filename.empty()) return;
    part.content.reserve(expected);
    reserved = true;
  });
  if (auto file = form.files.find("pdf"); file != form.files.end() && file->second.content.size() > maxPDF) {
    form.fault = BodyFault::TooLarge;
    form.complete = false;
  }
  return form;
}

std::string CutShortText(const httplib::Request& req, const Form& form) {
  const auto length = ContentLength(req);
  if (length && form.received < *length) {
    return fmt::format("the upload was cut short: {} of {} bytes arrived", form.received, *length);
  }
  return "the upload was cut short: the body ends before the form's closing boundary";
}

// Answers with the signed document as the input followed by its update,
// sent piece by piece: the two are never joined into a third buffer.
// An observer is told how long sending took, from the first piece to the
// last.
void SendPieces(httplib::Response& res, const char* contentType, std::shared_ptr<const std::string> head,
                std::shared_ptr<const std::string> tail, StageObserver observe, std::shared_ptr<void> slot) {
  const size_t total = head->size() + tail->size();
  res.set_content_provider(
      total, contentType,
      [head = std::move(head), tail = std::move(tail), total, observe = std::move(observe), slot = std::move(slot),
       start = std::optional<std::chrono::steady_clock::time_point>()](
          size_t offset, size_t length, httplib::DataSink& sink) mutable {
        if (!start) start = std::chrono::steady_clock::now();
        // Large writes, straight from where the bytes lie; at most a few
        // tens of MiB a call, so a slow reader is still fed in steps.
        constexpr size_t kChunk = 32 << 20;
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

void RefuseBusy(httplib::Response& res) {
  res.set_header("Connection", "close");
  res.set_header("Retry-After", "1");
  WriteJSON(res, 503, ErrorBody(kTooManyUploads));
}

std::shared_ptr<common::Signer> DeviceLocked(std::shared_ptr<common::Signer> inner, common::Certificate cert,
                                             std::mutex& deviceMu, pkcs11::ChipkeyClientInterface& client) {
  // Refuses once the certificate chosen for the request is no longer the
  // selected one (a logout or another choice in between).
  return signing::Guarded(std::move(inner),
                          [cert = std::move(cert), &deviceMu, &client](const signing::TokenCall& call) {
                            std::lock_guard lock(deviceMu);
                            const common::Certificate now = client.GetCertificate();
                            if (!now || now.der() != cert.der()) {
                              return common::Result<std::string>(common::Fail(kSelectionChanged));
                            }
                            return call();
                          });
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

size_t MaxPDFBytesFrom(const char* setting) {
  if (!setting) return kDefaultMaxPDFBytes;
  const std::string_view text(setting);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) return kDefaultMaxPDFBytes;
  return n;
}

std::string PDFTooLargeText(size_t limit) {
  std::string size = fmt::format("{} bytes", limit);
  if (limit % (1 << 20) == 0) size += fmt::format(" ({} MiB)", limit >> 20);
  return fmt::format("the PDF is larger than the limit of {}; the limit is set with CHIPKEY_MAX_PDF_BYTES", size);
}

std::shared_ptr<void> UploadSlots::TryTake() {
  std::lock_guard lock(mu_);
  if (used_ >= limit_) return nullptr;
  ++used_;
  // Points at the counter itself: a handle is tested for null to tell a
  // slot from a refusal.
  return std::shared_ptr<void>(this, [self = shared_from_this()](void*) {
    {
      std::lock_guard lock(self->mu_);
      --self->used_;
    }
    // The document's buffers are gone by now; what the allocator kept of
    // the request's smaller ones (the parsed objects, the update) goes
    // back to the system too, so the agent at rest returns to its size.
    malloc_trim(0);
  });
}

size_t ChipkeyHandler::MaxUploadBytes() const { return maxPDFBytes_ + kUploadFieldsBytes; }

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

  // Each upload is held in memory until its answer is sent: past a few at
  // once, one more is refused before its body is read.
  std::shared_ptr<void> slot = uploads_->TryTake();
  if (!slot) return RefuseBusy(res);

  // The upload is read before the device lock is taken, so a slow client
  // cannot hold the token away from every other page while it sends.
  Form form = ReadUpload(req, body, maxPDFBytes_, MaxUploadBytes());
  stageDone("upload");
  if (!form.complete) res.set_header("Connection", "close");
  // Read no further than the limit, and say which limit it was.
  if (form.fault == BodyFault::TooLarge) return WriteJSON(res, 413, ErrorBody(PDFTooLargeText(maxPDFBytes_)));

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
    // A grant signs only the documents the user confirmed, each once: the
    // upload's name decides before anything is spent. Spent from here on,
    // even when a later step fails: a grant covers attempts, not successes.
    // Signing does not count as activity, so the idle timeout keeps running
    // from the login, the certificate choice or the confirmation.
    std::optional<std::string_view> document;
    if (auto file = form.files.find("pdf"); file != form.files.end()) document = file->second.filename;
    Spent spent = Spent::Yes;
    (void)sessions_->Update(session->ID, [&](Session& s) {
      s.LastAccessed = session->LastAccessed;
      spent = s.ConsumeSignatureFor(document);
    });
    if (spent == Spent::UsedUp) return WriteJSON(res, 403, ErrorBody(kGrantUsedUp));
    if (spent == Spent::NotConfirmed) {
      common::log::Printf("[SignPDF] file name={} is not among the confirmed documents", common::Quote(*document));
      return WriteJSON(res, 403, ErrorBody(NotConfirmedText(*document)));
    }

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

  // A body that stopped early is the transport's failure, not the
  // caller's: it is not reported as a missing field.
  if (form.fault == BodyFault::CutShort) return WriteJSON(res, 400, ErrorBody(CutShortText(req, form)));
  auto file = form.files.find("pdf");
  if (file == form.files.end()) return WriteJSON(res, 400, ErrorBody("PDF file is required (form field: pdf)"));
  const std::string fileName = file->second.filename;
  common::log::Printf("[SignPDF] file name={}", common::Quote(fileName));
  // The form already holds the whole upload in memory; it is moved, not
  // copied, so a large document is held once.
  auto pdfBytes = std::make_shared<const std::string>(std::move(file->second.content));

  const PlacementFields place = ReadPlacement(form);
  const std::string tsaURL = TSAURLField(form);
  auto level = ReadLevelFields(form, tsaURL);
  if (!level) return WriteJSON(res, HttpStatus(level.error()), ErrorBody(level.error().text()));

  stageStart = std::chrono::steady_clock::now();
  signing::Request request{.Place = place,
                           .Reason = form.Value("reason"),
                           .Level = level->Level.value_or(pdfsign::sign::Level::Legacy),
                           .TSA = pdfsign::sign::TSA{tsaURL, form.Value("tsa_username"), form.Value("tsa_password")}};
  const size_t chainLen = chain.size();
  auto built = signing::EngineInput(request,
                                    {.Certificate = cert,
                                     .Chain = std::move(chain),
                                     .Key = DeviceLocked(signer, cert, deviceMu_, *client_),
                                     .Revocation = pdfsign::fetch::embedRevocationBestEffort},
                                    common::ZonedTime::Now());
  if (!built) return WriteJSON(res, 500, ErrorBody(fmt::format("Failed to load fonts: {}", built.error())));
  pdfsign::sign::SignData data = std::move(*built);
  const std::string name = data.Signature.Info.Name;
  const pdfsign::sign::TSA tsa = request.TSA;
  stageDone("fonts");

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
  if (level->Level) {
    auto outcome = ReachLevel(*pdfBytes, *update, *level->Level, tsa, true);
    if (!outcome) {
      const common::Error& err = outcome.error();
      common::log::Printf("[SignPDF] long-term update failed file={} err={}", common::Quote(fileName), err);
      emit(events::NowEvent("pdf", fileName, name, false, err.text()));
      return WriteJSON(res, HttpStatus(err), ErrorBody(fmt::format("Failed to sign PDF: {}", err)));
    }
    if (!AnswerLevel(res, *level, *outcome)) {
      emit(events::NowEvent("pdf", fileName, name, false, "level not reached"));
      return;
    }
    *update += outcome->Appended;
  }
  if (const auto pdfa = pdfsign::sign::DeclaredPDFA(**reader);
      pdfa && !AnswerPDFA(res, *pdfa, *pdfBytes, *update, level->AllowLower)) {
    emit(events::NowEvent("pdf", fileName, name, false, "PDF/A not kept"));
    return;
  }
  const size_t total = pdfBytes->size() + update->size();
  common::log::Printf("[SignPDF] sign success file={} output_bytes={}", common::Quote(fileName), total);
  emit(events::NowEvent("pdf", fileName, name, true, ""));
  res.status = 200;
  res.set_header("Content-Disposition", SignedDisposition(fileName));
  SendPieces(res, "application/pdf", std::move(pdfBytes), std::make_shared<const std::string>(std::move(*update)),
             observe, std::move(slot));
}

}  // namespace web
