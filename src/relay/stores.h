// The small per-user settings kept beside the agent key: the token PIN
// (protected for the user), the serial of the token the agent expects, and
// the origin of the portal it was paired with. Every file is written through
// a temporary file and a rename, mode 0600, in the 0700 directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace relay {

// PIN store ("pin.dpapi"). An empty PIN is no PIN: it is neither stored nor
// returned.
[[nodiscard]] common::Status SavePIN(std::string_view pin);
// The stored PIN; nullopt when none is stored. It is decrypted straight into
// the buffer returned, and no other copy of it outlives the call.
[[nodiscard]] common::Result<std::optional<common::SecretString>> LoadPIN();
[[nodiscard]] common::Status ForgetPIN();
// True when the PIN file exists; its content is not looked at.
bool HasStoredPIN();

// What the agent remembers about the stored PIN's use ("pin.state", beside
// "pin.dpapi"), so that a restart of the agent forgets none of it.
struct PINState {
  // Wrong PINs sent by pages in a row, each checked against the stored PIN
  // without the token.
  int WebMismatches = 0;
  // The token's answer to a login with the stored PIN was unclear: whether
  // it counted a try is unknown, so only the user may send the PIN again.
  bool LoginUnclear = false;
  bool operator==(const PINState&) const = default;
};
// The remembered state; the empty state when none is stored. A file that
// cannot be read or decoded is an error.
[[nodiscard]] common::Result<PINState> LoadPINState();
// Applies change to the stored state (the empty state when none is stored
// or the file cannot be decoded) and writes the result through a temporary
// file and a rename, as one step for every caller in this process.
[[nodiscard]] common::Status UpdatePINState(const std::function<void(PINState&)>& change);

// Expected token serial ("token.serial"): plain text, trimmed, no line end.
[[nodiscard]] common::Status SaveExpectedTokenSerial(std::string_view serial);
// "" when none is stored or it cannot be read.
std::string LoadExpectedTokenSerial();
[[nodiscard]] common::Status ForgetExpectedTokenSerial();

// Portal origin ("portal.json"). validPortalOrigin gives the normalised
// origin (scheme lower-cased, host and port as written) or nullopt.
std::optional<std::string> validPortalOrigin(std::string_view text);
[[nodiscard]] common::Status StorePortalOrigin(std::string_view origin);
// The stored origin when valid, else "https://" + the application host.
std::string PortalOrigin();
std::string PortalSigningURL();

// The store files' paths; each creates the directory when missing.
[[nodiscard]] common::Result<std::filesystem::path> pinFile();
[[nodiscard]] common::Result<std::filesystem::path> pinStateFile();
[[nodiscard]] common::Result<std::filesystem::path> tokenSerialFile();
[[nodiscard]] common::Result<std::filesystem::path> portalFile();

}  // namespace relay
