// The one decorator every door puts around the token's key: each use of the
// token goes through a guard that decides, at that moment, whether the
// signature may still go ahead, and holds whatever must be held meanwhile
// (the local API's device lock, the tray's lease on its session).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/crypto.h"
#include "common/error.h"

namespace signing {

// The token's own work for one signature value.
using TokenCall = std::function<common::Result<std::string>()>;

// Runs call when the signature may go ahead, under whatever lock it needs,
// and returns its result; otherwise returns its own error without calling
// it. Called from the thread that signs, once per signature value.
using TokenGuard = std::function<common::Result<std::string>(const TokenCall& call)>;

// inner behind guard: Sign (and SignRawAttributes, when inner has that
// combined mechanism, so the CMS builder still sees it) goes through the
// guard; Public does not, it asks nothing of the token. The result keeps
// inner and guard (and whatever the guard holds) alive.
std::shared_ptr<common::Signer> Guarded(std::shared_ptr<common::Signer> inner, TokenGuard guard);

}  // namespace signing
