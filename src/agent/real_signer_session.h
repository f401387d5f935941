// The relay's token-backed signer over a freshly opened token session.
#pragma once

#include <memory>
#include <string>

#include "agent/session.h"
#include "common/error.h"
#include "relay/real_signer.h"

namespace agent {

struct RealSignerSession {
  std::shared_ptr<relay::RealSigner> Signer;
  // Owns the login: the holder closes it when the signer is no longer used.
  std::unique_ptr<TokenSession> Session;
  TokenInfo Info;
};

// OpenTokenSession, then a RealSigner over its signer, certificate and chain
// (built once here) on CacheDir, with the best-effort revocation embedding.
// When the session opened but the signer could not be made, the session is
// closed and *info (if given) still tells which token and certificate it was.
[[nodiscard]] common::Result<RealSignerSession> BuildRealSignerSession(const std::string& pin, int slotIndex,
                                                                       int certIndex, TokenInfo* info = nullptr);

}  // namespace agent
