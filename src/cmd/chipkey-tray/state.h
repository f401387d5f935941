// The supervisor's states. The numbers are part of the interface (logs and
// tests name them), so each value is written out.
#pragma once

#include <string_view>

namespace tray {

enum state : int {
  stStarting = 0,          // before the first pass of the loop
  stNotEnrolled = 1,       // no stored PIN, the agent is not paired
  stLocked = 2,            // no stored PIN, the agent is paired
  stConnecting = 3,        // a session is being opened, or the tunnel is (re)connecting
  stOnline = 4,            // session open and the tunnel is up
  stLocalOnly = 5,         // session open, no tunnel: only local signing works
  stNoToken = 6,           // no token is present
  stBadPIN = 7,            // the token rejected the stored PIN (now erased)
  stPINLocked = 8,         // the token's PIN is locked or on its final try
  stTokenBusy = 9,         // another program holds the token
  stSessionOpenError = 10, // a token is present but its module cannot open a session
  stAuthUnknown = 11,      // the outcome of the login is unknown; no automatic retry
  stError = 12,            // any other failure; automatic retry
};

// "stLocked" and so on, for logs and test names; "state(N)" for other values.
std::string_view StateName(state s);

}  // namespace tray
