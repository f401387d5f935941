// The real stores, token, dialogs and browser behind the tray agent's logic.
#pragma once

#include "cmd/chipkey-tray/deps.h"

namespace tray {

// The per-user stores of the relay package, the token through the agent
// package (BuildRealSignerSession), the Qt dialogs, the platform's URL
// opener, and the waits of TimingFromEnv().
Deps RealDeps();

}  // namespace tray
