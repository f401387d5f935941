// The tunnel's ANAF requests: the portal lists the user's ANAF SPV messages
// and downloads documents with the certificate on the user's token, which
// never leaves the machine.
#include "relay/anaf_request.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "relay/anaf_client.h"
#include "relay/json_util.h"
#include "relay/tunnel.h"

namespace relay {
namespace {

constexpr const char* kResult = "anaf-result";
constexpr int64_t kDefaultDays = 60;

using ordered = nlohmann::ordered_json;

std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, ordered::error_handler_t::replace); }

void Send(const WriteFrameFunc& writeFrame, const Frame& req, std::string msg, std::string payload) {
  Frame out;
  out.t = kResult;
  out.id = req.id;
  out.msg = std::move(msg);
  out.payload = std::move(payload);
  // A lost connection shows up in the read loop; the answer is lost with it.
  (void)writeFrame(out);
}

common::Result<anafResultPayload> Query(AnafClient& client, const anafRequestPayload& p, const common::OneShot& stop) {
  if (p.Cmd == "lista") {
    auto body = client.ListaMesaje(p.Zile <= 0 ? kDefaultDays : p.Zile, stop);
    if (!body) return common::Fail(body.error());
    return anafResultPayload{common::Base64Encode(*body), "application/json"};
  }
  if (p.Cmd == "descarca") {
    if (p.ID.empty()) return common::Fail(common::ErrorKind::InvalidArgument, "id lipsă pentru descărcare");
    auto doc = client.Descarcare(p.ID, stop);
    if (!doc) return common::Fail(doc.error());
    return anafResultPayload{common::Base64Encode(doc->Body), doc->ContentType};
  }
  return common::Fail(common::ErrorKind::InvalidArgument, "comandă ANAF necunoscută: " + p.Cmd);
}

}  // namespace

std::timed_mutex anafMu;

common::Result<anafRequestPayload> DecodeAnafRequestPayload(std::string_view text) {
  if (common::TrimSpace(text) == "null") return anafRequestPayload{};
  auto obj = detail::ParseObject(text);
  if (!obj) return common::Fail(obj.error());
  anafRequestPayload p;
  auto cmd = detail::StringMember(*obj, "cmd");
  if (!cmd) return common::Fail(cmd.error());
  auto zile = detail::IntegerMember(*obj, "zile");
  if (!zile) return common::Fail(zile.error());
  auto id = detail::StringMember(*obj, "id");
  if (!id) return common::Fail(id.error());
  return anafRequestPayload{std::move(*cmd), *zile, std::move(*id)};
}

std::string EncodeAnafRequestPayload(const anafRequestPayload& p) {
  ordered j;
  j["cmd"] = p.Cmd;
  if (p.Zile != 0) j["zile"] = p.Zile;
  if (!p.ID.empty()) j["id"] = p.ID;
  return Dump(j);
}

std::string EncodeAnafResultPayload(const anafResultPayload& p) {
  ordered j;
  j["body_b64"] = p.BodyB64;
  if (!p.ContentType.empty()) j["content_type"] = p.ContentType;
  return Dump(j);
}

void handleAnafRequest(const WriteFrameFunc& writeFrame, Config cfg, Frame req, const common::OneShot& stop) {
  if (!cfg.Anaf) return Send(writeFrame, req, "interogarea ANAF nu este activă pe acest agent", "");
  auto p = DecodeAnafRequestPayload(req.payload);
  if (!p) return Send(writeFrame, req, "cerere ANAF invalidă", "");

  // Another tunnel's query (or a stopped one finishing) may hold the lock;
  // a stop ends the wait within one slice.
  std::unique_lock lock(anafMu, std::defer_lock);
  while (!stop.IsClosed() && !lock.try_lock_for(std::chrono::milliseconds(20))) {
  }
  if (!lock.owns_lock()) return Send(writeFrame, req, std::string(kTunnelStopped), "");
  auto result = Query(*cfg.Anaf, *p, stop);
  if (!result) return Send(writeFrame, req, result.error().text(), "");
  Send(writeFrame, req, "", EncodeAnafResultPayload(*result));
}

}  // namespace relay
