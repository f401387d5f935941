// The "relay" subcommands: pairing, status, the stored PIN, and running the
// tunnel in the foreground.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/real_signer_session.h"
#include "common/error.h"

namespace console {

// Handles a command line whose first argument is exactly "relay" and
// returns its exit status; nullopt for any other command line. args
// excludes the program name.
std::optional<int> runRelaySubcommand(const std::vector<std::string>& args);

// The relay's signer on the token for `relay run`: the slot and certificate
// from CHIPKEY_RELAY_SLOT_INDEX and CHIPKEY_RELAY_CERT_INDEX, the stored PIN
// or else one read with readPIN, then the token session and its RealSigner
// over the "prepared" cache.
[[nodiscard]] common::Result<agent::RealSignerSession> buildRealSigner();

// The token PIN: from a terminal without echo after the prompt; otherwise one
// line of standard input with no prompt, which must end in a line feed. An
// empty PIN is refused.
[[nodiscard]] common::Result<std::string> readPIN(const std::string& prompt);

}  // namespace console
