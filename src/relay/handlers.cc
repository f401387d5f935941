// The handlers of prepare and sign requests. Every remote signature needs
// the phone's approval of the exact digest, verified by the gate; a repeated
// two-phase request is answered from the content store.
#include "relay/handlers.h"

#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "relay/approval.h"
#include "relay/payloads.h"
#include "relay/tunnel.h"
#include "signing/content_store.h"

namespace relay {

using signing::ResultOrigin;
using signing::SHA256Hex;

namespace {

using namespace std::chrono_literals;

constexpr const char* kSigningNotActive = "semnarea la distanță nu este activă pe acest agent";
constexpr const char* kNoPhone = "niciun telefon de aprobare înrolat";
constexpr auto kDefaultApprovalWait = 90s;
constexpr const char* kStoredResultMismatch =
    "cererea cu acest id a fost semnată deja pentru alt document sau cu alt certificat; trimite o cerere nouă";

void Send(const WriteFrameFunc& writeFrame, const char* type, const Frame& req, std::string msg, std::string payload) {
  Frame out;
  out.t = type;
  out.id = req.id;
  out.msg = std::move(msg);
  out.payload = std::move(payload);
  // A lost connection shows up in the read loop; the answer is lost with it.
  (void)writeFrame(out);
}

void Answer(const WriteFrameFunc& writeFrame, const char* type, const Frame& req, std::string msg) {
  Send(writeFrame, type, req, std::move(msg), "");
}

void AnswerSigned(const WriteFrameFunc& writeFrame, const Frame& req, std::string_view signedPDF) {
  Send(writeFrame, "sign-result", req, "", EncodeSignResultPayload({common::Base64Encode(signedPDF)}));
}

// Steps shared by both sign flows before the payload is looked at.
const char* SigningUnavailable(const Config& cfg) {
  if (!cfg.Signer) return kSigningNotActive;
  if (!cfg.Gate || !cfg.Gate->hasApprover()) return kNoPhone;
  return nullptr;
}

// Verifies the approval, then signs; a failed signature gives the id back
// so the same approval may be presented again.
common::Result<std::string> VerifyAndSign(const Config& cfg, const Frame& req, const std::string& digest,
                                          const ApprovalResponse& approval, std::string_view pdf, const SignPayload& p,
                                          const common::OneShot& stop) {
  // Stopped before the approval is spent: it stays usable after a restart
  // of the tunnel.
  if (stop.IsClosed()) return common::Fail(std::string(kTunnelStopped));
  if (auto st = cfg.Gate->Verify(req.id, digest, std::chrono::system_clock::now(), approval); !st) {
    return common::Fail("aprobare respinsă: " + st.error().text());
  }
  auto signedPDF = cfg.Signer->Sign(pdf, p, digest);
  if (!signedPDF) {
    cfg.Gate->Unmark(req.id);
    return common::Fail("zarozad eșuată: " + signedPDF.error().text());
  }
  return signedPDF;
}

// The certificate a request asks for (the one it names, else the agent's)
// and its document's hash.
ResultOrigin OriginOf(const Config& cfg, const SignPayload& p) {
  ResultOrigin o;
  o.CertSHA256 = p.ExpectedCertSHA256.empty() ? cfg.CertSHA256 : common::ToLowerAscii(p.ExpectedCertSHA256);
  o.ContentSHA256 = p.ContentSHA256;
  if (o.ContentSHA256.empty()) {
    std::string pdf;
    if (common::Base64Decode(p.PDFB64, pdf)) o.ContentSHA256 = SHA256Hex(pdf);
  }
  return o;
}

}  // namespace

common::Result<std::string> pdfDinCerere(const Config& cfg, const SignPayload& p) {
  if (!p.PDFB64.empty()) {
    std::string pdf;
    if (!common::Base64Decode(p.PDFB64, pdf)) return common::Fail(common::ErrorKind::InvalidArgument, "PDF invalid");
    return pdf;
  }
  if (!p.ContentSHA256.empty()) {
    if (!cfg.Content) return common::Fail(common::ErrorKind::FailedPrecondition, "agentul nu are magazie de documente");
    if (auto pdf = cfg.Content->GetPDF(p.ContentSHA256)) return std::move(*pdf);
    return common::Fail(common::ErrorKind::NotFound, "documentul nu mai este în agent; trimite-l din nou");
  }
  return common::Fail(common::ErrorKind::InvalidArgument, "cererea nu are nici document, nici amprentă");
}

std::string bindCerere(const SignPayload& p) {
  std::string key = p.ContentSHA256;
  if (key.empty()) {
    std::string pdf;
    if (!common::Base64Decode(p.PDFB64, pdf)) return "";
    key = SHA256Hex(pdf);
  }
  return SHA256Hex(fmt::format("{}|p={}|llx={:.3f}|lly={:.3f}|scale={:.4f}|reason={}", key, p.Page, p.LLX, p.LLY,
                               p.Scale, p.Reason));
}

void handlePrepareRequest(const WriteFrameFunc& writeFrame, Config cfg, Frame req, const common::OneShot& stop) {
  constexpr const char* kResult = "prepare-result";
  // No approver is needed to prepare.
  if (!cfg.Signer) return Answer(writeFrame, kResult, req, kSigningNotActive);
  auto p = DecodeSignPayload(req.payload);
  if (!p) return Answer(writeFrame, kResult, req, "cerere de pregătire invalidă");
  auto pdf = pdfDinCerere(cfg, *p);
  if (!pdf) return Answer(writeFrame, kResult, req, pdf.error().text());
  if (stop.IsClosed()) return Answer(writeFrame, kResult, req, std::string(kTunnelStopped));
  auto digest = cfg.Signer->HashToSign(*pdf, *p);
  if (!digest) return Answer(writeFrame, kResult, req, "nu s-a putut pregăti documentul: " + digest.error().text());
  preparePayload out{.HashB64 = common::Base64Encode(*digest)};
  if (cfg.Content) {
    // Without the stored copy the portal simply sends the document again.
    if (auto hash = cfg.Content->PutPDF(*pdf)) out.ContentSHA256 = std::move(*hash);
  }
  Send(writeFrame, kResult, req, "", EncodePreparePayload(out));
}

void handleSignWithApproval(const WriteFrameFunc& writeFrame, Config cfg, Frame req, const common::OneShot& stop) {
  constexpr const char* kResult = "sign-result";
  if (const char* why = SigningUnavailable(cfg)) return Answer(writeFrame, kResult, req, why);
  auto p = DecodeSignPayload(req.payload);
  if (!p) return Answer(writeFrame, kResult, req, "cerere de semnare invalidă");
  const std::string bind = bindCerere(*p);
  const ResultOrigin origin = OriginOf(cfg, *p);
  if (cfg.Content && !bind.empty()) {
    if (auto stored = cfg.Content->FindResult(req.id)) {
      // The id was signed for another firm's certificate or another
      // document: that signature is not this request's answer.
      if (stored->Origin != origin) return Answer(writeFrame, kResult, req, kStoredResultMismatch);
      // A repeat of a request that was signed: the same document again,
      // with neither the approval nor the token used a second time.
      if (stored->Bind == bind) return AnswerSigned(writeFrame, req, stored->SignedPDF);
    }
  }
  auto pdf = pdfDinCerere(cfg, *p);
  if (!pdf) return Answer(writeFrame, kResult, req, pdf.error().text());
  auto approval = DecodeApprovalResponse(req.approval);
  if (!approval) return Answer(writeFrame, kResult, req, "aprobare invalidă");
  if (stop.IsClosed()) return Answer(writeFrame, kResult, req, std::string(kTunnelStopped));
  // For a prepared document this is the digest the phone already approved.
  auto digest = cfg.Signer->HashToSign(*pdf, *p);
  if (!digest) return Answer(writeFrame, kResult, req, "nu s-a putut pregăti documentul: " + digest.error().text());
  auto signedPDF = VerifyAndSign(cfg, req, *digest, *approval, *pdf, *p, stop);
  if (!signedPDF) return Answer(writeFrame, kResult, req, signedPDF.error().text());
  if (cfg.Content && !bind.empty()) {
    if (auto st = cfg.Content->PutResult(req.id, bind, origin, *signedPDF); !st) {
      common::log::Printf("relay: rezultatul semnat nu s-a putut păstra: {}", st.error());
    }
  }
  AnswerSigned(writeFrame, req, *signedPDF);
}

void handleSignRequest(const WriteFrameFunc& writeFrame, Approvals& approvals, Config cfg, Frame req,
                       const common::OneShot& stop) {
  constexpr const char* kResult = "sign-result";
  if (const char* why = SigningUnavailable(cfg)) return Answer(writeFrame, kResult, req, why);
  auto p = DecodeSignPayload(req.payload);
  if (!p) return Answer(writeFrame, kResult, req, "cerere de semnare invalidă");
  // This flow carries its document every time: it neither reads nor fills
  // the content store.
  std::string pdf;
  if (!common::Base64Decode(p->PDFB64, pdf)) return Answer(writeFrame, kResult, req, "PDF invalid");
  if (stop.IsClosed()) return Answer(writeFrame, kResult, req, std::string(kTunnelStopped));
  auto digest = cfg.Signer->HashToSign(pdf, *p);
  if (!digest) return Answer(writeFrame, kResult, req, "nu s-a putut pregăti documentul: " + digest.error().text());

  auto queue = approvals.Register(req.id);
  common::ScopeGuard unregister([&] { approvals.Unregister(req.id, queue); });
  const auto sent = std::chrono::system_clock::now();
  Frame ask;
  ask.t = "approval-request";
  ask.id = req.id;
  ask.payload = EncodeApprovalRequest({.ReqID = req.id,
                                       .DocName = p->DocName,
                                       .HashB64 = common::Base64Encode(*digest),
                                       .Ts = std::chrono::floor<std::chrono::seconds>(sent.time_since_epoch()).count()});
  if (!writeFrame(ask)) return Answer(writeFrame, kResult, req, "nu s-a putut trimite cererea de aprobare");
  const std::chrono::milliseconds wait = cfg.ApprovalWait > 0ms ? cfg.ApprovalWait : kDefaultApprovalWait;
  auto answer = queue->Receive(wait);
  if (!answer) return Answer(writeFrame, kResult, req, "aprobarea pe telefon a expirat");
  auto approval = DecodeApprovalResponse(answer->payload);
  if (!approval) return Answer(writeFrame, kResult, req, "răspuns de aprobare invalid");
  auto signedPDF = VerifyAndSign(cfg, req, *digest, *approval, pdf, *p, stop);
  if (!signedPDF) return Answer(writeFrame, kResult, req, signedPDF.error().text());
  AnswerSigned(writeFrame, req, *signedPDF);
}

}  // namespace relay
