// The request handlers as this agent has them today: no remote signer, no
// approval gate and no ANAF client are configured, so every request gets
// the answer that says so.
#include "common/log.h"
#include "relay/tunnel.h"

namespace relay {
namespace {

constexpr const char* kSigningNotActive = "semnarea la distanță nu este activă pe acest agent";
constexpr const char* kAnafNotActive = "interogarea ANAF nu este activă pe acest agent";

void Answer(const WriteFrameFunc& writeFrame, const char* type, const Frame& req, const char* msg) {
  Frame out;
  out.t = type;
  out.id = req.id;
  out.msg = msg;
  // A lost connection shows up in the read loop; nothing to do here.
  (void)writeFrame(out);
}

}  // namespace

void handlePrepareRequest(const WriteFrameFunc& writeFrame, Config, Frame req) {
  Answer(writeFrame, "prepare-result", req, kSigningNotActive);
}

void handleSignWithApproval(const WriteFrameFunc& writeFrame, Config, Frame req) {
  Answer(writeFrame, "sign-result", req, kSigningNotActive);
}

void handleSignRequest(const WriteFrameFunc& writeFrame, Config, Frame req) {
  Answer(writeFrame, "sign-result", req, kSigningNotActive);
}

void handleAnafRequest(const WriteFrameFunc& writeFrame, Config, Frame req) {
  Answer(writeFrame, "anaf-result", req, kAnafNotActive);
}

}  // namespace relay
