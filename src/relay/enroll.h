// Pairing the agent with the portal through a one-time code.
#pragma once

#include <string>

#include "common/error.h"
#include "relay/config.h"
#include "relay/identity.h"

namespace relay {

// Sends the code (exactly as given) with a new public key; on "enrolled"
// stores the new identity, replacing any earlier one, and forgets the
// expected token serial. A refusal or failure writes nothing.
[[nodiscard]] common::Result<Identity> Enroll(const std::string& code, const Config& cfg);

}  // namespace relay
