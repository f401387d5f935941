// The ANAF SPV client as the tunnel asks for it: the relay names what it
// needs of a client and the anaf package provides one, each without knowing
// the other; the programs put the one behind the other here.
#pragma once

#include <memory>

#include "anaf/client.h"
#include "relay/anaf_client.h"

namespace agent {

// client behind relay::AnafClient; null for null.
std::shared_ptr<relay::AnafClient> TunnelAnaf(std::shared_ptr<anaf::Client> client);

}  // namespace agent
