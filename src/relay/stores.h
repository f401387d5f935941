// The small per-user settings kept beside the agent key: the token PIN
// (protected for the user), the serial of the token the agent expects, and
// the origin of the portal it was paired with. Every file is written through
// a temporary file and a rename, mode 0600, in the 0700 directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

// PIN store ("pin.dpapi"). An empty PIN is no PIN: it is neither stored nor
// returned.
[[nodiscard]] common::Status SavePIN(std::string_view pin);
// The stored PIN; nullopt when none is stored.
[[nodiscard]] common::Result<std::optional<std::string>> LoadPIN();
[[nodiscard]] common::Status ForgetPIN();
// True when the PIN file exists; its content is not looked at.
bool HasStoredPIN();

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
[[nodiscard]] common::Result<std::filesystem::path> tokenSerialFile();
[[nodiscard]] common::Result<std::filesystem::path> portalFile();

}  // namespace relay
