/*
 * Builds the handler behind every API endpoint: its shared error values, the trusted origin list,
 * the JSON answer writer, the hook setters and the session bookkeeping. Hooks are swapped under
 * hooksMu_ and copied out before use, so a call into one never holds that lock. Sessions live in
 * the store, but only the one named by activeSession_ is honoured. getSession and grantSession
 * rely on the caller holding deviceMu_, which also serialises token access in TokenStatus.
 */
#include "web/handler.h"

#include <cstdlib>

#include "common/build_config.h"
#include "web/respond.h"
#include "web/sign_pdf.h"

namespace web {

const common::Error ErrEnrollmentCancelled = common::Error::New("împerecherea a fost anulată pe calculator");
const common::Error ErrWebLoginsBlocked = common::Error::New(
    common::ErrorKind::PermissionDenied,
    "prea multe PIN-uri greșite trimise din pagini web: autentificarea din pagini este oprită; deschide meniul "
    "agentului din bară și alege „Deblochează token...” (sau „Blochează”)");

std::vector<std::string> AllowedOrigins() {
  return {
      common::build::kPortalAppHost,
      common::build::kPortalDomain,
      std::string("*.") + common::build::kPortalDomain,
      "localhost",
      "127.0.0.1",
  };
}

// Compact output; the replace handler turns invalid UTF-8 in strings into replacement characters
// rather than throwing while the answer is written.
void WriteJSON(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

// The PDF cap is read from the environment once, here, so changing the variable later has no
// effect on a running handler.
ChipkeyHandler::ChipkeyHandler(std::shared_ptr<pkcs11::ChipkeyClientInterface> client,
                               std::shared_ptr<SessionStore> sessions)
    : client_(std::move(client)),
      sessions_(std::move(sessions)),
      maxPDFBytes_(MaxPDFBytesFrom(std::getenv("CHIPKEY_MAX_PDF_BYTES"))),
      uploadRoutes_{"/api/sign-pdf", "/api/extend-pdf"},
      uploads_(std::make_shared<UploadSlots>(kMaxUploadsInFlight)) {}

bool ChipkeyHandler::IsUploadRoute(std::string_view path) const { return uploadRoutes_.contains(path); }

void ChipkeyHandler::AddUploadRoute(std::string path) { uploadRoutes_.insert(std::move(path)); }

void ChipkeyHandler::SetApprover(Approver approver) {
  std::lock_guard lock(hooksMu_);
  approver_ = std::move(approver);
}

void ChipkeyHandler::SetEnroller(Enroller enroller) {
  std::lock_guard lock(hooksMu_);
  enroller_ = std::move(enroller);
}

void ChipkeyHandler::SetEventBus(std::shared_ptr<events::Bus> bus) {
  std::lock_guard lock(hooksMu_);
  bus_ = std::move(bus);
}

void ChipkeyHandler::SetStageObserver(StageObserver observer) {
  std::lock_guard lock(hooksMu_);
  stageObserver_ = std::move(observer);
}

StageObserver ChipkeyHandler::stageObserver() const {
  std::lock_guard lock(hooksMu_);
  return stageObserver_;
}

// The bus is copied under the lock and published outside it, so a slow subscriber cannot block the
// setters.
void ChipkeyHandler::emit(const events::SignEvent& e) {
  std::shared_ptr<events::Bus> bus;
  {
    std::lock_guard lock(hooksMu_);
    bus = bus_;
  }
  if (bus) bus->Publish(e);
}

// An empty name when no certificate could be read.
std::string ChipkeyHandler::currentSigner() {
  auto cert = client_->GetCertificate();
  return cert ? cert.CommonName() : std::string();
}

std::optional<Session> ChipkeyHandler::getSession(const httplib::Request& req) {
  std::string token = bearerToken(req.get_header_value("Authorization"));
  // Comparing with activeSession_ rejects any older session still in the store, so only the most
  // recently granted one passes.
  if (token.empty() || token != activeSession_) return std::nullopt;
  auto s = sessions_->Get(token);
  if (!s || !s->Authenticated) return std::nullopt;
  // The generation is recorded by grantSession; a changed value means the client opened a new
  // token session since.
  if (s->TokenGeneration != client_->SessionGeneration()) {
    // The token session it was made over is gone: a new one (perhaps of
    // another person's token) must be logged in to or confirmed anew.
    sessions_->Delete(token);
    activeSession_.clear();
    return std::nullopt;
  }
  return s;
}

common::Result<std::string> ChipkeyHandler::grantSession(int64_t remaining, bool documentsOnly,
                                                         uint64_t generation, std::vector<std::string> documents) {
  // The previous session is deleted before a new one is made, so if Create fails no session is
  // active at all.
  if (!activeSession_.empty()) {
    sessions_->Delete(activeSession_);
    activeSession_.clear();
  }
  auto id = sessions_->Create();
  if (!id) return id;
  (void)sessions_->Update(*id, [&](Session& s) {
    s.Authenticated = true;
    s.Remaining = remaining;
    s.Documents = std::move(documents);
    s.DocumentsOnly = documentsOnly;
    s.TokenGeneration = generation;
  });
  activeSession_ = *id;
  return id;
}

ChipkeyHandler::TokenState ChipkeyHandler::TokenStatus() {
  std::lock_guard lock(deviceMu_);
  auto slots = client_->ListChipkeys();
  if (slots) {
    // The first slot holding a token wins; its label, or its model when the label is empty, names
    // it.
    for (const auto& s : *slots) {
      if (!s.HasToken) continue;
      return {true, s.TokenLabel.empty() ? s.TokenModel : s.TokenLabel};
    }
  }
  // When listing fails or finds no token, a readable certificate still counts as connected.
  if (client_->GetCertificate()) return {true, "conectat"};
  return {false, ""};
}

std::shared_ptr<ChipkeyHandler> NewChipkeyHandlerWithClient(std::shared_ptr<pkcs11::ChipkeyClientInterface> client,
                                                            std::shared_ptr<SessionStore> sessions) {
  return std::make_shared<ChipkeyHandler>(std::move(client), std::move(sessions));
}

std::shared_ptr<ChipkeyHandler> NewChipkeyHandlerWithClient(std::shared_ptr<pkcs11::ChipkeyClientInterface> client) {
  // The default store is built with a one-hour duration.
  return NewChipkeyHandlerWithClient(std::move(client), std::make_shared<SessionStore>(std::chrono::hours(1)));
}

}  // namespace web
