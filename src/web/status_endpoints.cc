// The endpoints that need no session: health probe, slot list, diagnostics.
#include "common/build_config.h"
#include "web/handler.h"
#include "web/respond.h"
#include "web/status_map.h"

namespace web {

// Health reports whether a certificate is selected on the client, not merely whether a PIN was
// given. It reads that under deviceMu_, because client_ is shared with the signing endpoints, and
// reads whether an approver is set under hooksMu_. The two locks are taken one after the other and
// never nested.
void ChipkeyHandler::Health(const httplib::Request&, httplib::Response& res) {
  const TokenState token = TokenStatus();
  bool unlocked = false;
  {
    std::lock_guard lock(deviceMu_);
    unlocked = !client_->GetCertificate().empty();
  }
  bool canConfirm = false;
  {
    std::lock_guard lock(hooksMu_);
    canConfirm = static_cast<bool>(approver_);
  }
  nlohmann::ordered_json j;
  j["success"] = true;
  j["version"] = common::build::kVersion;
  j["token_connected"] = token.connected;
  j["token_label"] = token.label;
  j["unlocked"] = unlocked;
  j["can_confirm"] = canConfirm;
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::ListChipkeys(const httplib::Request& req, httplib::Response& res) {
  common::Result<std::vector<pkcs11::SlotInfo>> slots;
  {
    std::lock_guard lock(deviceMu_);
    slots = client_->ListChipkeys();
  }
  // A failed listing answers with the status its error kind maps to, carrying the error's text.
  if (!slots) return WriteJSON(res, HttpStatus(slots.error()), ErrorBody(slots.error().text()));
  // Any non-empty "all" query value lists every slot. Without it, only slots that hold a token are
  // listed.
  const bool all = !req.get_param_value("all").empty();
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : *slots) {
    if (all || s.HasToken) list.push_back(pkcs11::ToJSON(s));
  }
  nlohmann::ordered_json j;
  j["success"] = true;
  j["slots"] = std::move(list);
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::Diagnostics(const httplib::Request&, httplib::Response& res) {
  // No diagnostic checks run here, so the list is always empty.
  nlohmann::ordered_json j;
  // The diagnostics entry is always written as JSON null.
  j["diagnostics"] = nullptr;
  WriteJSON(res, 200, j);
}

}  // namespace web
