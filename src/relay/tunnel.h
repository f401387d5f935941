// The tunnel: one authenticated connection to the broker (runOnce) and the
// loop that keeps redialling it (Run).
#pragma once

#include <functional>

#include "common/error.h"
#include "common/sync.h"
#include "relay/approvals.h"
#include "relay/config.h"
#include "relay/frame.h"
#include "relay/identity.h"

namespace relay {

// Returned by Run after the broker asked for a restart.
extern const common::Error ErrRestartRequested;

// Writes one frame on the current connection (after "ready"), within the
// configured write limit. Fails once the connection has ended.
using WriteFrameFunc = std::function<common::Status(const Frame&)>;

// Keeps the tunnel up until stop is raised (returns no error) or the broker
// asks for a restart (returns ErrRestartRequested); otherwise redials after
// 1, 2, 4, ... 32 s (Config::limits).
[[nodiscard]] common::Status Run(const Identity& id, const common::OneShot& stop, Config cfg);

// One connection from dial to end; always ends with an error. Before it
// returns, the connection is closed, the tunnel's stop is raised for its
// handlers, every handler waiting on it is woken and every worker joined.
[[nodiscard]] common::Status runOnce(const Identity& id, const common::OneShot& stop, const Config& cfg);

// Request handlers, each run on a worker of the tunnel's pools with a copy
// of the configuration and of the request frame; each answers exactly once.
// stop is the tunnel's: raised when the tunnel stops or ends, it makes a
// handler give up before it takes the signer or the ANAF lock, and between
// ANAF exchanges (its answer could no longer be delivered).
// Prepare: the digest the phone must approve.
void handlePrepareRequest(const WriteFrameFunc& writeFrame, Config cfg, Frame req, const common::OneShot& stop);
// Sign with the approval embedded in the request (two-phase flow).
void handleSignWithApproval(const WriteFrameFunc& writeFrame, Config cfg, Frame req, const common::OneShot& stop);
// Sign after asking the phone through the broker (interactive flow): waits
// for the approval-response in approvals, at most cfg.ApprovalWait.
void handleSignRequest(const WriteFrameFunc& writeFrame, Approvals& approvals, Config cfg, Frame req,
                       const common::OneShot& stop);
void handleAnafRequest(const WriteFrameFunc& writeFrame, Config cfg, Frame req, const common::OneShot& stop);

// The answer to a request that the tunnel's work budget cannot take now.
inline constexpr std::string_view kAgentBusy = "agentul are prea multe cereri în lucru; reîncearcă în câteva momente";
// The answer of a request that a stop reached before its work began.
inline constexpr std::string_view kTunnelStopped = "tunelul s-a oprit; cererea nu a fost executată";

}  // namespace relay
