/*
 * Turns each supervisor state into its enumerator's name for logs and test names.
 */
#include "cmd/chipkey-tray/state.h"

namespace tray {

std::string_view StateName(state s) {
  switch (s) {
    case stStarting: return "stStarting";
    case stNotEnrolled: return "stNotEnrolled";
    case stLocked: return "stLocked";
    case stConnecting: return "stConnecting";
    case stOnline: return "stOnline";
    case stLocalOnly: return "stLocalOnly";
    case stNoToken: return "stNoToken";
    case stBadPIN: return "stBadPIN";
    case stPINLocked: return "stPINLocked";
    case stTokenBusy: return "stTokenBusy";
    case stSessionOpenError: return "stSessionOpenError";
    case stAuthUnknown: return "stAuthUnknown";
    case stError: return "stError";
  }
  // Reached only for a value outside the enum, such as 13 cast to state; the number itself is not
  // included in the text.
  return "state(?)";
}

}  // namespace tray
