// Confirmation of local signing on this computer, and pairing with the
// portal account; both only relay to callbacks the hosting program installs.
#include <regex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/text.h"
#include "common/zoned_time.h"
#include "web/form.h"
#include "web/handler.h"
#include "web/respond.h"

namespace web {
namespace {

const std::regex& pairingCode() {
  static const std::regex kCode("^[0-9A-HJKMNP-TV-Z]{8}$");
  return kCode;
}

// The current local time in RFC 3339 form with its UTC offset.
std::string NowRFC3339() {
  const common::ZonedTime now = common::ZonedTime::Now();
  const std::string local = fmt::format("{:%Y-%m-%dT%H:%M:%S}", now.Local());
  long long off = now.Offset.count();
  if (off == 0) return local + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", local, sign, off / 3600, (off % 3600) / 60);
}

// The JSON body as an object, or null when it cannot be read.
nlohmann::json ReadJSONObject(const httplib::Request& req, const httplib::ContentReader& body,
                              httplib::Response& res) {
  std::string raw;
  if (!ReadBody(req, body, 1 << 20, raw)) {
    res.set_header("Connection", "close");
    return nullptr;
  }
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return j;
}

constexpr const char* kTokenChanged =
    "tokenul s-a schimbat în timpul confirmării; cere din nou confirmarea";

nlohmann::ordered_json LockedBody(const std::string& text) {
  auto j = ErrorBody(text);
  j["locked"] = true;
  return j;
}

struct ApproveBody {
  std::vector<std::string> documents;
  std::string reason;
};

// Members of the wrong type make the whole body unreadable, like a failed
// binding; absent members are empty.
bool DecodeApprove(const nlohmann::json& j, ApproveBody& out) {
  if (!j.is_object()) return false;
  if (auto it = j.find("documents"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& d : *it) {
      if (!d.is_string()) return false;
      out.documents.push_back(d.get<std::string>());
    }
  }
  if (auto it = j.find("reason"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    out.reason = it->get<std::string>();
  }
  return true;
}

}  // namespace

void ChipkeyHandler::Approve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& body) {
  Approver approver;
  {
    std::lock_guard lock(hooksMu_);
    approver = approver_;
  }
  if (!approver) {
    res.set_header("Connection", "close");
    return WriteJSON(res, 501, ErrorBody("acest agent nu poate cere confirmarea pe ecran; folosește PIN-ul"));
  }
  ApproveBody parsed;
  if (!DecodeApprove(ReadJSONObject(req, body, res), parsed)) parsed = ApproveBody{};

  ApprovalRequest request;
  for (const auto& d : parsed.documents) {
    auto t = common::TrimSpace(d);
    if (!t.empty()) request.Documents.emplace_back(t);
  }
  if (request.Documents.empty()) return WriteJSON(res, 400, ErrorBody("lipsesc documentele de aprobat"));
  if (request.Documents.size() > maxApprovalDocs) {
    return WriteJSON(res, 400, ErrorBody("prea multe documente într-o singură confirmare"));
  }
  request.Reason = std::string(common::TrimSpace(parsed.reason));
  request.Origin = req.get_header_value("Origin");

  // What the dialog is shown for: the grant covers this certificate of this
  // token session and nothing that replaces it while the user reads.
  common::Certificate shown;
  uint64_t generation = 0;
  {
    std::lock_guard lock(deviceMu_);
    generation = client_->SessionGeneration();
    shown = client_->GetCertificate();
    if (shown.empty()) return WriteJSON(res, 409, LockedBody("tokenul nu e deblocat pe acest calculator"));
  }
  // The user decides without the device lock, so other requests go on.
  if (!approver(request)) return WriteJSON(res, 403, ErrorBody("semnarea a fost refuzată pe calculator"));

  std::lock_guard lock(deviceMu_);
  const common::Certificate now = client_->GetCertificate();
  if (now.empty()) return WriteJSON(res, 409, LockedBody("tokenul nu mai e disponibil"));
  if (now.der() != shown.der() || client_->SessionGeneration() != generation) {
    return WriteJSON(res, 409, LockedBody(kTokenChanged));
  }
  // The grant holds the names exactly as the dialog was given them: an
  // upload must carry one of these, byte for byte.
  auto id = grantSession(static_cast<int64_t>(request.Documents.size()), true, generation, request.Documents);
  if (!id) return WriteJSON(res, 500, ErrorBody("Failed to create session"));
  nlohmann::ordered_json j;
  j["success"] = true;
  j["token"] = *id;
  j["documents"] = request.Documents.size();
  j["granted_at"] = NowRFC3339();
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::Enroll(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& body) {
  Enroller enroller;
  {
    std::lock_guard lock(hooksMu_);
    enroller = enroller_;
  }
  if (!enroller) {
    res.set_header("Connection", "close");
    return WriteJSON(res, 501, ErrorBody("actualizează agentul Tindral Zirivov pentru conectarea automată"));
  }
  const std::string origin(common::TrimSpace(req.get_header_value("Origin")));
  if (origin.empty()) {
    res.set_header("Connection", "close");
    return WriteJSON(res, 403, ErrorBody("conectarea automată trebuie pornită din Tindral"));
  }
  auto j = ReadJSONObject(req, body, res);
  std::string code;
  if (j.is_object()) {
    auto it = j.find("code");
    if (it == j.end() || it->is_null()) {
      code.clear();
    } else if (it->is_string()) {
      code = it->get<std::string>();
    } else {
      j = nullptr;
    }
  }
  if (!j.is_object()) return WriteJSON(res, 400, ErrorBody("cerere de conectare invalidă"));
  code = std::string(common::TrimSpace(code));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!std::regex_match(code, pairingCode())) {
    return WriteJSON(res, 400, ErrorBody("codul de conectare nu este valid"));
  }
  if (auto st = enroller(code, origin); !st) {
    const int status = common::Is(st.error(), ErrEnrollmentCancelled) ? 409 : 502;
    return WriteJSON(res, status, ErrorBody(st.error().text()));
  }
  nlohmann::ordered_json ok;
  ok["success"] = true;
  ok["message"] = "Agentul a fost conectat la acest cont Tindral";
  WriteJSON(res, 200, ok);
}

}  // namespace web
